#include "telvano/core/files/paths.hpp"

namespace telvano::core::files {
namespace fs = std::filesystem;

PathParts split_path(std::string_view) {
    return {};
}
std::string path_text(const fs::path& path) {
    return path.native();
}
bool path_exists(const fs::path&) {
    return false;
}
bool is_folder(const fs::path&) {
    return false;
}
std::optional<fs::path> home_dir() {
    return std::nullopt;
}
std::optional<fs::path> user_dir(std::string_view, std::string_view) {
    return std::nullopt;
}

}  // namespace telvano::core::files
