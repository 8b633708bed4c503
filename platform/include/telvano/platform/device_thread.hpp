#pragma once
// The thread that keeps one open device, with the way to ask it to stop.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "telvano/core/error.hpp"

namespace telvano::platform {

// Releasing (or destroying) asks the thread to stop and waits for it, so nothing of the device
// runs afterwards; an empty one releases nothing.
class DeviceThread {
public:
    DeviceThread() = default;
    DeviceThread(std::move_only_function<void()> request_stop, std::thread thread);
    DeviceThread(DeviceThread&&) noexcept = default;
    DeviceThread& operator=(DeviceThread&& other) noexcept;
    ~DeviceThread();

    void release();

private:
    std::move_only_function<void()> request_stop_;
    std::thread thread_;
};

// The device thread's one answer to its opener: whether the device is open.
class DeviceReply {
public:
    virtual void send(core::Status status) = 0;

protected:
    ~DeviceReply() = default;
};

// Runs `body` on a new thread and waits up to `wait` for its answer. A device that opened comes
// back as a handle that calls `request_stop` and joins; a failed one is joined and its error
// returned. A thread that gives no answer in time (or ends without one) is asked to stop and
// left behind: it fails with `no_answer`. Nothing `body` throws escapes the thread.
core::Result<DeviceThread> start_device_thread(std::move_only_function<void(DeviceReply&)> body,
                                               std::function<void()> request_stop,
                                               std::chrono::milliseconds wait, std::string no_answer);

}  // namespace telvano::platform
