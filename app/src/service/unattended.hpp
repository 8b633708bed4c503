#pragma once
// `unattended set / off / status` on a vault (the user's, or the machine's for
// `service set-password`).

#include <cstdio>
#include <functional>
#include <string_view>

#include "base/cli.hpp"
#include "base/error.hpp"
#include "telvano/core/crypto/secrets.hpp"

namespace telvano::app {

// Shows a prompt and reads one line without echo.
using PasswordPrompt =
    std::function<std::expected<core::SecretBytes, core::IoError>(std::string_view prompt)>;

// The terminal prompt of the platform.
PasswordPrompt console_prompt();

// Carries out the action on the vault's fixed password; result lines go to `out`. Typed
// texts and derived keys are wiped before it returns.
Status unattended_command(cli::UnattendedAction action, const core::SecretStore& store,
                          const PasswordPrompt& prompt, std::FILE* out);

}  // namespace telvano::app
