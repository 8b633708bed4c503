#pragma once
// The wrong-password counts and the end of the current wait, kept in the machine folder so that
// neither a restart of the service nor a reboot starts them over.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "host/attempts.hpp"

namespace telvano::app::service {

struct SavedAttempts {
    host::AttemptCounts counts;
    // No agent starts before this.
    std::chrono::system_clock::time_point not_before{};

    bool operator==(const SavedAttempts&) const = default;
};

// `<machine folder>/state/attempts`: root's alone, in a folder of its own (0700, file 0600).
std::filesystem::path attempts_path(const std::filesystem::path& machine_dir);

// The written form: "wrong_passwords = N", "without_proof = N" and "not_before = N" (milliseconds
// since 1970) lines.
std::string attempts_text(const SavedAttempts& saved);
std::optional<SavedAttempts> parse_attempts(std::string_view text);

// None when the file does not exist. A folder that is not a folder of this account closed to
// everyone else, or a file that does not read, is an error naming it.
Result<std::optional<SavedAttempts>> load_attempts(const std::filesystem::path& file);
// Creates the folder when missing; the file is replaced whole (temporary file, sync, rename).
Status save_attempts(const std::filesystem::path& file, const SavedAttempts& saved);

}  // namespace telvano::app::service
