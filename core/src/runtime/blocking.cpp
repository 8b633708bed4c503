#include "telvano/core/runtime/blocking.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace telvano::core::detail {
namespace {

class BlockingPool {
public:
    void submit(std::move_only_function<void()> job) {
        std::lock_guard lk(mu_);
        jobs_.push_back(std::move(job));
        // More queued jobs than idle threads to take them: add a thread while under the cap.
        if (jobs_.size() > idle_ && threads_ < kMaxThreads) {
            ++threads_;
            std::thread([this] { work(); }).detach();
        } else {
            ready_.notify_one();
        }
    }

private:
    static constexpr std::size_t kMaxThreads = 64;
    static constexpr std::chrono::seconds kIdleLimit{10};

    void work() {
        std::unique_lock lk(mu_);
        for (;;) {
            while (jobs_.empty()) {
                ++idle_;
                const bool woken = ready_.wait_for(lk, kIdleLimit, [&] { return !jobs_.empty(); });
                --idle_;
                if (!woken) {
                    --threads_;
                    return;
                }
            }
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lk.unlock();
            job();  // jobs catch their own exceptions
            job = nullptr;
            lk.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable ready_;
    std::deque<std::move_only_function<void()>> jobs_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
};

}  // namespace

void run_blocking(std::move_only_function<void()> job) {
    // Never destroyed: detached workers may still be finishing a job when the process exits.
    static BlockingPool* const pool = new BlockingPool;
    pool->submit(std::move(job));
}

}  // namespace telvano::core::detail

namespace telvano::core {

void spawn_blocking_detached(std::move_only_function<void()> fn) {
    detail::run_blocking([fn = std::move(fn)]() mutable {
        try {
            fn();
        } catch (...) {
            // Nothing waits for this job; an exception must not leave the pool's thread.
        }
    });
}

}  // namespace telvano::core
