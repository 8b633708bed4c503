#pragma once
// Logging set-up of the program: the filter from SPDLOG_LEVEL, standard output and the appended
// log file in the user's state folder.

#include <spdlog/common.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "telvano/core/log.hpp"

namespace telvano::app::logging {

// Level info everywhere, the input-simulation layer off.
core::log::Filter default_filter();

// "debug", "telvano_core=trace,info", "telvano_app::host=debug,warn": comma-separated items,
// each a level (the default) or target=level. Levels: trace, debug, info, warn, error,
// critical, off. Nothing when any part is invalid, or the text is blank.
std::optional<core::log::Filter> parse_filter(std::string_view text);

// SPDLOG_LEVEL when set and valid as a whole, else the default filter.
core::log::Filter filter_from_env();

// $XDG_STATE_HOME/telvano.
std::optional<std::filesystem::path> log_folder();

// A sink appending whole lines to an open file descriptor (taken over), in the file layout.
spdlog::sink_ptr file_sink(int fd);
// The standard output sink: colour when it is a terminal, never when NO_COLOR is non-empty.
spdlog::sink_ptr stdout_sink();

struct LogSetup {
    // Set whenever the log folder exists, also when the file failed to open.
    std::optional<std::filesystem::path> log_path;
    bool file_open = false;
};

// Builds the filter and the outputs and installs them process-wide. Failures leave out the
// file (and, without a folder, the path) silently.
LogSetup setup();

}  // namespace telvano::app::logging
