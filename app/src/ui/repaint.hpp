#pragma once
// Repaint requests of the window. Any thread may ask for an immediate repaint: a flag and a wake
// of the event loop, which does nothing once the loop has gone. The GUI thread also asks for
// repaints after a delay; the loop sleeps until the earliest of them.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

namespace telvano::app::ui {

using Clock = std::chrono::steady_clock;

class Repainter {
public:
    // The event loop's wake (glfwPostEmptyEvent); cleared before the loop's library goes.
    void set_waker(std::function<void()> waker) {
        std::lock_guard lock(mutex_);
        waker_ = std::move(waker);
    }
    void shut_down() { set_waker(nullptr); }

    // Any thread.
    void request() {
        std::lock_guard lock(mutex_);
        requested_ = true;
        ++requests_;
        if (waker_) waker_();
    }
    // GUI thread: a repaint at `at` at the latest; requests merge into the earliest.
    void request_at(Clock::time_point at) {
        std::lock_guard lock(mutex_);
        if (!deadline_ || at < *deadline_) deadline_ = at;
    }

    // The loop, before a frame: whether a repaint is due at `now`; clears what it answers.
    bool due(Clock::time_point now) {
        std::lock_guard lock(mutex_);
        bool due = requested_;
        requested_ = false;
        if (deadline_ && *deadline_ <= now) {
            deadline_.reset();
            due = true;
        }
        return due;
    }
    std::optional<Clock::time_point> deadline() const {
        std::lock_guard lock(mutex_);
        return deadline_;
    }
    // For tests: immediate requests so far.
    std::uint64_t requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    mutable std::mutex mutex_;
    std::function<void()> waker_;
    bool requested_ = false;
    std::uint64_t requests_ = 0;
    std::optional<Clock::time_point> deadline_;
};

}  // namespace telvano::app::ui
