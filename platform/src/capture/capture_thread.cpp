#include "capture/capture_thread.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <future>
#include <system_error>

#include "telvano/core/log.hpp"

namespace telvano::platform::capture::detail {

// What the run ended with, written by the thread before it ends and read after the join.
struct JoinedCapture::Ended {
    std::mutex mutex;
    std::optional<std::string> error;
};

namespace {

void capture_thread(CaptureOpen open, core::screen::SlotRef slot, std::shared_ptr<JoinedCapture::Ended> ended,
                    std::promise<std::expected<void, std::string>> started);

}  // namespace

JoinedCapture::JoinedCapture(std::shared_ptr<ThreadControl> control, std::shared_ptr<Ended> ended,
                             std::thread thread, const char* target)
    : control_(std::move(control)), ended_(std::move(ended)), thread_(std::move(thread)), target_(target) {}

JoinedCapture::~JoinedCapture() {
    if (thread_.joinable()) thread_.detach();
}

void JoinedCapture::stop() {
    control_->halt.store(true, std::memory_order_release);
    std::optional<std::string> failure;
    if (!control_->wake())
        failure = fmt::format("eventfd: {}", std::strerror(errno));  // the thread still sees halt
    thread_.join();
    {
        std::lock_guard lock(ended_->mutex);
        if (!failure) failure = ended_->error;
    }
    if (failure) core::log::get(target_)->warn("erro ao parar a captura: {}", *failure);
}

std::expected<std::unique_ptr<JoinedCapture>, std::string> start_joined_capture(
    std::shared_ptr<ThreadControl> control, core::screen::SlotRef slot, CaptureOpen open, const char* what,
    const char* target) {
    auto ended = std::make_shared<JoinedCapture::Ended>();
    std::promise<std::expected<void, std::string>> started;
    auto report = started.get_future();
    std::thread thread;
    try {
        thread = std::thread(capture_thread, std::move(open), std::move(slot), ended, std::move(started));
    } catch (const std::system_error& e) {
        return std::unexpected(fmt::format("thread de captura {}: {}", what, e.code().message()));
    }
    if (auto r = report.get(); !r) {
        thread.join();
        return std::unexpected(std::move(r.error()));
    }
    return std::unique_ptr<JoinedCapture>(
        new JoinedCapture(std::move(control), std::move(ended), std::move(thread), target));
}

namespace {

void capture_thread(CaptureOpen open, core::screen::SlotRef slot, std::shared_ptr<JoinedCapture::Ended> ended,
                    std::promise<std::expected<void, std::string>> started) {
    block_sigpipe();
    std::expected<CaptureRun, std::string> run = std::unexpected(std::string());
    try {
        run = open();
    } catch (const std::exception& e) {
        run = std::unexpected(std::string(e.what()));
    }
    open = nullptr;
    if (!run) {
        started.set_value(std::unexpected(std::move(run.error())));
        return;
    }
    started.set_value({});
    std::optional<std::string> error;
    try {
        error = (*run)();
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (error) core::screen::close_slot(*slot);
    // What the run holds (the display, the stream) is released before stop() hears how it ended.
    *run = nullptr;
    std::lock_guard lock(ended->mutex);
    ended->error = std::move(error);
}

}  // namespace

void block_sigpipe() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace telvano::platform::capture::detail
