/*
 * Implements the camera's device interface by passing most calls straight to libv4l2, which can
 * convert pixel formats in software. Two methods do more: one lists the numbered video nodes under
 * /dev in numeric order, the other waits with poll and turns error events into a failed call.
 */
#include "camera/v4l2_device.hpp"

#include <fcntl.h>
#include <libv4l2.h>
#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace telvano::platform::camera {

namespace {

class Libv4l2 final : public V4l2Device {
public:
    std::vector<std::string> nodes() override {
        std::vector<std::pair<long, std::string>> found;
        std::error_code ec;
        // With the error code overload, a /dev that cannot be opened gives an empty list instead
        // of an exception.
        for (const auto& entry : std::filesystem::directory_iterator("/dev", ec)) {
            const std::string name = entry.path().filename().string();
            // A bare "video" must be dropped here, because all_of accepts an empty string of
            // digits.
            if (!name.starts_with("video") || name.size() == 5) continue;
            const std::string digits = name.substr(5);
            if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
                continue;
            // The number goes first in the pair so that video2 sorts before video10.
            found.emplace_back(std::strtol(digits.c_str(), nullptr, 10), entry.path().string());
        }
        std::sort(found.begin(), found.end());
        std::vector<std::string> out;
        for (auto& [n, path] : found) out.push_back(std::move(path));
        return out;
    }
    int open(const std::string& path) override {
        // Non-blocking, so that a read with no picture ready returns EAGAIN instead of holding the
        // camera thread past a stop request.
        return v4l2_open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    }
    int close(int fd) override { return v4l2_close(fd); }
    int ioctl(int fd, unsigned long request, void* arg) override { return v4l2_ioctl(fd, request, arg); }
    ssize_t read(int fd, void* buffer, std::size_t n) override { return v4l2_read(fd, buffer, n); }
    int wait_readable(int fd, int timeout_ms) override {
        pollfd p{fd, POLLIN, 0};
        const int rc = ::poll(&p, 1, timeout_ms);
        // poll returns a positive count for error events too. Reported as ready, they would lead
        // to a pointless read; as EIO they count as a failure. If data is also waiting, it is
        // still read.
        if (rc > 0 && (p.revents & (POLLERR | POLLNVAL)) && !(p.revents & POLLIN)) {
            errno = EIO;
            return -1;
        }
        return rc;
    }
};

}  // namespace

std::shared_ptr<V4l2Device> libv4l2_device() {
    return std::make_shared<Libv4l2>();
}

}  // namespace telvano::platform::camera
