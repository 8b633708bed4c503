#pragma once
// POSIX path rules shared by every file task: parent and last component, existence and folder
// tests, the user's folders, and paths shown as text.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace telvano::core::files {

// A path split into its parent and its last component. Trailing slashes are ignored; "/" has
// neither; a relative single name has no parent; "." and ".." are no last component.
struct PathParts {
    std::optional<std::string> parent;
    std::optional<std::string> name;
};
PathParts split_path(std::string_view path);
inline std::optional<std::string> parent_of(std::string_view path) {
    return split_path(path).parent;
}
inline std::optional<std::string> last_component(std::string_view path) {
    return split_path(path).name;
}

// The path without trailing slashes ("/" stays): "link/" would name the link's target.
std::filesystem::path without_trailing_slash(const std::filesystem::path& path);

// The path as UTF-8 text, invalid sequences replaced: for messages, status lines and logs.
std::string path_text(const std::filesystem::path& path);

// "Exists" does not follow a final link (a dangling link is something); "is a folder" does; "is a
// plain folder" does not: where files are put or a tree is taken whole, a link to a folder is a
// link. A path holding a NUL names nothing.
bool path_exists(const std::filesystem::path& path);
bool is_folder(const std::filesystem::path& path);
bool is_plain_folder(const std::filesystem::path& path);

// Renames without ever replacing: 0, EEXIST when something is at to, else the errno. Where the
// file system has no RENAME_NOREPLACE, a file is hard-linked to its new name and its old name
// removed, and a folder is renamed once nothing is found at to.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// The call behind rename_no_replace: renameat2 with RENAME_NOREPLACE, returning -1 with errno on
// failure. Tests put in one that fails as a file system without the flag does; nullptr puts back
// the system's.
using RenameNoReplaceCall = int (*)(const char* from, const char* to);
void set_rename_no_replace_call(RenameNoReplaceCall call);

// $HOME when set and absolute, else the password database's entry.
std::optional<std::filesystem::path> home_dir();
// An XDG user folder (key such as "XDG_DOWNLOAD_DIR") from user-dirs.dirs, else home/fallback.
std::optional<std::filesystem::path> user_dir(std::string_view key, std::string_view fallback);

}  // namespace telvano::core::files
