// The call window inside the chat viewport: switches, level, the technician's media state, the
// error and feedback lines, pictures, the message list, the input and its two buttons.

#include "ui/call_window.hpp"

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cfloat>
#include <cstring>

#include "call/senders.hpp"
#include "telvano/platform/console.hpp"
#include "ui/chat_save.hpp"
#include "ui/glyph_supply.hpp"
#include "ui/stand_ins.hpp"
#include "ui/text_layout.hpp"

namespace telvano::app::call_ui {
namespace {

using host_ui::Fonts;
using Rgb = std::array<int, 3>;

constexpr Rgb kTitleBlue{26, 86, 156}, kGrey{120, 130, 140}, kGreen{34, 170, 90}, kRed{210, 70, 70},
    kAccept{41, 121, 205}, kWhite{255, 255, 255}, kOrange{214, 150, 40};

ImVec4 colour4(const Rgb& c) {
    return ImVec4(static_cast<float>(c[0]) / 255.0f, static_cast<float>(c[1]) / 255.0f,
                  static_cast<float>(c[2]) / 255.0f, 1.0f);
}

void space(float points) {
    ImGui::Dummy(ImVec2(0, points));
}

void text_in(ImFont* font, const Rgb* rgb, std::string_view text, bool wrap = false) {
    if (font) ImGui::PushFont(font);
    if (rgb) ImGui::PushStyleColor(ImGuiCol_Text, colour4(*rgb));
    if (wrap) ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    if (wrap) ImGui::PopTextWrapPos();
    if (rgb) ImGui::PopStyleColor();
    if (font) ImGui::PopFont();
}

// A button's size in the font in force: its label with the frame's padding, at least `min`.
ImVec2 button_size(const char* label, ImVec2 min) {
    const ImGuiStyle& style = ImGui::GetStyle();
    const ImVec2 text = ImGui::CalcTextSize(label, nullptr, true);
    return ImVec2(std::max(text.x + style.FramePadding.x * 2, min.x),
                  std::max(text.y + style.FramePadding.y * 2, min.y));
}

// A button with white text on a filled background, at least `min` points.
bool filled_button(const Fonts& fonts, const char* label, const Rgb& fill, ImVec2 min = ImVec2(0, 0),
                   bool strong = false) {
    ImGui::PushStyleColor(ImGuiCol_Button, colour4(fill));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, colour4(fill));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, colour4(fill));
    ImGui::PushStyleColor(ImGuiCol_Text, colour4(kWhite));
    if (strong && fonts.strong) ImGui::PushFont(fonts.strong);
    const bool clicked = ImGui::Button(label, button_size(label, min));
    if (strong && fonts.strong) ImGui::PopFont();
    ImGui::PopStyleColor(4);
    return clicked;
}

// Items of a row that wraps: the next one goes on this line only when it fits.
class WrapRow {
public:
    WrapRow() : right_(ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x) {}
    // `font`: the one the item's label is drawn in, when not the one in force.
    void before(const char* label, ImVec2 min = ImVec2(0, 0), ImFont* font = nullptr) {
        if (font) ImGui::PushFont(font);
        const float w = button_size(label, min).x;
        if (font) ImGui::PopFont();
        if (any_) {
            ImGui::SameLine();
            if (ImGui::GetCursorScreenPos().x + w > right_) ImGui::NewLine();
        }
        any_ = true;
    }

private:
    float right_;
    bool any_ = false;
};

void show_picture(const Texture& t, std::pair<float, float> size, const Fonts& fonts,
                  const std::string& caption) {
    ImGui::Image(t.id, ImVec2(size.first, size.second));
    text_in(fonts.small, &kGrey, caption);
}

// BGRA rows of stride width * 4 as RGBA with an opaque alpha.
std::vector<std::uint8_t> to_rgba(const call::Picture& picture) {
    std::vector<std::uint8_t> out(picture.data.size());
    for (std::size_t i = 0; i + 3 < picture.data.size(); i += 4) {
        out[i] = picture.data[i + 2];
        out[i + 1] = picture.data[i + 1];
        out[i + 2] = picture.data[i];
        out[i + 3] = 255;
    }
    return out;
}

void refresh(TextureSink* sink, call::VideoUpdate update, std::optional<Texture>& slot,
             std::string_view name) {
    if (std::holds_alternative<call::VideoUnchanged>(update)) return;
    if (std::holds_alternative<call::VideoCleared>(update)) {
        if (slot && sink) sink->free(*slot);
        slot.reset();
        return;
    }
    const auto& picture = std::get<call::Picture>(update);
    if (!sink) return;
    if (picture.data.size() != std::size_t(picture.width) * picture.height * 4) return;
    const std::vector<std::uint8_t> rgba = to_rgba(picture);
    if (slot && slot->width == picture.width && slot->height == picture.height) {
        sink->update(*slot, rgba);
        return;
    }
    std::optional<Texture> made = sink->create(name, picture.width, picture.height, rgba);
    if (slot) sink->free(*slot);
    slot = std::move(made);
}

}  // namespace

std::pair<float, float> viewport_position(std::optional<std::pair<float, float>> monitor) {
    const auto [w, h] = monitor.value_or(std::pair<float, float>{1280, 800});
    return {std::max(w - 380 - 24, 0.0f), std::max((h - 600) / 2, 24.0f)};
}

float viewport_height(std::optional<std::pair<float, float>> monitor) {
    if (!monitor) return kChatHeight;
    return std::clamp(monitor->second - 2 * 24, kChatLeastHeight, kChatHeight);
}

std::pair<float, float> remote_picture_size(std::uint32_t width, std::uint32_t height, float available) {
    if (width == 0) return {0, 0};
    const float s = std::min(available / static_cast<float>(width), 1.5f);
    return {static_cast<float>(width) * s, static_cast<float>(height) * s};
}

std::pair<float, float> local_picture_size(std::uint32_t width, std::uint32_t height, float available) {
    if (width == 0) return {0, 0};
    const float s = std::min(0.45f * available / static_cast<float>(width), 1.0f);
    return {static_cast<float>(width) * s, static_cast<float>(height) * s};
}

float message_area_height(float available, float below) {
    return std::max(available - below, kLeastMessageArea);
}

std::string_view invitation_text(const call::Invitation& invitation) {
    if (invitation.audio && invitation.video) return "O suporte quer falar com você por áudio e vídeo.";
    if (invitation.audio) return "O suporte quer falar com você por áudio.";
    return "O suporte quer ver você pela câmera.";
}

std::string media_state_line(bool mic, bool camera, std::string_view peer) {
    const char* what = mic && camera ? "microfone e câmera ligados"
                       : mic         ? "microfone ligado"
                       : camera      ? "câmera ligada"
                                     : "microfone e câmera desligados";
    return fmt::format("{}: {}", peer, what);
}

std::string message_clock(std::uint64_t unix_ms) {
    return platform::console::format_local_clock(unix_ms);
}

bool media_available(const call::CallView& view) {
    return view.in_session && view.features && (*view.features & call::kFeatureCall) != 0;
}

bool chat_available(const call::CallView& view) {
    return view.in_session && view.features && (*view.features & call::kFeatureChat) != 0;
}

void video_textures(host_ui::HostApp& app, call::CallState& state) {
    TextureSink* sink = app.hooks.textures.get();
    refresh(sink, call::take_remote_video(state, app.remote_seen), app.remote_texture, "camera-remota");
    refresh(sink, call::take_local_video(state, app.local_seen), app.local_texture, "camera-local");
}

void control_bar(host_ui::HostApp& app, bool enabled, const call::CallView& view, call::CallState& state) {
    ImGui::PushID("##controles");
    if (!enabled) ImGui::BeginDisabled();
    WrapRow row;
    const Fonts& fonts = app.fonts;
    const char* mic = view.mic_on ? "Desligar microfone" : "Ligar microfone";
    row.before(mic);
    bool mic_clicked = view.mic_on ? filled_button(fonts, mic, kRed) : ImGui::Button(mic);
    app.probe(mic);
    mic_clicked = app.chat_focus.control("microfone") || mic_clicked;
    const char* cam = view.camera_on ? "Desligar câmera" : "Ligar câmera";
    row.before(cam);
    bool cam_clicked = view.camera_on ? filled_button(fonts, cam, kRed) : ImGui::Button(cam);
    app.probe(cam);
    cam_clicked = app.chat_focus.control("câmera") || cam_clicked;
    // A switch that turned (an invitation's answer among them) comes into view.
    if (std::exchange(app.chat_switches_seen, {view.mic_on, view.camera_on}) !=
        std::pair{view.mic_on, view.camera_on})
        ImGui::ScrollToItem(ImGuiScrollFlags_KeepVisibleEdgeY);
    if (!enabled) ImGui::EndDisabled();
    ImGui::PopID();
    // Results come back as notices and the error line.
    if (mic_clicked) (void)call::toggle_microphone(state, !view.mic_on);
    if (cam_clicked) (void)call::toggle_camera(state, !view.camera_on);
}

namespace {

void copy_message(host_ui::HostApp& app, const std::string& text) {
    ImGui::SetClipboardText(ui::to_toolkit(text).c_str());
    app.chat_copied = "mensagem copiada";
    app.repainter->request();
}

// A message as it reads on screen: its lines in visual order, a right-to-left paragraph against
// the right edge. The whole message is one item: a click selects it, and Ctrl+C or the right
// button's "Copiar mensagem" copies it as it was written.
void message_text(host_ui::HostApp& app, const Fonts& fonts, const call::ChatEntry& entry,
                  std::size_t index) {
    ImFont* font = ImGui::GetFont();
    const float size = ImGui::GetFontSize();
    const float width = ImGui::GetContentRegionAvail().x;
    const std::vector<ui::DrawnLine> lines = ui::layout_text(entry.text, font, size, width);
    const float line = ImGui::GetTextLineHeight();
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::PushID(static_cast<int>(index));
    const bool selected = app.chat_selected == index;
    if (ImGui::Selectable("##mensagem", selected, 0, ImVec2(width, line * static_cast<float>(lines.size()))))
        app.chat_selected = selected ? std::nullopt : std::optional(index);
    app.probe(fmt::format("mensagem {}", index));
    if (ImGui::BeginPopupContextItem("##copiar")) {
        app.chat_selected = index;
        if (ImGui::MenuItem("Copiar mensagem")) copy_message(app, entry.text);
        app.probe("Copiar mensagem");
        ImGui::EndPopup();
    }
    ImGui::PopID();
    ImDrawList* draw = ImGui::GetWindowDrawList();
    const ImU32 colour = ImGui::GetColorU32(ImGuiCol_Text);
    const bool supplied = fonts.glyphs && fonts.glyphs->font() == font;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& text = lines[i].text;
        if (supplied) fonts.glyphs->want(text);
        float x = at.x;
        if (lines[i].rtl) x += width - font->CalcTextSizeA(size, FLT_MAX, 0.0f, text.c_str()).x;
        draw->AddText(font, size, ImVec2(x, at.y + line * static_cast<float>(i)), colour, text.c_str());
    }
    // Drawn by hand: the log gets the text as it was written.
    ImGui::LogText("%s\n", entry.text.c_str());
}

}  // namespace

void message_list(host_ui::HostApp& app, const Fonts& fonts, const std::vector<call::ChatEntry>& entries,
                  std::string_view peer, bool follow) {
    if (entries.empty()) {
        text_in(fonts.oblique, &kGrey, "nenhuma mensagem ainda");
    }
    if (app.chat_selected && *app.chat_selected >= entries.size()) app.chat_selected.reset();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const call::ChatEntry& entry = entries[i];
        const std::string clock = message_clock(entry.time);
        if (entry.kind == call::ChatKind::Notice) {
            text_in(fonts.small_oblique, &kGrey, fmt::format("{} · {}", clock, entry.text), true);
            continue;
        }
        const bool own = entry.kind == call::ChatKind::Own;
        text_in(fonts.strong, own ? &kTitleBlue : &kGreen, own ? std::string_view("Você") : peer);
        ImGui::SameLine();
        text_in(fonts.small, &kGrey, clock);
        message_text(app, fonts, entry, i);
    }
    const ImGuiIO& io = ImGui::GetIO();
    const int c = io.KeyMap[ImGuiKey_C];
    if (app.chat_selected && ImGui::IsWindowFocused() && io.KeyCtrl && c >= 0 &&
        ImGui::IsKeyPressed(c, false))
        copy_message(app, entries[*app.chat_selected].text);
    if (follow) ImGui::SetScrollHereY(1.0f);
}

void chat_panel(host_ui::HostApp& app, const Fonts& fonts, bool chat_available, bool& send,
                std::optional<host_ui::FeedbackLine>& feedback, call::CallState& state, std::string_view peer,
                std::optional<std::uint64_t> serial) {
    if (!chat_available) ImGui::BeginDisabled();
    if (ImGui::Button("Enviar")) send = true;
    app.probe("Enviar");
    if (app.chat_focus.control("Enviar")) send = true;
    if (!chat_available) ImGui::EndDisabled();
    ImGui::SameLine();
    bool save = ImGui::Button("Salvar conversa");
    app.probe("Salvar conversa");
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("grava a conversa em %s", chats_dir_label().c_str());
    save = app.chat_focus.control("Salvar conversa") || save;
    if (save) {
        host_ui::FeedbackLine line;
        save_chat(line, state, peer, serial);
        feedback = std::move(line);
        app.chat_copied.reset();
        app.reveal_chat_feedback = true;
        // Its line is drawn above this row, in the next frame: the click may come in the last
        // frame before the window sleeps.
        app.repainter->request();
    }
    // In this row, which is there anyway: the list above keeps its place under the pointer.
    if (app.chat_copied) {
        ImGui::SameLine();
        const std::string& text = *app.chat_copied;
        ImGui::PushFont(fonts.small ? fonts.small : ImGui::GetFont());
        ImGui::SetCursorPosY(ImGui::GetCursorPosY() +
                             (ImGui::GetFrameHeight() - ImGui::GetTextLineHeight()) / 2);
        const bool fits = ImGui::CalcTextSize(text.c_str()).x <= ImGui::GetContentRegionAvail().x;
        text_in(nullptr, &kGreen, fits ? std::string_view(text) : std::string_view("copiada"));
        ImGui::PopFont();
        app.probe("resposta da cópia");
    }
}

namespace {

// The conversation the window shows, copied out for this frame: an earlier one while the person
// asked for it and it is kept, else the current one, whose lines are then read.
struct Shown {
    std::vector<call::ChatEntry> entries;
    std::uint64_t changes = 0;
    std::uint64_t serial = 0;
    bool current = true;
};

Shown take_shown(host_ui::HostApp& app, call::CallState& state) {
    Shown out;
    auto lock = call::lock_state(state);
    const call::ChatLog* log = app.chat_shown ? call::find_conversation(state, *app.chat_shown) : nullptr;
    if (log == nullptr || log == &state.chat) {
        app.chat_shown.reset();
        state.chat.unread = 0;
        log = &state.chat;
    }
    out.entries.assign(log->entries.begin(), log->entries.end());
    out.changes = log->changes;
    out.serial = log->serial;
    out.current = log == &state.chat;
    return out;
}

// The input holds the draft of the conversation shown: another conversation puts it aside with
// its own and takes up the other's, and the window starts over at that conversation's end.
void follow_conversation(host_ui::HostApp& app, std::uint64_t serial, ImGuiID input_id) {
    if (app.chat_input_of == serial) return;
    // While the input is active the toolkit edits a copy of its own.
    if (ImGui::GetActiveID() == input_id) ImGui::ClearActiveID();
    if (!app.chat_input.empty()) app.chat_drafts[app.chat_input_of] = std::move(app.chat_input);
    app.chat_input.clear();
    if (const auto it = app.chat_drafts.find(serial); it != app.chat_drafts.end()) {
        app.chat_input = std::move(it->second);
        app.chat_drafts.erase(it);
    }
    app.chat_input_of = serial;
    app.chat_follow = true;
    app.chat_new_below = false;
    app.chat_selected.reset();
    app.chat_copied.reset();
    app.chat_feedback.reset();
}

// Over the bottom of the list scrolled up: lines came below it. Drawn before the messages, so
// that it takes the pointer from the one under it, on a channel above them.
void new_below_sign(host_ui::HostApp& app, const Fonts& fonts, ImDrawListSplitter& layers) {
    static constexpr const char* kLabel = "↓ nova mensagem";
    const ImVec2 start = ImGui::GetCursorPos();
    const ImVec2 size = button_size(kLabel, ImVec2(0, 0));
    const float x = std::max(ImGui::GetWindowContentRegionMax().x - size.x, start.x);
    // No lower than the contents' end, which it would otherwise push down.
    ImGui::SetCursorPos(ImVec2(
        x, ImGui::GetScrollY() + ImGui::GetWindowHeight() - size.y - ImGui::GetStyle().WindowPadding.y));
    layers.SetCurrentChannel(ImGui::GetWindowDrawList(), 1);
    if (filled_button(fonts, kLabel, kAccept)) {
        ImGui::SetScrollY(ImGui::GetScrollMaxY());
        app.chat_new_below = false;
        app.repainter->request();
    }
    app.probe("nova mensagem");
    layers.SetCurrentChannel(ImGui::GetWindowDrawList(), 0);
    ImGui::SetCursorPos(start);
}

void window_body(host_ui::HostApp& app, const Fonts& fonts, call::CallState& state, std::string_view peer,
                 const std::function<void()>& above) {
    const call::CallView view = call::view(state);
    const ImGuiID input_id = ImGui::GetID("##conversa");
    const Shown shown = take_shown(app, state);
    follow_conversation(app, shown.serial, input_id);
    const bool can_chat = shown.current && chat_available(view);
    const ChatState chat = chat_state(view, shown.current);

    const ImGuiStyle& style = ImGui::GetStyle();
    const float rows = ImGui::GetTextLineHeight() * 2 + style.FramePadding.y * 2;
    // Why the input is off, in the hint's font across the window.
    float line_height = 0;
    if (chat.line) {
        if (fonts.hint) ImGui::PushFont(fonts.hint);
        line_height = ImGui::CalcTextSize(chat.line->data(), chat.line->data() + chat.line->size(), false,
                                          ImGui::GetContentRegionAvail().x)
                          .y +
                      style.ItemSpacing.y;
        if (fonts.hint) ImGui::PopFont();
    }
    // Under the message area: that line, the input, then the row of "Enviar" and "Salvar
    // conversa".
    const float below =
        style.ItemSpacing.y + line_height + rows + style.ItemSpacing.y + ImGui::GetFrameHeight();

    // Everything above the message area goes in a part that takes what it needs of the room
    // left by the message area's least height and what goes below it; a shorter window scrolls
    // the part, so that the message area gives up its height first and the input and its
    // buttons stay in view at every size.
    const float room = std::max(
        ImGui::GetContentRegionAvail().y - 2 * style.ItemSpacing.y - kLeastMessageArea - below, 1.0f);
    ImGui::BeginChild("##acima", ImVec2(0, room), false);
    if (above) above();
    control_bar(app, media_available(view) || view.mic_on || view.camera_on, view, state);
    if (view.mic_on) ImGui::ProgressBar(std::clamp(view.mic_level, 0.0f, 1.0f), ImVec2(-1, 4), "");
    text_in(fonts.hint, &kGrey, media_state_line(view.peer_mic, view.peer_camera, peer), true);
    if (view.error) {
        // The text wraps short of "ok", so that the button stays in the window at every width.
        const float ok = ImGui::CalcTextSize("ok").x + style.FramePadding.x * 2;
        const float right = ImGui::GetCursorPosX() + ImGui::GetContentRegionAvail().x;
        ImGui::PushTextWrapPos(std::max(right - ok - style.ItemSpacing.x, ImGui::GetCursorPosX() + 1));
        text_in(nullptr, &kRed, *view.error);
        ImGui::PopTextWrapPos();
        ImGui::SameLine();
        bool dismiss = ImGui::SmallButton("ok");
        app.probe("ok");
        dismiss = app.chat_focus.control("ok") || dismiss;
        if (dismiss) call::dismiss_error(state);
        // A new answer to a switch comes into view in a part scrolled short.
        if (app.chat_error_seen != *view.error) ImGui::ScrollToItem(ImGuiScrollFlags_KeepVisibleEdgeY);
    }
    app.chat_error_seen = view.error.value_or(std::string());
    if (app.chat_feedback) {
        text_in(nullptr, app.chat_feedback->ok ? &kGreen : &kRed, app.chat_feedback->text, true);
        app.probe("resposta");
        if (std::exchange(app.reveal_chat_feedback, false))
            ImGui::ScrollToItem(ImGuiScrollFlags_KeepVisibleEdgeY);
    }
    space(4);

    const float available = ImGui::GetContentRegionAvail().x;
    if (app.remote_texture) {
        const Texture& t = *app.remote_texture;
        show_picture(t, remote_picture_size(t.width, t.height, available), fonts,
                     fmt::format("câmera do {}", peer));
        app.probe("camera-remota");
    }
    if (app.local_texture && view.camera_on) {
        const Texture& t = *app.local_texture;
        show_picture(t, local_picture_size(t.width, t.height, available), fonts, "sua câmera");
        app.probe("camera-local");
    }
    {
        const ImGuiWindow* part = ImGui::GetCurrentWindow();
        const float needed = part->DC.CursorMaxPos.y - part->DC.CursorStartPos.y;
        const ImVec2 top = part->Pos;
        ImGui::EndChild();
        // Shorter than the room: what it leaves goes to the message area, in this same frame.
        if (needed < room) ImGui::SetCursorScreenPos(ImVec2(top.x, top.y + needed + style.ItemSpacing.y));
    }
    ImGui::Separator();

    const bool changed = shown.changes != app.chat_seen;
    app.chat_seen = shown.changes;

    const float area = message_area_height(ImGui::GetContentRegionAvail().y, below);
    ImGui::BeginChild("##mensagens", ImVec2(-1, area), false);
    // The list follows new lines only while it is scrolled to the bottom, and after an own line;
    // scrolled up, the person reads on undisturbed, told that something came below.
    const bool at_bottom = ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 1.0f;
    // An own line's request is spent by the change it waits for, at the bottom or not.
    const bool follow = (changed && std::exchange(app.chat_follow, false)) || at_bottom;
    if (follow)
        app.chat_new_below = false;
    else if (changed)
        app.chat_new_below = true;
    ImDrawListSplitter layers;
    layers.Split(ImGui::GetWindowDrawList(), 2);
    if (app.chat_new_below) new_below_sign(app, fonts, layers);
    message_list(app, fonts, shown.entries, peer, follow);
    layers.Merge(ImGui::GetWindowDrawList());
    ImGui::EndChild();
    app.probe("mensagens");

    if (chat.line) {
        text_in(fonts.hint, &kOrange, *chat.line, true);
        app.probe("estado da conversa");
    }
    bool send = false;
    ImGuiIO& io = ImGui::GetIO();
    // ImGui 1.86 reads Enter from the key state: a press without Shift on the active input sends
    // and is hidden from the input, so that it inserts no line break.
    const auto take_key = [&io](ImGuiKey_ k) {
        const int index = io.KeyMap[k];
        if (index < 0 || index >= IM_ARRAYSIZE(io.KeysDown) || !ImGui::IsKeyPressed(index, true))
            return false;
        io.KeysDownDuration[index] = -1.0f;
        return true;
    };
    if (ImGui::GetActiveID() == input_id && !io.KeyShift)
        for (const ImGuiKey_ k : {ImGuiKey_Enter, ImGuiKey_KeyPadEnter})
            if (take_key(k)) send = true;
    // Escape would put the input back as it was when it became active: it only leaves the
    // input, after the input has taken what was typed in this frame, and the draft stays.
    const bool leave = ImGui::GetActiveID() == input_id && take_key(ImGuiKey_Escape);
    // A session that ended leaves the input, which keeps what was typed.
    if (!can_chat && ImGui::GetActiveID() == input_id) ImGui::ClearActiveID();
    if (app.focus_chat_input && can_chat) {
        if (ImGui::GetActiveID() != input_id) ImGui::SetKeyboardFocusHere();
        app.focus_chat_input = false;
    }
    if (!can_chat) ImGui::BeginDisabled();
    if (fonts.glyphs && fonts.glyphs->font() == ImGui::GetFont()) fonts.glyphs->want(app.chat_input);
    ImGui::InputTextMultiline("##conversa", &app.chat_input, ImVec2(-1, rows));
    if (leave) ImGui::ClearActiveID();
    app.probe("entrada");
    app.chat_focus.control("entrada", true);
    // 1.86 has no hint for multi-line inputs: the hint is drawn over an empty one.
    if (app.chat_input.empty() && ImGui::GetActiveID() != input_id) {
        const ImVec2 at = ImGui::GetItemRectMin();
        ImGui::GetWindowDrawList()->AddText(ImVec2(at.x + style.FramePadding.x, at.y + style.FramePadding.y),
                                            ImGui::GetColorU32(ImGuiCol_TextDisabled), chat.hint);
        ImGui::LogText("%s", chat.hint);
    }
    if (!can_chat) ImGui::EndDisabled();

    chat_panel(app, fonts, can_chat, send, app.chat_feedback, state, peer,
               shown.current ? std::nullopt : std::optional(shown.serial));
    // Characters the atlas lacks get their glyphs between frames, for the next one.
    if (fonts.glyphs && fonts.glyphs->missing()) app.repainter->request();

    if (!send || !can_chat) return;
    const auto trimmed_begin = app.chat_input.find_first_not_of(" \t\r\n\v\f");
    if (trimmed_begin == std::string::npos) return;
    if (auto sent = call::send_chat(state, ui::from_toolkit(app.chat_input)); sent) {
        // While the input is active ImGui edits its own copy of the text: empty it first.
        if (ImGuiInputTextState* st = ImGui::GetInputTextState(input_id)) st->ClearText();
        app.chat_input.clear();
        app.chat_feedback.reset();
        app.chat_copied.reset();
        app.chat_follow = true;
    } else {
        // Nothing in the call state changed to bring the next frame, which shows the line.
        app.chat_feedback = host_ui::FeedbackLine{false, sent.error()};
        app.reveal_chat_feedback = true;
        app.repainter->request();
    }
    app.focus_chat_input = true;
}

}  // namespace

ChatState chat_state(const call::CallView& view, bool current) {
    if (current && chat_available(view)) return {"escreva e tecle Enter", std::nullopt};
    if (!current || !view.in_session)
        return {"sem sessão", "atendimento encerrado: a conversa pode ser lida e salva, mas não enviada"};
    // Until the technician's program tells what it offers, which comes with the session's start.
    if (!view.features) return {"aguardando o suporte…", std::nullopt};
    return {"conversa indisponível", "o programa do suporte não oferece conversa neste atendimento"};
}

void call_window(host_ui::HostApp& app, const Fonts& fonts, call::CallState& state, std::string_view peer,
                 const std::function<void()>& above) {
    // Tab is ours here as in the host window: it goes through every control, not only the input.
    app.chat_focus.begin_frame(ImGui::IsWindowFocused(ImGuiFocusedFlags_RootAndChildWindows));
    ImGui::PushItemFlag(ImGuiItemFlags_NoTabStop, true);
    window_body(app, fonts, state, peer, above);
    ImGui::PopItemFlag();
}

namespace {

void prompt_and_header(host_ui::HostApp& app, const Fonts& fonts, call::CallState& state,
                       const std::optional<call::Invitation>& invitation) {
    if (invitation) {
        space(4);
        text_in(fonts.strong, &kTitleBlue, invitation_text(*invitation), true);
        WrapRow row;
        bool mic = false, cam = false, later = false;
        // Each at least 120 x 34, wider when its label needs it.
        const ImVec2 least(120, 34);
        if (invitation->audio) {
            row.before("Ligar microfone##convite", least, fonts.strong);
            mic = filled_button(fonts, "Ligar microfone##convite", kAccept, least, true);
            app.probe("convite: Ligar microfone");
            mic = app.chat_focus.control("convite: Ligar microfone") || mic;
        }
        if (invitation->video) {
            row.before("Ligar câmera##convite", least);
            cam = ImGui::Button("Ligar câmera##convite", button_size("Ligar câmera##convite", least));
            app.probe("convite: Ligar câmera");
            cam = app.chat_focus.control("convite: Ligar câmera") || cam;
        }
        row.before("Agora não", least);
        later = ImGui::Button("Agora não", button_size("Agora não", least));
        app.probe("convite: Agora não");
        later = app.chat_focus.control("convite: Agora não") || later;
        space(4);
        ImGui::Separator();
        if (mic) (void)call::toggle_microphone(state, true);
        if (cam) (void)call::toggle_camera(state, true);
        if (later) decline_invitation(state);
    }
    space(6);
    text_in(fonts.strong, &kTitleBlue, "Conversa com o suporte");
    text_in(fonts.small, &kGrey, "esta janela não aparece na tela que o suporte vê", true);
    space(2);
}

}  // namespace

void decline_invitation(call::CallState& state) {
    {
        auto lock = call::lock_state(state);
        state.invitation.reset();
    }
    call::request_repaint(state);
}

void decline_by_closing(call::CallState& state) {
    decline_invitation(state);
    call::push_notice_text(state, "convite recusado: a janela da conversa foi fechada");
}

void invitation_prompt(host_ui::HostApp& app, const Fonts& fonts,
                       const std::optional<call::Invitation>& invitation) {
    call::CallState& state = *app.call;
    call_window(app, fonts, state, kPeer, [&] { prompt_and_header(app, fonts, state, invitation); });
}

}  // namespace telvano::app::call_ui
