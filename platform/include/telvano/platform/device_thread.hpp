#pragma once
// The thread that keeps one open device, with the way to ask it to stop.

#include <functional>
#include <thread>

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

}  // namespace telvano::platform
