#pragma once
// The chat and call window: the chat viewport beside the host window (or inside it), the
// technician's invitations, the call switches, the pictures, the message list and the input;
// and the recording banner of both windows.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "call/call.hpp"
#include "ui/chat_types.hpp"
#include "ui/host_app.hpp"

namespace telvano::app::host_ui {

// "sessão completa" for Full, "áudio e vídeo da chamada" for CallOnly, none without a scope.
std::optional<std::string_view> recording_scope_text(const call::RecordingScope& scope);
// "GRAVANDO — o suporte está gravando esta sessão ({scope})".
std::string recording_label(std::string_view scope);
// The red strip across the top of the window being drawn, its label wrapped at the window's
// width; returns its height, which the rest of the window starts below (known beforehand, so
// the strip may be drawn after the rest).
float recording_panel(const Fonts& fonts, std::string_view scope);
float recording_panel_height(const Fonts& fonts, std::string_view scope);
void recording_banner(const Fonts& fonts, std::string_view scope);
// Begins the window's central panel: the whole width from `top` down, no decoration, behind
// every other window; with `scrollbar`, a vertical scrollbar shows while the contents are taller
// than the panel. End it with ImGui::End().
void begin_central_panel(const char* id, float top, bool scrollbar = false);

}  // namespace telvano::app::host_ui

namespace telvano::app::call_ui {

inline constexpr std::string_view kChatTitle = "Velmora — conversa com o suporte";
inline constexpr std::string_view kEmbeddedTitle = "Conversa com o suporte";
inline constexpr std::string_view kPeer = "suporte";

// Near the right edge of the host window's monitor, vertically centred; (1280, 800) stands in
// for a monitor the toolkit does not report.
std::pair<float, float> viewport_position(std::optional<std::pair<float, float>> monitor);
// Its height: 600 points, or what a lower monitor leaves under the margins, down to the least
// height.
inline constexpr float kChatHeight = 600, kChatLeastHeight = 360;
float viewport_height(std::optional<std::pair<float, float>> monitor);

// Drawn sizes of the pictures in `available` points of width: the technician's at most 1.5
// times its size, the own preview at 0.45 of the width and at most its size.
std::pair<float, float> remote_picture_size(std::uint32_t width, std::uint32_t height, float available);
std::pair<float, float> local_picture_size(std::uint32_t width, std::uint32_t height, float available);
// The message area's height in the height left: all of it but what goes `below` it (the input
// and its buttons), at least kLeastMessageArea.
inline constexpr float kLeastMessageArea = 80;
float message_area_height(float available, float below);

std::string_view invitation_text(const call::Invitation& invitation);
// "{peer}: microfone e câmera ligados" and the like.
std::string media_state_line(bool mic, bool camera, std::string_view peer);
// The time of day of a chat line, as the user's locale writes it; empty when there is none.
std::string message_clock(std::uint64_t unix_ms);

bool media_available(const call::CallView& view);
bool chat_available(const call::CallView& view);

// What the input says of itself (its hint) and, when it is off, why, in a line above it: the
// session ended ("sem sessão") or this window shows an earlier conversation, or the technician's
// program offers no chat; nothing while its offer has yet to come.
struct ChatState {
    const char* hint;
    std::optional<std::string_view> line;
};
ChatState chat_state(const call::CallView& view, bool current);

// Turns the call state's newest pictures into the textures "camera-remota" and "camera-local":
// the same size is updated in place, another size replaces (and frees) the texture, no picture
// frees it.
void video_textures(host_ui::HostApp& app, call::CallState& state);

// Step 10 of the host frame: the viewport in its own window, or embedded. Sets `closed` when
// the user closed it.
void chat_viewport(host_ui::HostApp& app, const call::CallView& view, bool new_entries, bool& closed);

// What "Agora não" does: the invitation goes, nothing is turned on.
void decline_invitation(call::CallState& state);
// Closing the window with an invitation pending declines it, and the list says so.
void decline_by_closing(call::CallState& state);

// The viewport's contents: the invitation prompt, the header and the call window.
void invitation_prompt(host_ui::HostApp& app, const host_ui::Fonts& fonts,
                       const std::optional<call::Invitation>& invitation);
// The call window, with what `above` draws (the prompt and the header) at the top of the part
// that scrolls when the window is too short; the input and its buttons stay at the bottom.
void call_window(host_ui::HostApp& app, const host_ui::Fonts& fonts, call::CallState& state,
                 std::string_view peer, const std::function<void()>& above = {});
void control_bar(host_ui::HostApp& app, bool enabled, const call::CallView& view, call::CallState& state);
void message_list(host_ui::HostApp& app, const host_ui::Fonts& fonts,
                  const std::vector<call::ChatEntry>& entries, std::string_view peer, bool follow);
// `serial`: the earlier conversation the window shows, none for the current one.
void chat_panel(host_ui::HostApp& app, const host_ui::Fonts& fonts, bool chat_available, bool& send,
                std::optional<host_ui::FeedbackLine>& feedback, call::CallState& state, std::string_view peer,
                std::optional<std::uint64_t> serial);

}  // namespace telvano::app::call_ui
