#include "telvano/core/files/names.hpp"

namespace telvano::core::files {
namespace fs = std::filesystem;

std::string sanitize_name(std::string_view name) {
    return std::string(name);
}
std::string fit_name(std::string_view name, std::size_t max_bytes) {
    return std::string(name.substr(0, max_bytes));
}
fs::path unique_path(const fs::path& dir, std::string_view name) {
    return dir / name;
}
fs::path unique_path(const fs::path& dir, std::string_view name, const NameRule&) {
    return dir / name;
}
fs::path part_path(const fs::path& final_path) {
    fs::path p = final_path;
    p += std::string(kPartSuffix);
    return p;
}
fs::path default_receive_dir() {
    return fs::path(".") / "Velmora";
}
Status check_op_path(const fs::path&, std::string_view) {
    return {};
}

}  // namespace telvano::core::files
