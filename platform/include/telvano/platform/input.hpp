#pragma once
// The input injector of this computer: synthetic mouse and keyboard input through the X server's
// XTest extension, or on GNOME's Wayland session through the compositor's remote-desktop session.

#include <memory>
#include <optional>
#include <string>

#include "telvano/core/input/input.hpp"
#include "telvano/platform/remote_desktop.hpp"

namespace telvano::platform {

// Opens the injector on `display`, or on $DISPLAY when absent. Fails with CoreError::Input when
// there is no X server to reach or it lacks the XTEST or XKEYBOARD extension.
core::Result<std::unique_ptr<core::InputInjector>> new_input_injector(
    const std::optional<std::string>& display = std::nullopt);

// Opens the injector on the remote-desktop session of `share` (the capture's, while it holds
// it). Fails with CoreError::Input and the session's one line when there is none to be had.
// Characters are typed by key in the layout the person has selected, with the level's modifiers
// or a dead key: one that layout cannot type is an error that names it, never a character lost
// or typed wrong.
core::Result<std::unique_ptr<core::InputInjector>> new_wayland_input_injector(
    const std::shared_ptr<remote_desktop::SessionShare>& share);

}  // namespace telvano::platform
