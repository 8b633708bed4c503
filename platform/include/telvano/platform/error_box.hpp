#pragma once
// A modal error message for a person who may not be at a terminal.

#include <string_view>

namespace telvano::platform {

// With a display (DISPLAY or WAYLAND_DISPLAY set), shows a dialog with the caption and the text
// through zenity or else xmessage, spawned with an argument vector (no shell), and returns when
// it has been dismissed. Without a display, or when no dialog could be shown, writes the caption
// and the text to standard error.
void error_box(std::string_view caption, std::string_view text);

// For a program that has its own window: from now on standard output and standard error go to
// /dev/null, so that nothing it prints (the session password among it) ends up in whatever a
// desktop launcher connected them to. Only the error box's text for a missing dialog still goes
// to the standard error the program started with. Without /dev/null both stay as they are.
void leave_terminal();

}  // namespace telvano::platform
