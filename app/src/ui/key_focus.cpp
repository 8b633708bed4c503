#include "ui/key_focus.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <utility>

namespace telvano::app::ui {
namespace {

bool pressed(ImGuiKey key) {
    const int index = ImGui::GetIO().KeyMap[key];
    return index >= 0 && ImGui::IsKeyPressed(index, false);
}

}  // namespace

void KeyFocus::reset() {
    focused_.reset();
    focused_at_ = 0;
    keyboard_ = false;
    arrived_ = false;
    press_ = false;
}

void KeyFocus::begin_frame(bool keys) {
    order_ = std::move(drawn_);
    drawn_.clear();
    arrived_ = false;
    // A click anywhere (a control, the header, the window's title) puts the ring away; Tab goes on
    // from a clicked control.
    if (ImGui::IsMouseClicked(ImGuiMouseButton_Left) || ImGui::IsMouseClicked(ImGuiMouseButton_Right))
        keyboard_ = false;
    // Space and Enter belong to a text field that is being edited.
    press_ = keys && ImGui::GetActiveID() == 0 &&
             (pressed(ImGuiKey_Enter) || pressed(ImGuiKey_KeyPadEnter) || pressed(ImGuiKey_Space));
    if (!keys || !pressed(ImGuiKey_Tab) || order_.empty()) return;
    const auto n = static_cast<std::ptrdiff_t>(order_.size());
    const auto at = focused_ ? std::find(order_.begin(), order_.end(), *focused_) : order_.end();
    const bool shift = ImGui::GetIO().KeyShift;
    std::ptrdiff_t i = 0;
    if (at != order_.end()) {
        i = ((at - order_.begin()) + (shift ? n - 1 : 1)) % n;
    } else if (focused_) {
        // Gone: what took its place is next, what was before it is back.
        const auto place = std::min(static_cast<std::ptrdiff_t>(focused_at_), n);
        i = shift ? (place + n - 1) % n : place % n;
    } else {
        i = shift ? n - 1 : 0;
    }
    focused_ = order_[static_cast<std::size_t>(i)];
    keyboard_ = true;
    arrived_ = true;
    press_ = false;
    // A field being edited lets go of the keyboard; the next control takes it.
    ImGui::ClearActiveID();
}

bool KeyFocus::control(const std::string& id, bool text_field) {
    if (ImGui::GetItemFlags() & ImGuiItemFlags_Disabled) return false;
    drawn_.push_back(id);
    // A click moves the focus as Tab does.
    if (ImGui::IsItemActivated()) {
        focused_ = id;
        keyboard_ = false;
    }
    if (focused_ != id) return false;
    focused_at_ = drawn_.size() - 1;
    if (!keyboard_) return false;
    const float rounding = ImGui::GetStyle().FrameRounding + 2;
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    ImGui::GetWindowDrawList()->AddRect(ImVec2(a.x - 3, a.y - 3), ImVec2(b.x + 3, b.y + 3),
                                        ImGui::GetColorU32(ImGuiCol_NavHighlight), rounding, 0, 2.0f);
    if (std::exchange(arrived_, false)) {
        // Into view, as the key's release brings another frame.
        ImGui::ScrollToItem(ImGuiScrollFlags_KeepVisibleEdgeY);
        if (text_field) ImGui::SetKeyboardFocusHere(-1);
    }
    return !text_field && std::exchange(press_, false);
}

}  // namespace telvano::app::ui
