/*
 * Reads a folder entry by entry through a DIR stream that DirWalk owns and closes. Callers open a
 * walk by path or relative to an open folder, then call next_dir_entry until it returns nothing.
 * They must then look at error(), since the end of the folder and a failed read both end the loop.
 */
#include "telvano/core/files/dir_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace telvano::core::files {
namespace {

// Takes over fd: the stream owns it on success, and it is closed on failure.
std::expected<DIR*, int> open_fd(int fd) {
    // errno still belongs to the open call made in the argument, so nothing may run in between.
    if (fd < 0) return std::unexpected(errno);
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        // close may overwrite errno.
        const int err = errno;
        ::close(fd);
        return std::unexpected(err);
    }
    return dir;
}

DirEntry::Kind kind_of(unsigned char type) {
    switch (type) {
        case DT_DIR: return DirEntry::Kind::Folder;
        case DT_REG: return DirEntry::Kind::File;
        case DT_LNK: return DirEntry::Kind::Link;
        // Some file systems report no type; only a stat can settle it then.
        case DT_UNKNOWN: return DirEntry::Kind::Unknown;
        default: return DirEntry::Kind::Other;
    }
}

}  // namespace

std::expected<DirWalk, int> DirWalk::open(const std::filesystem::path& dir) {
    auto d = open_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!d) return std::unexpected(d.error());
    return DirWalk(*d);
}

std::expected<DirWalk, int> DirWalk::open_at(int dir_fd, const std::string& name) {
    // Unlike open(), this refuses a name that is a link.
    auto d = open_fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!d) return std::unexpected(d.error());
    return DirWalk(*d);
}

DirWalk::DirWalk(DirWalk&& other) noexcept
    : dir_(std::exchange(other.dir_, nullptr)), error_(std::exchange(other.error_, 0)) {}

DirWalk& DirWalk::operator=(DirWalk&& other) noexcept {
    if (this != &other) {
        close();
        dir_ = std::exchange(other.dir_, nullptr);
        error_ = std::exchange(other.error_, 0);
    }
    return *this;
}

DirWalk::~DirWalk() {
    close();
}

int DirWalk::fd() const {
    return dir_ ? ::dirfd(static_cast<DIR*>(dir_)) : -1;
}

void DirWalk::close() {
    if (dir_) ::closedir(static_cast<DIR*>(std::exchange(dir_, nullptr)));
}

std::optional<DirEntry> next_dir_entry(DirWalk& walk) {
    while (walk.dir_) {
        // readdir returns null at the end and on failure alike, and leaves errno untouched at the
        // end.
        errno = 0;
        const dirent* e = ::readdir(static_cast<DIR*>(walk.dir_));
        if (!e) {
            walk.error_ = errno;
            // From here fd() is -1, while error_ stays readable.
            walk.close();
            return std::nullopt;
        }
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        return DirEntry{e->d_name, kind_of(e->d_type)};
    }
    return std::nullopt;
}

}  // namespace telvano::core::files
