#pragma once
// The host window's application object: built once per process from what the window start
// prepared, updated once per frame on the GUI thread.

#include <array>
#include <asio/any_io_executor.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/config.hpp"
#include "base/error.hpp"
#include "call/call.hpp"
#include "host/host.hpp"
#include "telvano/core/crypto/secret.hpp"
#include "telvano/core/crypto/secrets.hpp"
#include "telvano/core/runtime/queue.hpp"
#include "telvano/core/runtime/watch.hpp"
#include "telvano/platform/window.hpp"
#include "ui/chat_types.hpp"
#include "ui/key_focus.hpp"
#include "ui/renderer.hpp"
#include "ui/repaint.hpp"
#include "ui/ui_links.hpp"

struct ImFont;
struct ImFontAtlas;

namespace telvano::app::ui {
class GlyphSupply;
}

namespace telvano::app::host_ui {

using ui::Clock;

// A line under the unattended section: green when ok, red otherwise.
struct FeedbackLine {
    bool ok = true;
    std::string text;
};

// The one answer of a vault worker: the stored key after "Ativar", none after "Desativar".
using VaultReply = std::expected<std::optional<core::PasswordKey>, Error>;

// The reply channel of one vault action: one message from the worker to the window. Either end
// sees when the other has gone.
namespace detail {
struct VaultSlot {
    std::mutex mutex;
    std::optional<VaultReply> reply;
    bool sender_gone = false;
    bool receiver_gone = false;
};
}  // namespace detail

class VaultSender {
public:
    explicit VaultSender(std::shared_ptr<detail::VaultSlot> slot) : slot_(std::move(slot)) {}
    VaultSender(VaultSender&&) noexcept = default;
    VaultSender& operator=(VaultSender&&) = delete;
    ~VaultSender();
    // False when the window no longer listens; the reply (and a key in it) is then dropped.
    bool send(VaultReply reply);

private:
    std::shared_ptr<detail::VaultSlot> slot_;
};

class VaultReceiver {
public:
    explicit VaultReceiver(std::shared_ptr<detail::VaultSlot> slot) : slot_(std::move(slot)) {}
    VaultReceiver(VaultReceiver&&) noexcept = default;
    VaultReceiver& operator=(VaultReceiver&&) noexcept;
    ~VaultReceiver();

    enum class Empty { Waiting, Closed };
    // The reply, or why there is none: still waiting, or the worker ended without one.
    std::variant<VaultReply, Empty> try_recv();

private:
    void release();
    std::shared_ptr<detail::VaultSlot> slot_;
};

std::pair<VaultSender, VaultReceiver> make_vault_channel();

// The fonts of the window, all DejaVu Sans (the toolkit's own font where it is missing).
struct Fonts {
    ImFont* regular = nullptr;      // 14, the default
    ImFont* hint = nullptr;         // 12
    ImFont* medium = nullptr;       // 16
    ImFont* strong = nullptr;       // bold 14
    ImFont* title = nullptr;        // bold 22
    ImFont* value = nullptr;        // bold 24
    ImFont* value_light = nullptr;  // regular 24
    ImFont* oblique = nullptr;      // 14
    int icon_rect = -1;             // the brand icon's custom rectangle in the atlas

    // The chat window's small texts.
    ImFont* small = nullptr;          // 11
    ImFont* small_oblique = nullptr;  // oblique 11

    // The regular font's glyphs beyond its ranges, added as the chat draws them.
    std::shared_ptr<ui::GlyphSupply> glyphs;
};

// Adds the fonts, `scale` times their size in points, and the icon's rectangle to the atlas
// (before it is built).
Fonts load_fonts(ImFontAtlas& atlas, float scale = 1);
// Builds the atlas no wider and, where the glyphs allow, no taller than `max_side`, and copies
// the icon into its rectangle.
void build_font_atlas(ImFontAtlas& atlas, const Fonts& fonts, std::optional<std::uint32_t> max_side);
// Between frames: the glyphs the last frame lacked, the atlas built again with them (true then).
bool add_glyphs(ImFontAtlas& atlas, const Fonts& fonts, std::optional<std::uint32_t> max_side);

// The host window's least size in points, at which every row reads whole; taller than the window,
// the panel scrolls.
inline constexpr int kLeastWidth = 400, kLeastHeight = 360;

// Where the window's widgets were last drawn, by label, for tests that click them.
struct WidgetProbe {
    struct Rect {
        float x0, y0, x1, y1;
    };
    std::map<std::string, Rect> rects;
};

// What the window does outside the toolkit; tests replace each of them.
struct Hooks {
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    std::function<std::vector<platform::window::HiddenWindow>()> hide_from_capture = [] {
        return platform::window::hide_from_capture();
    };
    std::function<core::Result<platform::Relaunch>(std::span<const std::string>)> relaunch =
        [](std::span<const std::string> args) { return platform::relaunch_as_admin(args); };
    std::function<Status(const config::DeviceConfig&)> save_config = [](const config::DeviceConfig& c) {
        return config::save_device_config(c);
    };
    // The program's own arguments, without the program name.
    std::function<std::vector<std::string>()> process_args;
    // Starts a detached thread; the error text when it cannot.
    std::function<std::optional<std::string>(std::function<void()>)> start_thread;
    std::function<void()> close_window = [] {};
    std::function<std::expected<void, core::CoreError>(const std::filesystem::path&)> open_folder =
        [](const std::filesystem::path& p) { return platform::open_folder(p); };
    WidgetProbe* probe = nullptr;
    // The chat viewport's native window (none: drawn inside the host window) and the picture
    // textures (none: no pictures).
    std::shared_ptr<call_ui::ViewportHost> viewport;
    std::shared_ptr<call_ui::TextureSink> textures;
};

// The commands that did not fit the queue: the latest of each kind, sent again every frame.
struct PendingCommands {
    std::optional<host::command::EndSession> end;
    std::optional<host::command::SetControl> control;
    std::optional<host::command::SetUnattended> unattended;
    std::optional<host::command::TakeIdBack> take_id_back;
    bool empty() const { return !end && !control && !unattended && !take_id_back; }
};

// What the window start hands the creator, taken out exactly once.
struct CreatorState {
    core::WatchReceiver<host::HostStatus> status;
    core::Sender<host::HostCommand> commands;
    core::SharedSecretStore vault;
    config::DeviceConfig config;
    ui_links::SharedTransfers transfers;
    std::shared_ptr<call::CallState> call;
    core::DeviceId device_id;
    bool unattended_on = false;
    asio::any_io_executor runtime;
};

struct HostApp {
    HostApp(CreatorState state, std::shared_ptr<ui::Repainter> repainter, Hooks hooks, Fonts fonts,
            bool is_admin);
    ~HostApp();
    HostApp(const HostApp&) = delete;
    HostApp& operator=(const HostApp&) = delete;

    core::WatchReceiver<host::HostStatus> status_rx;
    core::Sender<host::HostCommand> commands;
    core::SharedSecretStore vault;
    config::DeviceConfig config;
    std::array<char, 256> password_input{};
    std::array<char, 256> confirm_input{};
    std::optional<FeedbackLine> feedback;        // under the unattended section
    std::optional<FeedbackLine> admin_feedback;  // under "Reabrir como administrador"
    bool reveal_feedback = false;  // the panel scrolls the newest answer into view when it draws it
    // "ID copiado", "senha copiada": in the hint's place under the ID and the password, until the
    // status changes.
    std::optional<std::string> copy_answer;
    ui_links::SharedTransfers transfers;
    std::optional<VaultReceiver> vault_reply;
    std::shared_ptr<call::CallState> call;

    // The chat and call window.
    std::optional<call_ui::Texture> remote_texture;
    std::optional<call_ui::Texture> local_texture;
    std::string chat_input;
    std::optional<FeedbackLine> chat_feedback;
    std::uint64_t remote_seen = 0;
    std::uint64_t local_seen = 0;
    std::uint64_t chat_seen = 0;
    bool focus_chat_input = false;  // the chat input takes the keyboard focus in the next frame
    bool chat_follow = false;       // the message list goes to its bottom at its next change
    // What the part above the message list brings into view when it changes: the feedback line
    // when set, the call error, the switches (microphone, camera).
    bool reveal_chat_feedback = false;
    std::string chat_error_seen;
    std::pair<bool, bool> chat_switches_seen;
    // The message a click selected, for Ctrl+C.
    std::optional<std::size_t> chat_selected;
    // "mensagem copiada": beside the buttons, where it moves nothing above the list.
    std::optional<std::string> chat_copied;
    // The conversation the chat window shows: an earlier one by its serial, the current one when
    // none.
    std::optional<std::uint64_t> chat_shown;
    // The serial of the conversation `chat_input` is the draft of, and the drafts of the others.
    std::uint64_t chat_input_of = 0;
    std::map<std::uint64_t, std::string> chat_drafts;
    bool chat_unseen = false;     // a peer line came while the chat window did not have the focus
    bool chat_new_below = false;  // the list, scrolled up, has lines below it that came since
    ui::KeyFocus chat_focus;
    // The answer of "Salvar" in the host panel's conversation entry.
    std::optional<FeedbackLine> conversation_feedback;

    std::optional<Clock::time_point> chat_opened_at;
    std::optional<std::pair<float, float>> chat_position;
    bool chat_open = false;
    bool chat_settled = false;
    std::optional<Clock::time_point> last_hide_pass;
    std::uint64_t last_unread = 0;
    core::DeviceId device_id;
    bool allow_control = true;
    bool unattended_on = false;
    bool is_admin = false;
    bool was_in_session = false;

    // The status as the last frame saw it, and since when: for the countdown and what a change
    // of it resets.
    host::HostStatus seen_status = host::status::Connecting{};
    Clock::time_point seen_since{};
    // The whole text of the last server link's failure, kept while the host connects again.
    std::optional<std::string> link_failure;
    bool ending = false;          // "Encerrar" was pressed in this session
    bool reveal_session = false;  // scroll the session box into view
    float strip_seen = 0;         // the recording strip's height in the last frame
    bool scroll_to_top = false;
    std::optional<std::uint64_t> newest_transfer;  // the serial of the newest transfer line drawn
    // The first transfer line of the running or last session: older ones are of earlier sessions.
    std::uint64_t session_transfers_from = 0;
    std::optional<FeedbackLine> transfer_feedback;  // "Abrir pasta" that did not open
    ui::KeyFocus focus;
    // The title bar's × came while closing would lose something: the question shows.
    bool confirm_close = false;

    PendingCommands pending;
    std::optional<platform::Relaunch> relaunch;
    std::shared_ptr<ui::Repainter> repainter;
    Hooks hooks;
    Fonts fonts;

    // Sends without waiting; a command that does not fit is kept and sent again each frame.
    void send_command(host::HostCommand command);
    void flush_commands();
    void request_repaint_after(std::chrono::milliseconds delay);
    // Replaces the feedback line, which the panel then brings into view.
    void show_feedback(FeedbackLine line);
    void show_admin_feedback(FeedbackLine line);
    void open_chat();
    // The chat window with the conversation numbered `serial` (the current one when none), brought
    // forward when it is open already.
    void show_conversation(std::optional<std::uint64_t> serial);
    // Records the last item's rectangle under `label` when a probe is installed.
    void probe(const std::string& label) const;
};

// The repaint callback that other threads call; it holds the window's repainter.
std::function<void()> request_repaint(std::shared_ptr<ui::Repainter> repainter);

// Waits for every change of the status and asks for a repaint; ends with the watch.
asio::awaitable<void> repaint_on_status(core::WatchReceiver<host::HostStatus> status,
                                        std::shared_ptr<ui::Repainter> repainter);

// Builds the application object from the creator state, or "criador da janela já foi
// consumido" when it was taken before.
std::expected<std::unique_ptr<HostApp>, std::string> create_app(std::optional<CreatorState>& creator,
                                                                const render::EngineInfo& engine,
                                                                std::shared_ptr<ui::Repainter> repainter,
                                                                Hooks hooks, Fonts fonts);

// One frame, inside the toolkit's frame.
void update(HostApp& app);
// The title bar's ×: true to close at once; false while a session runs or the conversation holds
// messages no save has written, and the window asks first.
bool close_requested(HostApp& app);
void raw_input_hook(HostApp& app, render::RawInput& raw);

// The panel and its unattended section.
void host_panel(HostApp& app, const host::HostStatus& status);
// The panel's entry for the kept conversations, outside the session box: each can be opened
// again and saved for as long as it is kept.
void conversations_entry(HostApp& app);
void unattended_section(bool enabled, HostApp& app);

// The status row's text and colour (RGB), `elapsed` after the status came: the wait before the
// next connection counts down.
struct StatusLine {
    std::string text;
    std::array<int, 3> rgb;
};
StatusLine status_line(const host::HostStatus& status, Clock::duration elapsed = {});
// The line under the status row that says why the server link failed ("última falha: …"): while
// the host is stopped or connecting again after `last_failure`; none once it is ready, or when
// the status row already says it all.
std::optional<std::string> link_failure_line(const host::HostStatus& status,
                                             const std::optional<std::string>& last_failure);
// When the status row's text changes next by itself, `elapsed` after the status came.
std::optional<Clock::duration> status_line_changes(const host::HostStatus& status, Clock::duration elapsed);

// The relaunch's arguments: the program's own, without --password and its value.
std::vector<std::string> relaunch_arguments(std::span<const std::string> args);

// The vault workers' bodies; each sends exactly one reply.
struct StoreInput {
    VaultSender reply;
    std::string password;
    core::SharedSecretStore vault;
    core::DeviceId device_id;
};
struct RemoveInput {
    VaultSender reply;
    core::SharedSecretStore vault;
};
void vault_store_worker(StoreInput input);
void vault_remove_worker(RemoveInput input);

}  // namespace telvano::app::host_ui
