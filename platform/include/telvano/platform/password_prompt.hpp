#pragma once
// A password prompt on the terminal device itself, not on standard input or output: the
// prompts reach the person even with both redirected, and a pipe cannot feed a password in.

#include <expected>
#include <string_view>

#include "telvano/core/crypto/secrets.hpp"
#include "telvano/core/error.hpp"

namespace telvano::platform::console {

// Writes the prompt to /dev/tty and reads one line from it with echo off, returning the text
// without its line end. Terminal editing (erase, kill) works as usual; a signal that ends the
// process while it waits (Ctrl-C) restores echo first. No terminal, a read failure or text that
// is not UTF-8 is the console error.
std::expected<core::SecretBytes, core::IoError> read_password(std::string_view prompt);

}  // namespace telvano::platform::console
