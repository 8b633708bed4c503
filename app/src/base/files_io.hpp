#pragma once
// Whole-file reads and crash-safe whole-file writes.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "telvano/core/error.hpp"

namespace telvano::app::files_io {

std::expected<std::string, core::IoError> read_file(const std::filesystem::path& path);

// Writes the content to a temporary file beside the target, syncs it, renames it over the
// target and syncs the folder: a crash leaves the old file or the new one, never a torn one.
// The mode is the new file's, before the umask.
std::expected<void, core::IoError> write_file_atomic(const std::filesystem::path& path,
                                                     std::string_view content, mode_t mode);

// Creates the folder and its missing parents with the given mode (before the umask); an
// existing folder is fine.
std::expected<void, core::IoError> create_dirs(const std::filesystem::path& dir, mode_t mode);

}  // namespace telvano::app::files_io
