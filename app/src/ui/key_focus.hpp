#pragma once
// Keyboard focus over every control of a window: Tab and Shift+Tab go through them in the order
// they are drawn, a ring shows the focused one, Enter and Space press it. The toolkit's own
// keyboard navigation of this version tabs only between text fields.

#include <optional>
#include <string>
#include <vector>

namespace telvano::app::ui {

class KeyFocus {
public:
    // Before the frame's controls: reads Tab, Shift+Tab, Enter and Space when `keys` (the
    // window has the keyboard).
    void begin_frame(bool keys);
    // Right after a control is drawn, under an id of its own: registers it, follows a click on
    // it, rings it when it has the focus, and when the focus came to it scrolls it into view and
    // hands a text field the keyboard. True when Enter or Space pressed it (never a text field).
    bool control(const std::string& id, bool text_field = false);

    const std::optional<std::string>& focused() const { return focused_; }
    // Whether the focused control shows its ring and takes Enter and Space: only once the
    // keyboard moved the focus there. A mouse click leaves no ring behind.
    bool by_keyboard() const { return focused_ && keyboard_; }
    // Nothing focused, as at the start: for a new session, whose buttons end it.
    void reset();

private:
    std::vector<std::string> order_;  // the controls of the last frame, in drawing order
    std::vector<std::string> drawn_;  // this frame's so far
    std::optional<std::string> focused_;
    // Its place in the order: where Tab goes on from when the control has gone (a button that
    // gave way to fields).
    std::size_t focused_at_ = 0;
    bool keyboard_ = false;  // the keyboard brought the focus to `focused_`
    bool arrived_ = false;   // the focus came to `focused_` by the keyboard in this frame
    bool press_ = false;     // Enter or Space in this frame
};

}  // namespace telvano::app::ui
