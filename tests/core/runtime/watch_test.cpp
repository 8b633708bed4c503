/*
 * Checks a watch channel: one current value that a sender replaces or edits in place, and
 * receivers that read it and wait for it to change. Each test makes a pair with make_watch, drives
 * the receiver's coroutines to their end through run on a local context, and compares what get,
 * has_changed and changed then report. Each receiver tracks for itself what it has seen, so two
 * copies can answer differently about the same value.
 */
#include "telvano/core/runtime/watch.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <string>
#include <thread>

#include "core/async_support.hpp"

using namespace telvano::core;
using namespace std::chrono_literals;
using asio::awaitable;
using telvano::test::run;

namespace {

TEST(Watch, ChangesCoalesceToTheLatestValue) {
    asio::io_context ctx;
    auto [tx, rx] = make_watch<std::string>("a");
    EXPECT_EQ(rx.get(), "a");
    EXPECT_FALSE(rx.has_changed());
    tx.send("b");
    tx.send("c");
    tx.modify([](std::string& v) { v += "d"; });
    EXPECT_TRUE(rx.has_changed());
    EXPECT_TRUE(run(ctx, rx.changed()));  // three changes, one wake-up
    EXPECT_EQ(rx.get(), "cd");
    EXPECT_FALSE(rx.has_changed());

    // The next wait sleeps until a change from another thread.
    std::thread t([&] {
        std::this_thread::sleep_for(2ms);
        tx.send("e");
    });
    EXPECT_TRUE(run(ctx, rx.changed()));
    EXPECT_EQ(rx.get(), "e");
    t.join();
}

TEST(Watch, ClosedWhenTheSenderGoes) {
    asio::io_context ctx;
    auto [tx, rx] = make_watch<int>(1);
    WatchReceiver<int> copy = rx;
    // Held in a shared optional so that the timer's handler can destroy the sender while run is
    // still waiting on the receiver.
    auto sender = std::make_shared<std::optional<WatchSender<int>>>(std::move(tx));
    (*sender)->send(2);
    EXPECT_TRUE(run(ctx, rx.changed()));
    asio::steady_timer t(ctx, 1ms);
    t.async_wait([sender](std::error_code) { sender->reset(); });
    EXPECT_FALSE(run(ctx, rx.changed()));  // waiting, then closed
    EXPECT_TRUE(rx.is_closed());
    EXPECT_EQ(rx.get(), 2);
    EXPECT_TRUE(run(ctx, copy.changed()));  // this copy had not seen 2 yet
    EXPECT_FALSE(run(ctx, copy.changed()));
}

TEST(Watch, WaitForTestsAtOnceAndAfterEveryChange) {
    asio::io_context ctx;
    auto [tx, rx] = make_watch<std::uint64_t>(5);
    // A subscriber taken now counts the current value as seen.
    WatchReceiver<std::uint64_t> sub = tx.subscribe();
    EXPECT_FALSE(sub.has_changed());
    // 5 already meets the condition, so this ends without a send, although has_changed was false.
    EXPECT_EQ(run(ctx, sub.wait_for([](std::uint64_t v) { return v >= 5; })), 5u);

    std::thread t([&] {
        for (std::uint64_t v = 6; v <= 9; ++v) {
            std::this_thread::sleep_for(1ms);
            tx.modify([&](std::uint64_t& x) { x = v; });
        }
    });
    // Changes coalesce, so the wait may skip 8 and return 9; value_or(0) makes a close fail the
    // check.
    EXPECT_GT(run(ctx, sub.wait_for([](std::uint64_t v) { return v > 7; })).value_or(0), 7u);
    t.join();
    { auto gone = std::move(tx); }
    EXPECT_EQ(run(ctx, sub.wait_for([](std::uint64_t v) { return v > 100; })), std::nullopt);
    EXPECT_EQ(run(ctx, sub.wait_for([](std::uint64_t v) { return v == 9; })), 9u);
}

}  // namespace
