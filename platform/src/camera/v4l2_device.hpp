#pragma once
// The few libv4l2 calls the camera makes, behind an interface so that a scripted device can
// stand in for a real one.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace telvano::platform::camera {

class V4l2Device {
public:
    virtual ~V4l2Device() = default;
    // The video device nodes, lowest number first.
    virtual std::vector<std::string> nodes() = 0;
    // As v4l2_open, v4l2_close, v4l2_ioctl and v4l2_read: -1 with errno set on failure.
    virtual int open(const std::string& path) = 0;
    virtual int close(int fd) = 0;
    virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
    virtual ssize_t read(int fd, void* buffer, std::size_t n) = 0;
    // Waits at most timeout_ms for a picture to read: 1 ready, 0 not yet, -1 with errno.
    virtual int wait_readable(int fd, int timeout_ms) = 0;
};

// The device layer of this machine: libv4l2 over /dev/videoN.
std::shared_ptr<V4l2Device> libv4l2_device();

}  // namespace telvano::platform::camera
