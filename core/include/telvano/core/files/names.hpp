#pragma once
// File names and paths from the technician made safe to use on this computer.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "telvano/core/error.hpp"

namespace telvano::core::files {

inline constexpr std::size_t kMaxNameBytes = 255;
inline constexpr std::string_view kPartSuffix = ".part";
// A received file's final name leaves room for its ".part" sibling.
inline constexpr std::size_t kMaxReceivedNameBytes = kMaxNameBytes - kPartSuffix.size();
inline constexpr std::size_t kMaxPathBytes = 4096;
// The most of an outside text (a path, a reason) that a reply or a status line repeats: a path
// near the frame limit must not make its answer larger than a frame.
inline constexpr std::size_t kMaxShownBytes = 2 * kMaxPathBytes;

// A name without folders, reserved characters or device names; never empty, valid UTF-8 of at
// most 255 bytes.
std::string sanitize_name(std::string_view name);

// The name cut to max_bytes: the stem is cut on a UTF-8 boundary and the extension kept (the
// whole name is cut when the extension alone does not fit).
std::string fit_name(std::string_view name, std::size_t max_bytes);

// A text for a reply, a status line or a log: at most kMaxShownBytes, a longer one with its
// middle left out (marked "…") on character boundaries, so that the start of a path and the end
// of the sentence around it both stay.
std::string shown_text(std::string_view text);

// How unique_path picks a free name.
struct NameRule {
    // Every candidate, numbered ones included, is cut to this length with fit_name.
    std::size_t max_bytes = kMaxNameBytes;
    // Whether a candidate is taken; empty means path_exists (lstat).
    std::function<bool(const std::filesystem::path&)> taken;
};

// dir/name, or the first free of "name (2)" ... "name (9999)" (number before the extension),
// else a variant numbered with the current time in nanoseconds, unchecked.
std::filesystem::path unique_path(const std::filesystem::path& dir, std::string_view name);
std::filesystem::path unique_path(const std::filesystem::path& dir, std::string_view name,
                                  const NameRule& rule);

// final_path with ".part" appended to its last component.
std::filesystem::path part_path(const std::filesystem::path& final_path);

// Downloads/Velmora under the user's Downloads folder when that is a folder, else home/Velmora.
// Not created here.
std::filesystem::path default_receive_dir();

// Refuses, as CoreError::Files, a path a file operation must not act on: empty, longer than
// 4,096 bytes, not absolute, with a NUL or a "." or ".." component, or the root. op is the verb
// of the message: "copiar", "mover", "renomear" or "apagar".
Status check_op_path(const std::filesystem::path& path, std::string_view op);

}  // namespace telvano::core::files
