#pragma once
// The program's start-up: logging, command line, renderer choice, server key, then one mode;
// and the reports of start-up failures and fatal internal errors.

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "base/cli.hpp"
#include "base/error.hpp"
#include "host/server_key.hpp"

namespace telvano::platform::instance {
class Lock;
}

namespace telvano::app::startup {

inline constexpr std::string_view startup_failure_title = "Telvano — não foi possível iniciar";
inline constexpr std::string_view internal_error_title = "Telvano — erro interno";

// Logs the error (target "telvano") and shows it: in window mode in an error box that also names
// the log file, else on standard error as "Error: <chain>".
void report_startup_error(const Error& error, const std::optional<std::filesystem::path>& log_path,
                          bool window_mode);

// Window mode's handler of fatal internal errors: logs "pânico: <description>" and shows an
// error box. install_fatal_error_hook makes it the std::terminate handler with its own copy of
// the log path; the process aborts after the box is dismissed.
void install_fatal_error_hook(std::optional<std::filesystem::path> log_path);
void fatal_error_hook(std::string_view description);

// The three lines of `id`, each value starting at the 23rd character of its line.
std::string id_line(std::string_view label, std::string_view value);

// Steps after the parse: renderer choice, server key, dispatch. `cli.server_key` is filled with
// the built-in key text when it was not given. `instance`: the window's single-instance lock,
// when it holds one.
Status start(cli::Cli& cli, platform::instance::Lock* instance = nullptr);

// Takes the user's language for messages (the system's error texts) and the user's character
// type from the environment; every other part of the locale, numbers first, stays "C", which
// the files, the logs and the peers rely on.
void use_environment_locale();

// The process entry: returns the exit status.
int run(std::span<char* const> argv);

}  // namespace telvano::app::startup
