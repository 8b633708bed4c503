// The chat viewport: a native window of its own beside the host window, kept hidden until it is
// out of the screen capture, or a window inside the host window when no second one can be made.

#include <imgui.h>

#include <chrono>

#include "ui/call_window.hpp"

namespace telvano::app::call_ui {
namespace {

using namespace std::chrono_literals;

// The viewport's central panel, below the banner when there is one.
void central_panel(host_ui::HostApp& app, const host_ui::Fonts& fonts, const call::CallView& view,
                   float top) {
    host_ui::begin_central_panel("##conversa-central", top);
    invitation_prompt(app, fonts, view.invitation);
    ImGui::End();
}

void embedded(host_ui::HostApp& app, const call::CallView& view, bool& closed) {
    bool open = true;
    ImGui::SetNextWindowPos(ImVec2(20, 20), ImGuiCond_FirstUseEver);
    ImGui::SetNextWindowSize(ImVec2(380, 600), ImGuiCond_FirstUseEver);
    const std::string title(kEmbeddedTitle);
    if (ImGui::Begin(title.c_str(), &open, ImGuiWindowFlags_NoCollapse))
        invitation_prompt(app, app.fonts, view.invitation);
    // Inside the host window it is in sight.
    app.chat_unseen = false;
    ImGui::End();
    if (!open) closed = true;
}

}  // namespace

void chat_viewport(host_ui::HostApp& app, const call::CallView& view, bool new_entries, bool& closed) {
    ViewportHost* host = app.hooks.viewport.get();
    if (host) {
        if (!app.chat_position) app.chat_position = viewport_position(host->monitor_size());
        ViewportDescription d;
        d.title = std::string(kChatTitle);
        d.height = viewport_height(host->monitor_size());
        d.x = app.chat_position->first;
        d.y = app.chat_position->second;
        d.icon = render::icon_data();
        const auto now = app.hooks.now();
        d.visible = app.chat_settled || (app.chat_opened_at && now - *app.chat_opened_at >= 1500ms);
        // Shown at the latest 1.5 s after opening, whatever else happens.
        if (!d.visible && app.chat_opened_at) app.repainter->request_at(*app.chat_opened_at + 1500ms);
        const bool shown = host->show(d, [&](const ViewportFrame& frame) {
            if (frame.close_requested) closed = true;
            if (new_entries && !frame.focused) {
                host->request_attention();
                app.chat_unseen = true;
            }
            if (frame.focused) app.chat_unseen = false;
            const host_ui::Fonts& fonts = frame.fonts ? *frame.fonts : app.fonts;
            const auto scope = host_ui::recording_scope_text(view.recording);
            central_panel(app, fonts, view, scope ? host_ui::recording_panel_height(fonts, *scope) : 0.0f);
            if (scope) host_ui::recording_panel(fonts, *scope);
        });
        if (shown) return;
    }
    embedded(app, view, closed);
}

}  // namespace telvano::app::call_ui
