/*
 * Runs a device's work on its own thread and lets the opener wait a limited time for the first
 * report. The body answers through a box that both sides share. Success yields a DeviceThread that
 * stops and joins on release, a reported failure joins the thread at once, and silence asks it to
 * stop and detaches it.
 */
#include "telvano/platform/device_thread.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

namespace telvano::platform {

DeviceThread::DeviceThread(std::move_only_function<void()> request_stop, std::thread thread)
    : request_stop_(std::move(request_stop)), thread_(std::move(thread)) {}

DeviceThread& DeviceThread::operator=(DeviceThread&& other) noexcept {
    if (this != &other) {
        // The old thread must be joined first, because assigning to a joinable std::thread
        // terminates the program.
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

namespace {

// Shared by the opener and the thread, since the thread may outlive an opener that gave up.
class ReplyBox final : public DeviceReply {
public:
    void send(core::Status status) override {
        {
            std::lock_guard lock(mutex_);
            // The first status wins; a later send cannot replace it.
            if (!value_) value_ = std::move(status);
        }
        ready_.notify_all();
    }
    // Wakes an opener whose thread ended without a reply, so it need not wait out the full time.
    void close() {
        {
            std::lock_guard lock(mutex_);
            gone_ = true;
        }
        ready_.notify_all();
    }
    std::optional<core::Status> wait(std::chrono::milliseconds wait) {
        std::unique_lock lock(mutex_);
        // The predicate also covers a reply sent before the wait began, and spurious wake-ups.
        ready_.wait_for(lock, wait, [&] { return value_.has_value() || gone_; });
        return std::move(value_);
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::optional<core::Status> value_;
    bool gone_ = false;
};

}  // namespace

core::Result<DeviceThread> start_device_thread(std::move_only_function<void(DeviceReply&)> body,
                                               std::function<void()> request_stop,
                                               std::chrono::milliseconds wait, std::string no_answer) {
    auto reply = std::make_shared<ReplyBox>();
    std::thread thread;
    try {
        thread = std::thread([reply, body = std::move(body)]() mutable {
            try {
                body(*reply);
            } catch (...) {
                // Nothing escapes the thread; an opener still waiting sees it gone.
            }
            // Destroys what the body captured on this thread, before close() reports the thread
            // gone.
            body = nullptr;
            reply->close();
        });
    } catch (const std::system_error& e) {
        return core::fail(core::CoreError::io_code(e.code()));
    }

    auto answer = reply->wait(wait);
    if (!answer) {
        // Joining here could block the opener past its time limit, so the thread is only asked to
        // stop and then left to finish alone.
        request_stop();
        thread.detach();
        return core::fail(core::CoreError::capture(std::move(no_answer)));
    }
    if (!*answer) {
        // No stop is requested here, so a body that sends a failure must then return by itself.
        thread.join();
        return core::fail(std::move(answer->error()));
    }
    return DeviceThread(std::move(request_stop), std::move(thread));
}

}  // namespace telvano::platform
