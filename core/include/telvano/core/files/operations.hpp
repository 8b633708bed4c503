#pragma once
// The technician's file operations: make a folder, rename, delete, copy, move. Errors are
// CoreError::Files with the text the technician sees. Call them qualified (files::copy):
// std::filesystem has functions of the same names that argument lookup would also find.

#include <filesystem>
#include <string_view>

#include "telvano/core/error.hpp"
#include "telvano/core/wire/messages.hpp"

namespace telvano::core::files {

Result<std::filesystem::path> make_dir(const std::filesystem::path& parent, std::string_view name);
Result<std::filesystem::path> rename(const std::filesystem::path& path, std::string_view new_name);
// The operation "delete" (a keyword in C++).
Status delete_entry(const std::filesystem::path& path, DeleteMode mode);
Result<std::filesystem::path> copy(const std::filesystem::path& from, const std::filesystem::path& to_dir);
Result<std::filesystem::path> move_into(const std::filesystem::path& from,
                                        const std::filesystem::path& to_dir);
// Copies the folder src to the new folder dst (its missing parents created). Links inside are
// copied as links, never followed; the first error ends the copy and what was copied stays.
Status copy_tree(const std::filesystem::path& src, const std::filesystem::path& dst);

// Sends one path to the user's trash.
using RecycleHandler = Status (*)(const std::filesystem::path& path);
// Stores the handler once; later calls leave the first one in place.
void set_recycle_handler(RecycleHandler handler);

}  // namespace telvano::core::files
