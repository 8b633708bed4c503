/*
 * Checks that spawn_blocking moves a job to another thread and brings its result, exception or
 * move-only value back to the coroutine on the io_context's thread. The later tests cover many
 * jobs that depend on each other and a context destroyed while its job is still running.
 */
#include "telvano/core/blocking.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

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

// The closures here outlive their coroutines, because run() returns only after the context has run
// out of work; a coroutine reaches its captures through the closure object.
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
                // With fewer than 24 threads the last jobs would never start and the others would
                // wait forever, so a pool that does not grow shows up as a hang.
                co_await spawn_blocking([&] {
                    std::unique_lock lk(mu);
                    ++arrived;
                    cv.notify_all();
                    cv.wait(lk, [&] { return arrived == kJobs; });
                });
                // Needs no lock: the coroutines resume on the one thread inside ctx.run().
                ++done;
            },
            asio::detached);
    }
    ctx.run();
    EXPECT_EQ(done, kJobs);
}

TEST(Blocking, ContextGoneBeforeTheJobEnds) {
    struct Gate {
        std::mutex mu;
        std::condition_variable cv;
        bool open = false;
    };
    auto gate = std::make_shared<Gate>();
    {
        asio::io_context ctx;
        asio::co_spawn(
            ctx,
            [gate]() -> awaitable<void> {
                auto job = [gate] {
                    std::unique_lock lk(gate->mu);
                    gate->cv.wait(lk, [&] { return gate->open; });
                };
                co_await spawn_blocking(std::move(job));
            },
            asio::detached);
        // poll() starts the coroutine and returns without waiting for the job, so the context is
        // destroyed while the gate is still closed.
        ctx.poll();
    }
    {
        std::lock_guard lk(gate->mu);
        gate->open = true;
    }
    gate->cv.notify_all();
    // The job ends and finds its context gone: the result is dropped and the job released.
    for (int i = 0; i < 5000 && gate.use_count() > 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The job and the coroutine each held a copy of gate, so a count of 1 shows that all of them
    // were released.
    EXPECT_EQ(gate.use_count(), 1);
}

}  // namespace
