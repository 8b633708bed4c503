// The red strip that tells the customer the technician records the session.

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <cfloat>

#include "ui/call_window.hpp"

namespace telvano::app::host_ui {

// An empty scope gives no text; a mode other than Full gets the call's audio and video wording.
std::optional<std::string_view> recording_scope_text(const call::RecordingScope& scope) {
    if (!scope) return std::nullopt;
    return *scope == core::RecordingMode::Full ? "sessão completa" : "áudio e vídeo da chamada";
}

std::string recording_label(std::string_view scope) {
    return fmt::format("GRAVANDO — o suporte está gravando esta sessão ({})", scope);
}

void recording_banner(const Fonts& fonts, std::string_view scope) {
    // Without a strong font the current one is used; the pop below repeats this test to keep the
    // font stack balanced.
    if (fonts.strong) ImGui::PushFont(fonts.strong);
    ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(255, 255, 255, 255));
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(recording_label(scope).c_str());
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    if (fonts.strong) ImGui::PopFont();
}

namespace {
// Used both to measure the strip and to pad its window; the two must agree or the text will not
// fit.
constexpr float kPadding = 8;
}

float recording_panel_height(const Fonts& fonts, std::string_view scope) {
    // The label wraps at the strip's inner width, as the strip draws it.
    const std::string label = recording_label(scope);
    // ImGui takes a wrap width of zero or less as no wrapping, so a display 16 units wide or
    // narrower is held at 1.
    const float wrap = std::max(ImGui::GetIO().DisplaySize.x - 2 * kPadding, 1.0f);
    // The strong font is not pushed here, so it is measured directly at its own size.
    const float text =
        fonts.strong ? fonts.strong->CalcTextSizeA(fonts.strong->FontSize, FLT_MAX, wrap, label.c_str()).y
                     : ImGui::CalcTextSize(label.c_str(), nullptr, false, wrap).y;
    return text + 2 * kPadding;
}

// Returns the strip's height, which begin_central_panel can take as its top. Text 40 high gives
// 56.
float recording_panel(const Fonts& fonts, std::string_view scope) {
    const float height = recording_panel_height(fonts, scope);
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(ImGui::GetIO().DisplaySize.x, height));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(kPadding, kPadding));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, IM_COL32(210, 70, 70, 255));
    constexpr ImGuiWindowFlags flags =
        ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
        ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoNav;
    // End must follow Begin whatever Begin returns.
    ImGui::Begin("##gravando", nullptr, flags);
    recording_banner(fonts, scope);
    ImGui::End();
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(3);
    return height;
}

// Leaves the window open: the caller must call ImGui::End.
void begin_central_panel(const char* id, float top, bool scrollbar) {
    const ImGuiIO& io = ImGui::GetIO();
    ImGui::SetNextWindowPos(ImVec2(0, top));
    // A display 600 high with a top of 56 leaves 544; a strip taller than the display leaves zero,
    // not a negative size.
    ImGui::SetNextWindowSize(ImVec2(io.DisplaySize.x, std::max(io.DisplaySize.y - top, 0.0f)));
    ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                             ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;
    // NoDecoration includes NoScrollbar, so clearing that bit brings just the scrollbar back.
    if (scrollbar) flags &= ~ImGuiWindowFlags_NoScrollbar;
    ImGui::Begin(id, nullptr, flags);
}

}  // namespace telvano::app::host_ui
