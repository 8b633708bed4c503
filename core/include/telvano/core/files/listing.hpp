#pragma once
// Directory listings for the technician's file browser.

#include <optional>
#include <string>

#include "telvano/core/error.hpp"
#include "telvano/core/wire/messages.hpp"

namespace telvano::core::files {

inline constexpr std::size_t kMaxListedEntries = 4096;

// An absent or empty path gives the root view ("/" and the user's Desktop, Documents and
// Downloads); any other path lists that folder, folders first, by name. A missing folder is an
// error.
Result<DirListing> list_dir(const std::optional<std::string>& path);

// Folders before files, then by the names' full Unicode lower-case forms compared as UTF-8.
bool compare_entries(const FileEntry& a, const FileEntry& b);

}  // namespace telvano::core::files
