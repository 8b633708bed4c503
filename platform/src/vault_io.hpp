#pragma once
// File helpers shared by the vault backends.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string_view>
#include <utility>

#include "telvano/core/error.hpp"

namespace telvano::platform::secrets::detail {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Closes and reports the error of close, which may carry a delayed write error.
    int close_checked() {
        const int fd = std::exchange(fd_, -1);
        return fd >= 0 && ::close(fd) != 0 ? errno : 0;
    }

private:
    int fd_ = -1;
};

// Secrets("<verb> <path>: <I/O error>").
core::CoreError file_error(std::string_view verb, const std::filesystem::path& path, int err);
core::CoreError file_error(std::string_view verb, const std::filesystem::path& path, std::string_view text);

// Creates dir and its missing parents: the parents 0755, dir itself 0700 (the umask can only
// narrow them). An existing folder is no error. Returns the errno of the first failure, or 0.
int make_private_dirs(const std::filesystem::path& dir);

// An exclusive flock on the lock file at path (created 0600, never followed as a symlink),
// released when the Fd closes. dirfd >= 0 makes path relative to that folder.
// Returns the Fd or the errno.
std::pair<Fd, int> lock_exclusive(int dirfd, const std::filesystem::path& path);

}  // namespace telvano::platform::secrets::detail
