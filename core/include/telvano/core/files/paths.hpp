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

// "Exists" does not follow a final link (a dangling link is something); "is a folder" does
// (a linked Downloads folder counts). A path holding a NUL names nothing.
bool path_exists(const std::filesystem::path& path);
bool is_folder(const std::filesystem::path& path);

// $HOME when set and absolute, else the password database's entry.
std::optional<std::filesystem::path> home_dir();
// An XDG user folder (key such as "XDG_DOWNLOAD_DIR") from user-dirs.dirs, else home/fallback.
std::optional<std::filesystem::path> user_dir(std::string_view key, std::string_view fallback);

}  // namespace telvano::core::files
