#include "telvano/core/files/dir_walk.hpp"

namespace telvano::core::files {

std::expected<DirWalk, int> DirWalk::open(const std::filesystem::path&) {
    return std::unexpected(38);
}
std::expected<DirWalk, int> DirWalk::open_at(int, const std::string&) {
    return std::unexpected(38);
}
DirWalk::DirWalk(DirWalk&& other) noexcept : dir_(other.dir_), error_(other.error_) {
    other.dir_ = nullptr;
}
DirWalk& DirWalk::operator=(DirWalk&& other) noexcept {
    std::swap(dir_, other.dir_);
    std::swap(error_, other.error_);
    return *this;
}
DirWalk::~DirWalk() {
    close();
}
int DirWalk::fd() const {
    return -1;
}
void DirWalk::close() {}
std::optional<DirEntry> next_dir_entry(DirWalk&) {
    return std::nullopt;
}

}  // namespace telvano::core::files
