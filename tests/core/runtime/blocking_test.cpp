#include "telvano/core/runtime/blocking.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/execution.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "core/async_support.hpp"

using namespace telvano::core;
using asio::awaitable;
using telvano::test::run;

namespace {

TEST(Blocking, RunsOffTheRuntimeAndResumesOnIt) {
    const auto here = std::this_thread::get_id();
    auto task = [&]() -> awaitable<std::pair<std::thread::id, std::thread::id>> {
        auto worker = co_await spawn_blocking([] { return std::this_thread::get_id(); });
        co_return std::pair{worker, std::this_thread::get_id()};
    };
    const auto [worker, resumed] = run(task());
    EXPECT_NE(worker, here);
    EXPECT_EQ(resumed, here);
}

TEST(Blocking, VoidJobsAndExceptions) {
    std::atomic<int> ran{0};
    run([&]() -> awaitable<void> { co_await spawn_blocking([&] { ++ran; }); }());
    EXPECT_EQ(ran, 1);

    auto failing = []() -> awaitable<int> {
        co_return co_await spawn_blocking([]() -> int { throw std::runtime_error("falhou"); });
    };
    EXPECT_THROW(run(failing()), std::runtime_error);

    auto moved = []() -> awaitable<std::unique_ptr<int>> {
        co_return co_await spawn_blocking([] { return std::make_unique<int>(42); });
    };
    EXPECT_EQ(*run(moved()), 42);
}

// Jobs that can only finish once all of them run at the same time: the pool must grow
// instead of queueing them behind each other.
TEST(Blocking, JobsThatWaitForEachOtherAllRun) {
    constexpr int kJobs = 24;
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
    asio::io_context ctx;
    int done = 0;
    for (int i = 0; i < kJobs; ++i) {
        asio::co_spawn(
            ctx,
            [&]() -> awaitable<void> {
                co_await spawn_blocking([&] {
                    std::unique_lock lk(mu);
                    ++arrived;
                    cv.notify_all();
                    cv.wait(lk, [&] { return arrived == kJobs; });
                });
                ++done;
            },
            asio::detached);
    }
    ctx.run();
    EXPECT_EQ(done, kJobs);
}

// A strand executor that counts its live copies, so a test can see whether anything still
// holds a piece of a context after that context is gone.
class CountedExecutor {
public:
    using Inner = asio::strand<asio::io_context::executor_type>;

    CountedExecutor(Inner inner, std::shared_ptr<std::atomic<int>> live)
        : inner_(std::move(inner)), live_(std::move(live)) {
        ++*live_;
    }
    CountedExecutor(const CountedExecutor& o) noexcept : inner_(o.inner_), live_(o.live_) { ++*live_; }
    CountedExecutor(CountedExecutor&& o) noexcept : inner_(std::move(o.inner_)), live_(std::move(o.live_)) {}
    CountedExecutor& operator=(CountedExecutor o) noexcept {
        std::swap(inner_, o.inner_);
        std::swap(live_, o.live_);
        return *this;
    }
    ~CountedExecutor() {
        if (live_) --*live_;
    }

    asio::execution_context& query(asio::execution::context_t) const noexcept {
        return asio::query(inner_, asio::execution::context);
    }
    static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
        return asio::execution::blocking.never;
    }
    CountedExecutor require(asio::execution::blocking_t::never_t) const { return *this; }
    template <class F>
    void execute(F&& f) const {
        asio::require(inner_, asio::execution::blocking.never).execute(std::forward<F>(f));
    }
    bool operator==(const CountedExecutor& o) const noexcept { return inner_ == o.inner_; }

private:
    Inner inner_;
    std::shared_ptr<std::atomic<int>> live_;
};

struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;

    void wait() {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return open; });
    }
    void release() {
        {
            std::lock_guard lk(mu);
            open = true;
        }
        cv.notify_all();
    }
};

// Holds the pool thread in its destructor until the gate opens: a job whose captures are
// still being released after its result went back to the awaiting task.
class HeldOnRelease {
public:
    explicit HeldOnRelease(std::shared_ptr<Gate> g) : gate_(std::move(g)) {}
    HeldOnRelease(HeldOnRelease&&) noexcept = default;
    ~HeldOnRelease() {
        if (gate_) gate_->wait();
    }

private:
    std::shared_ptr<Gate> gate_;
};

// The awaiting task finishes and its context is destroyed while the pool thread is still
// letting go of the job: nothing of that context (its strand, executor, handler) may be left
// for the pool thread to release.
TEST(Blocking, PoolThreadHoldsNothingOfAContextThatEnded) {
    for (int round = 0; round < 8; ++round) {
        auto gate = std::make_shared<Gate>();
        auto live = std::make_shared<std::atomic<int>>(0);
        int result = 0;
        {
            asio::io_context ctx;
            // The counted executor does not track work, so the context is kept running until
            // the task is done.
            auto busy = asio::make_work_guard(ctx);
            {
                const CountedExecutor ex(asio::make_strand(ctx), live);
                asio::co_spawn(
                    ex,
                    [&result, gate]() -> awaitable<void> {
                        auto job = [held = HeldOnRelease(gate)] { return 7; };
                        result = co_await spawn_blocking(std::move(job));
                    },
                    [&busy](const std::exception_ptr&) { busy.reset(); });
            }
            ctx.run();
        }
        EXPECT_EQ(result, 7);
        EXPECT_EQ(*live, 0) << "round " << round;
        gate->release();
    }
}

TEST(Blocking, ContextGoneBeforeTheJobEnds) {
    auto gate = std::make_shared<Gate>();
    {
        asio::io_context ctx;
        asio::co_spawn(
            ctx,
            [gate]() -> awaitable<void> {
                auto job = [gate] { gate->wait(); };
                co_await spawn_blocking(std::move(job));
            },
            asio::detached);
        ctx.poll();
    }
    gate->release();
    // The job ends and finds its context gone: the result is dropped and the job released.
    for (int i = 0; i < 5000 && gate.use_count() > 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(gate.use_count(), 1);
}

}  // namespace
