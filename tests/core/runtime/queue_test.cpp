#include "telvano/core/runtime/queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/async_support.hpp"

using namespace telvano::core;
using namespace std::chrono_literals;
using asio::awaitable;
using telvano::test::run;

namespace {

awaitable<std::vector<int>> drain(Receiver<int>& rx) {
    std::vector<int> got;
    while (auto v = co_await rx.recv()) got.push_back(*v);
    co_return got;
}

TEST(Queue, ClosesWhenTheLastSenderGoesAndDrainsFirst) {
    auto [tx, rx] = make_queue<int>(4);
    {
        Sender<int> other = tx;
        EXPECT_EQ(other.try_send(1), TrySend::Sent);
        EXPECT_EQ(tx.try_send(2), TrySend::Sent);
        Sender<int> moved = std::move(tx);  // a moved-from sender counts for nothing
        EXPECT_EQ(moved.try_send(3), TrySend::Sent);
    }
    EXPECT_EQ(run(drain(rx)), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(Queue, WaitingReceiveEndsWhenTheLastSenderGoes) {
    asio::io_context ctx;
    auto [tx, rx] = make_queue<int>(1);
    auto txs = std::make_shared<std::optional<Sender<int>>>(std::move(tx));
    asio::steady_timer t(ctx, 1ms);
    t.async_wait([txs](std::error_code) { txs->reset(); });
    EXPECT_EQ(run(ctx, rx.recv()), std::nullopt);
}

TEST(Queue, TrySendReportsFullAndClosed) {
    auto [tx, rx] = make_queue<int>(2);
    EXPECT_EQ(tx.try_send(1), TrySend::Sent);
    EXPECT_EQ(tx.try_send(2), TrySend::Sent);
    EXPECT_EQ(tx.try_send(3), TrySend::Full);
    EXPECT_EQ(rx.try_recv(), 1);
    EXPECT_EQ(tx.try_send(3), TrySend::Sent);

    tx.close();
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(tx.try_send(4), TrySend::Closed);
    EXPECT_EQ(run(drain(rx)), (std::vector<int>{2, 3}));

    auto [tx2, rx2] = make_queue<int>(2);
    { auto gone = std::move(rx2); }
    EXPECT_EQ(tx2.try_send(1), TrySend::Closed);
    EXPECT_FALSE(run(tx2.send(1)));
}

TEST(Queue, AsyncSendWaitsForRoomAndFailsOnClose) {
    asio::io_context ctx;
    auto [tx, rx] = make_queue<int>(1);
    std::vector<std::optional<bool>> sent(3);
    auto send = [&](int i) -> awaitable<void> { sent[i] = co_await tx.send(i); };
    for (int i = 0; i < 3; ++i) asio::co_spawn(ctx, send(i), asio::detached);
    ctx.poll();
    ctx.restart();
    EXPECT_EQ(sent[0], true);  // there was room
    EXPECT_FALSE(sent[1] || sent[2]);

    EXPECT_EQ(rx.try_recv(), 0);  // makes room for exactly one of the waiting two
    ctx.poll();
    ctx.restart();
    EXPECT_EQ(int(sent[1].has_value()) + int(sent[2].has_value()), 1);

    rx.close();  // the last waiting send gives up; the queued item stays receivable
    ctx.run();
    EXPECT_EQ(int(sent[1] == true) + int(sent[2] == true), 1);
    EXPECT_EQ(int(sent[1] == false) + int(sent[2] == false), 1);
    EXPECT_TRUE(rx.try_recv().has_value());
    EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(Queue, DiscardDropsWhatIsQueuedAndFreesTheRoom) {
    asio::io_context ctx;
    auto [tx, rx] = make_queue<int>(2);
    const Purger<int> purger = tx.purger();
    EXPECT_EQ(tx.try_send(1), TrySend::Sent);
    EXPECT_EQ(tx.try_send(2), TrySend::Sent);
    std::optional<bool> waiting;
    asio::co_spawn(
        ctx, [&]() -> awaitable<void> { waiting = co_await tx.send(3); }, asio::detached);
    ctx.poll();  // the send waits for room
    ctx.restart();
    EXPECT_FALSE(waiting.has_value());
    std::thread blocked([s = tx] { EXPECT_TRUE(s.send_blocking(4)); });

    EXPECT_EQ(purger.discard_queued(), 2u);
    blocked.join();  // woken for the room it makes
    ctx.run();
    EXPECT_EQ(waiting, true);
    std::vector<int> rest;
    while (auto v = rx.try_recv()) rest.push_back(*v);
    std::sort(rest.begin(), rest.end());
    EXPECT_EQ(rest, (std::vector<int>{3, 4}));
    EXPECT_EQ(tx.discard_queued(), 0u);

    // The purger keeps the queue neither open nor alive.
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.recv_blocking(), std::nullopt);
    { auto gone = std::move(rx); }
    EXPECT_EQ(purger.discard_queued(), 0u);
}

// A receiver that must act on discards is woken by one on an empty queue, and learns of a
// discard before the items sent after it; at the end it sees nothing more.
TEST(Queue, ABlockedReceiverLearnsOfEveryDiscard) {
    auto [tx, rx] = make_queue<int>(4);
    const Purger<int> purger = tx.purger();
    std::uint64_t discards = 0;
    std::thread receiver([&] {
        EXPECT_EQ(rx.recv_blocking(discards), std::nullopt);
        EXPECT_EQ(discards, 1u);
    });
    // Blocked or not yet: either way the receive returns for the discard.
    EXPECT_EQ(purger.discard_queued(), 0u);
    receiver.join();

    ASSERT_EQ(tx.try_send(1), TrySend::Sent);
    EXPECT_EQ(purger.discard_queued(), 1u);
    ASSERT_EQ(tx.try_send(2), TrySend::Sent);
    EXPECT_EQ(rx.recv_blocking(discards), std::nullopt);
    EXPECT_EQ(discards, 2u);
    EXPECT_EQ(rx.recv_blocking(discards), 2);
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.recv_blocking(discards), std::nullopt);
    EXPECT_EQ(discards, 2u);
}

// Plain threads send with blocking calls into a small queue while a task receives, and the
// other way round; nothing is lost and each producer's order holds.
TEST(Queue, BlockingSendersAndAsyncReceiver) {
    static constexpr int kThreads = 4, kEach = 2000;
    auto [tx, rx] = make_queue<int>(3);
    std::vector<std::thread> producers;
    for (int p = 0; p < kThreads; ++p) {
        producers.emplace_back([p, s = tx] {
            for (int i = 0; i < kEach; ++i) ASSERT_TRUE(s.send_blocking(p * kEach + i));
        });
    }
    { auto gone = std::move(tx); }
    const std::vector<int> got = run(drain(rx));
    for (auto& t : producers) t.join();

    ASSERT_EQ(got.size(), std::size_t(kThreads * kEach));
    std::vector<int> next(kThreads, 0);
    for (int v : got) {
        const int p = v / kEach;
        EXPECT_EQ(v % kEach, next[p]++);
    }
}

TEST(Queue, AsyncSendersOnAnotherContextAndBlockingReceiver) {
    static constexpr int kEach = 3000;
    auto [tx, rx] = make_queue<int>(2);
    std::thread consumer([r = std::move(rx)]() mutable {
        int expected = 0;
        while (auto v = r.recv_blocking()) EXPECT_EQ(*v, expected++);
        EXPECT_EQ(expected, kEach);
    });
    asio::io_context ctx;
    asio::co_spawn(
        ctx,
        [s = std::move(tx)]() mutable -> awaitable<void> {
            for (int i = 0; i < kEach; ++i) EXPECT_TRUE(co_await s.send(i));
        },
        asio::detached);
    ctx.run();
    consumer.join();
}

// The receive is woken for an item and cancelled before it runs: it completes empty and the
// item is still there for the next receive.
TEST(Queue, CancelledReceiveLosesNoItem) {
    asio::io_context ctx;
    auto [tx, rx] = make_queue<int>(4);
    asio::cancellation_signal cancel;
    std::optional<std::optional<int>> first;
    rx.async_recv(asio::bind_executor(
        ctx, asio::bind_cancellation_slot(cancel.slot(), [&](std::optional<int> v) { first = v; })));
    ctx.poll();  // parked
    ASSERT_FALSE(first);

    ASSERT_EQ(tx.try_send(7), TrySend::Sent);  // the wake-up is on its way
    cancel.emit(asio::cancellation_type::terminal);
    ctx.run();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, std::nullopt);
    EXPECT_EQ(rx.try_recv(), 7);

    // Cancelled while parked, with nothing on its way.
    first.reset();
    rx.async_recv(asio::bind_executor(
        ctx, asio::bind_cancellation_slot(cancel.slot(), [&](std::optional<int> v) { first = v; })));
    ctx.restart();
    ctx.poll();
    cancel.emit(asio::cancellation_type::terminal);
    ctx.run();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, std::nullopt);
    EXPECT_EQ(tx.try_send(8), TrySend::Sent);
    EXPECT_EQ(rx.try_recv(), 8);
}

// A receive raced against a short timer over and over, on one strand of a two-thread context,
// while another thread sends: every item arrives exactly once.
TEST(Queue, ReceiveLosingRacesLosesNoItem) {
    using namespace asio::experimental::awaitable_operators;
    static constexpr int kItems = 3000;
    asio::io_context ctx;
    auto [tx, rx] = make_queue<int>(8);
    std::atomic<int> timeouts{0};
    std::thread producer([&timeouts, s = std::move(tx)] {
        for (int i = 0; i < kItems; ++i) {
            ASSERT_TRUE(s.send_blocking(i));
            if (i % 100 == 0) {
                // Let the receive lose a race now and then.
                const int seen = timeouts;
                while (timeouts == seen) std::this_thread::sleep_for(50us);
            }
        }
    });
    std::vector<int> got;
    auto consume = [&]() -> awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
            timer.expires_after(20us);
            auto r = co_await (rx.recv() || timer.async_wait(asio::use_awaitable));
            if (r.index() == 1) {
                ++timeouts;
                continue;
            }
            auto v = std::get<0>(r);
            if (!v) break;
            got.push_back(*v);
        }
    };
    asio::co_spawn(asio::make_strand(ctx), consume(), asio::detached);
    std::thread second([&] { ctx.run(); });
    ctx.run();
    second.join();
    producer.join();

    ASSERT_EQ(got.size(), std::size_t(kItems));
    for (int i = 0; i < kItems; ++i) EXPECT_EQ(got[i], i);
}

// A context destroyed while tasks wait on queues frees the tasks; what wakes them later does
// not touch the dead context.
TEST(Queue, ContextShutdownAbandonsWaiters) {
    auto [empty_tx, empty_rx] = make_queue<int>(1);
    auto [full_tx, full_rx] = make_queue<int>(1);
    ASSERT_EQ(full_tx.try_send(0), TrySend::Sent);
    auto probe = std::make_shared<int>(0);
    {
        asio::io_context ctx;
        asio::co_spawn(
            ctx,
            [&, p = probe]() -> awaitable<void> {
                (void)p;
                co_await empty_rx.recv();
            },
            asio::detached);
        asio::co_spawn(
            ctx,
            [&, p = probe]() -> awaitable<void> {
                (void)p;
                co_await full_tx.send(1);
            },
            asio::detached);
        ctx.poll();
        EXPECT_EQ(probe.use_count(), 3);
    }
    EXPECT_EQ(probe.use_count(), 1);
    { auto gone = std::move(empty_tx); }
    EXPECT_EQ(full_rx.try_recv(), 0);
    EXPECT_EQ(full_rx.try_recv(), std::nullopt);  // the abandoned send queued nothing
}

// A consumer of several queues waits on one doorbell: an item already waiting when a queue is
// attached, an item sent from a plain thread and a queue's close each end the wait; rings that
// came while nobody waited end one wait only.
TEST(Doorbell, RingsForItemsAndClosesOfEveryAttachedQueue) {
    asio::io_context ctx;
    auto [a_tx, a_rx] = make_queue<int>(4);
    auto [b_tx, b_rx] = make_queue<int>(4);
    ASSERT_EQ(a_tx.try_send(1), TrySend::Sent);
    Doorbell bell;
    a_rx.ring_on_change(bell);
    b_rx.ring_on_change(bell);

    // Starts a wait; its flag is set once the wait has ended.
    const auto wait = [&] {
        auto done = std::make_shared<bool>(false);
        asio::co_spawn(
            ctx,
            [&bell, done]() -> awaitable<void> {
                co_await bell.wait();
                *done = true;
            },
            asio::detached);
        ctx.restart();
        ctx.poll();
        return done;
    };
    EXPECT_TRUE(*wait()) << "the item waiting at the attach";
    EXPECT_EQ(a_rx.try_recv(), 1);

    std::thread([tx = b_tx] { EXPECT_TRUE(tx.send_blocking(2)); }).join();
    ASSERT_EQ(a_tx.try_send(3), TrySend::Sent);
    EXPECT_TRUE(*wait());
    const auto pending = wait();
    EXPECT_FALSE(*pending) << "two rings while nobody waited end one wait only";
    EXPECT_EQ(b_rx.try_recv(), 2);
    EXPECT_EQ(a_rx.try_recv(), 3);

    { auto gone = std::move(b_tx); }
    ctx.restart();
    ctx.poll();
    EXPECT_TRUE(*pending) << "the close rings";
    EXPECT_TRUE(b_rx.ended());
    EXPECT_FALSE(a_rx.ended());
}
}  // namespace
