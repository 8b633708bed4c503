#include "p2p/wake_timer.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <optional>

using namespace std::chrono_literals;
using telvano::core::quic::detail::steady_ns;
using telvano::core::quic::detail::WakeTimer;

namespace {

constexpr std::uint64_t ms(std::uint64_t n) {
    return n * 1'000'000;
}

// A timer on a context of its own; `steps` runs on the strand first, then the context runs
// until the timer fires or `limit` has passed. Returns when it fired, if it did.
template <class Steps>
std::optional<std::uint64_t> fire_time(Steps steps, std::chrono::milliseconds limit = 4000ms) {
    asio::io_context ctx;
    auto strand = asio::make_strand(ctx.get_executor());
    WakeTimer timer(strand);
    EXPECT_TRUE(timer.is_open());
    std::optional<std::uint64_t> at;
    asio::steady_timer stop(ctx, limit);
    auto fire = [&] {
        at = steady_ns();
        stop.cancel();
    };
    asio::post(strand, [&] { steps(timer, fire); });
    stop.async_wait([&](std::error_code) { timer.close(); });
    ctx.run();
    return at;
}

}  // namespace

TEST(WakeTimer, FiresWhenDue) {
    std::uint64_t due = 0;
    const auto at = fire_time([&](WakeTimer& t, auto fire) {
        due = steady_ns() + ms(20);
        t.arm(due, fire);
    });
    ASSERT_TRUE(at.has_value());
    EXPECT_GE(*at, due);
}

// Moved earlier it fires at the earlier time; a later time within its slack leaves it as it is;
// disarmed it never fires.
TEST(WakeTimer, MovesEarlierKeepsANearLaterOneAndDisarms) {
    std::uint64_t start = 0;
    auto at = fire_time([&](WakeTimer& t, auto fire) {
        start = steady_ns();
        t.arm(start + ms(10'000), fire);
        t.arm(start + ms(20), fire);
    });
    ASSERT_TRUE(at.has_value());
    EXPECT_LT(*at, start + ms(10'000));

    at = fire_time([&](WakeTimer& t, auto fire) {
        start = steady_ns();
        t.arm(start + ms(20), fire);
        t.arm(start + ms(22), fire);
    });
    ASSERT_TRUE(at.has_value());
    EXPECT_GE(*at, start + ms(20));

    at = fire_time(
        [&](WakeTimer& t, auto fire) {
            t.arm(steady_ns() + ms(10), fire);
            t.disarm();
        },
        100ms);
    EXPECT_FALSE(at.has_value());
}
