#pragma once
// An owned file descriptor, and the write loop every caller of write(2) needs.

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <utility>

namespace telvano::platform {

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

// Writes all n bytes, resuming after short writes and signals. Returns 0 or the errno.
inline int write_all(int fd, const void* data, std::size_t n) {
    const auto* p = static_cast<const char*>(data);
    for (std::size_t done = 0; done < n;) {
        const ssize_t k = ::write(fd, p + done, n - done);
        if (k < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<std::size_t>(k);
    }
    return 0;
}

}  // namespace telvano::platform
