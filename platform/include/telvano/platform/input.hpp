#pragma once
// The input injector of this computer: synthetic mouse and keyboard input through the X server's
// XTest extension.

#include <memory>
#include <optional>
#include <string>

#include "telvano/core/input/input.hpp"

namespace telvano::platform {

// Opens the injector on `display`, or on $DISPLAY when absent. Fails with CoreError::Input when
// there is no X server to reach or it lacks the XTEST or XKEYBOARD extension.
core::Result<std::unique_ptr<core::InputInjector>> new_input_injector(
    const std::optional<std::string>& display = std::nullopt);

}  // namespace telvano::platform
