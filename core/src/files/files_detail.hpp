#pragma once
// Helpers shared by the sources of the files module.

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "telvano/core/error.hpp"
#include "telvano/core/log.hpp"

namespace telvano::core::files::detail {

inline constexpr std::string_view kTarget = "telvano_core::files";
inline std::shared_ptr<spdlog::logger> logger() {
    return log::get(kTarget);
}

// The system's message for an errno, as the technician sees it inside a Files text.
inline std::string os_text(int err) {
    return IoError::from_errno(err).display();
}

}  // namespace telvano::core::files::detail

namespace telvano::core::files::detail {

// An owned file descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        reset(o.release());
        return *this;
    }
    ~UniqueFd() { reset(); }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

}  // namespace telvano::core::files::detail
