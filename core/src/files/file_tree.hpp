#pragma once
// Copies and removals that walk relative to open folders and never follow a link inside a tree.

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <string>

#include "telvano/core/error.hpp"

namespace telvano::core::files::detail {

// Copies the regular file src_name (of the folder src_dir, or AT_FDCWD) to the new file dst_name;
// a final link is followed only when follow is set. The destination is created, never replaced,
// and removed again when the copy fails. Error: the system's text.
std::expected<void, std::string> copy_file(int src_dir, const std::string& src_name, bool follow, int dst_dir,
                                           const std::string& dst_name);

// One entry that is not a folder, as lstat saw it: a file by contents, a link as a link.
std::expected<void, std::string> copy_entry(int src_dir, const std::string& src_name, const struct stat& st,
                                            int dst_dir, const std::string& dst_name);

// copy_tree; skipped tells whether the folder being written turned up inside the source and was
// left out.
Status copy_tree_into(const std::filesystem::path& src, const std::filesystem::path& dst, bool& skipped);

// Removes the folder path (not a link) with everything inside; links inside are removed, not
// followed. Returns 0 or the errno of the first failure.
int remove_tree(const std::filesystem::path& path);

}  // namespace telvano::core::files::detail
