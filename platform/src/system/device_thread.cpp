#include "telvano/platform/device_thread.hpp"

#include <utility>

namespace telvano::platform {

DeviceThread::DeviceThread(std::move_only_function<void()> request_stop, std::thread thread)
    : request_stop_(std::move(request_stop)), thread_(std::move(thread)) {}

DeviceThread& DeviceThread::operator=(DeviceThread&& other) noexcept {
    if (this != &other) {
        release();
        request_stop_ = std::move(other.request_stop_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

DeviceThread::~DeviceThread() {
    release();
}

void DeviceThread::release() {
    // What the stop request holds (the device's shared state) goes only after the thread.
    auto stop = std::exchange(request_stop_, nullptr);
    if (stop) stop();
    if (thread_.joinable()) thread_.join();
}

}  // namespace telvano::platform
