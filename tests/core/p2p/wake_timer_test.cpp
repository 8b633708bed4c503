#include "p2p/wake_timer.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <vector>

using namespace std::chrono_literals;
using telvano::core::quic::detail::steady_ns;
using telvano::core::quic::detail::WakeTimer;

namespace {

constexpr std::uint64_t ms(std::uint64_t n) {
    return n * 1'000'000;
}

// A timer on a context of its own; `steps` runs on the strand first, then the context runs
// until `limit` has passed. Returns the times at which the timer fired.
template <class Steps>
std::vector<std::uint64_t> fires(Steps steps, std::chrono::milliseconds limit = 300ms) {
    asio::io_context ctx;
    auto strand = asio::make_strand(ctx.get_executor());
    WakeTimer timer(ctx.get_executor(), strand);
    EXPECT_TRUE(timer.is_open());
    std::vector<std::uint64_t> at;
    auto fire = [&] { at.push_back(steady_ns()); };
    asio::post(strand, [&] { steps(timer, fire); });
    asio::steady_timer stop(ctx, limit);
    stop.async_wait([&](std::error_code) { timer.close(); });
    ctx.run();
    return at;
}

}  // namespace

TEST(WakeTimer, FiresOnceWhenDue) {
    std::uint64_t due = 0;
    const auto at = fires([&](WakeTimer& t, auto fire) {
        due = steady_ns() + ms(20);
        t.arm(due, fire);
    });
    ASSERT_EQ(at.size(), 1u);
    EXPECT_GE(at[0], due);
}

// Moved earlier it fires at the earlier time; a later time within its slack leaves it as it is
// (it fires early, once); disarmed it never fires.
TEST(WakeTimer, MovesEarlierKeepsANearLaterOneAndDisarms) {
    std::uint64_t start = 0;
    auto at = fires([&](WakeTimer& t, auto fire) {
        start = steady_ns();
        t.arm(start + ms(250), fire);
        t.arm(start + ms(20), fire);
    });
    ASSERT_EQ(at.size(), 1u);
    EXPECT_LT(at[0], start + ms(250));

    at = fires([&](WakeTimer& t, auto fire) {
        start = steady_ns();
        t.arm(start + ms(20), fire);
        t.arm(start + ms(22), fire);
    });
    ASSERT_EQ(at.size(), 1u);
    EXPECT_GE(at[0], start + ms(20));

    at = fires(
        [&](WakeTimer& t, auto fire) {
            t.arm(steady_ns() + ms(10), fire);
            t.disarm();
        },
        100ms);
    EXPECT_TRUE(at.empty());
}
