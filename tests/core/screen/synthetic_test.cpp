/*
 * Checks the generated test picture pixel by pixel, then the loop that publishes such pictures
 * into a slot. The loop runs directly on the test's own thread, where returning at all is part of
 * the check, or through start(), in the background. Pictures are read back by running next_frame
 * on a private io_context, and the slot's reference count shows whether the loop still holds it.
 */
#include "telvano/core/screen/synthetic.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <thread>

using namespace telvano::core;
using namespace telvano::core::screen;

namespace {

struct Pixel {
    std::uint8_t b, g, r, a;
    bool operator==(const Pixel&) const = default;
};

// Bytes lie blue, green, red, alpha, with no padding between rows. There is no bounds check: x and
// y must be inside the frame.
Pixel pixel(const Frame& f, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = f.data.data() + (std::size_t{y} * f.width + x) * 4;
    return Pixel{p[0], p[1], p[2], p[3]};
}

constexpr Pixel kRed{40, 40, 220, 255};

// The picture waiting in the slot, if any, without waiting for one.
std::optional<Frame> take_now(SlotRef slot) {
    asio::io_context io;
    std::optional<Frame> out;
    asio::co_spawn(io, next_frame(std::move(slot)),
                   [&](std::exception_ptr, std::optional<Frame> f) { out = std::move(f); });
    // poll() runs only what is ready, so with an empty slot the handler never fires and out stays
    // empty.
    io.poll();
    return out;
}

// Waits for the source's next picture.
std::optional<Frame> wait_frame(SlotRef slot) {
    asio::io_context io;
    std::optional<Frame> out;
    asio::co_spawn(io, next_frame(std::move(slot)),
                   [&](std::exception_ptr, std::optional<Frame> f) { out = std::move(f); });
    // run() blocks until next_frame completes; the slot needs a live source or must be closed.
    io.run();
    return out;
}

// Waits (briefly, bounded) for the source thread to let go of the slot.
bool thread_released(const SlotRef& slot) {
    // Gives up after at least two seconds. The slot comes by reference, so this call adds no count
    // of its own.
    for (int i = 0; i < 2000 && slot.use_count() > 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return slot.use_count() == 1;
}

TEST(SyntheticFrame, PaintsTheSquareOverTheGradient) {
    // The square is 24 x 24 and moves 17 right and 11 down per picture: picture 1 covers x 17-40,
    // y 11-34. Elsewhere blue is x * 255 / w rounded down, so x = 24 of 640 gives 9.
    struct Case {
        std::uint32_t w, h, n, x, y;
        Pixel expected;
    } cases[] = {
        {640, 400, 0, 0, 0, kRed},
        {640, 400, 0, 23, 23, kRed},
        {640, 400, 0, 24, 0, {9, 0, 0, 255}},
        {640, 400, 0, 639, 399, {254, 254, 0, 255}},
        {640, 400, 1, 17, 11, kRed},
        {640, 400, 1, 16, 11, {6, 7, 40, 255}},
        {640, 400, 1, 40, 34, kRed},
        {640, 400, 1, 41, 35, {16, 22, 40, 255}},
        {640, 400, 7, 639, 0, {254, 0, 24, 255}},  // red part 280 mod 256
        {20, 20, 5, 19, 19, kRed},                 // the square covers a picture smaller than itself
        {20, 20, 5, 0, 0, kRed},
    };
    for (const auto& c : cases) {
        const Frame f = synthetic::frame(c.w, c.h, c.n);
        ASSERT_EQ(f.data.size(), std::size_t{c.w} * c.h * 4);
        EXPECT_EQ(pixel(f, c.x, c.y), c.expected) << "picture " << c.n << " at " << c.x << "," << c.y;
    }
    EXPECT_TRUE(synthetic::frame(0, 400, 3).data.empty());
    // The square wraps around: picture 40 of 640 wide sits at x = 680 mod 616 = 64.
    EXPECT_EQ(pixel(synthetic::frame(640, 400, 40), 64, (11 * 40) % 376), kRed);
}

TEST(SyntheticScreen, StopsAfterMaxFramesWithoutClosingTheSlot) {
    auto slot = new_slot();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    synthetic::capture_thread(SyntheticScreen(3, std::chrono::nanoseconds(0), 64, 48), slot, stop);
    EXPECT_FALSE(slot->is_closed());
    // Pictures count from 0, so the third is number 2; it has replaced the unread ones before it.
    EXPECT_EQ(take_now(slot), synthetic::frame(64, 48, 2));
}

TEST(SyntheticScreen, PresetStopFlagOrClosedSlotEndsAtOnce) {
    auto slot = new_slot();
    auto stop = std::make_shared<std::atomic<bool>>(true);
    synthetic::capture_thread(SyntheticScreen(std::nullopt, std::chrono::nanoseconds(0), 8, 8), slot, stop);
    EXPECT_FALSE(take_now(slot).has_value());

    // No limit and no stop: only the closed slot ends the loop.
    stop->store(false);
    close_slot(*slot);
    synthetic::capture_thread(SyntheticScreen(std::nullopt, std::chrono::nanoseconds(0), 8, 8), slot, stop);
    EXPECT_EQ(slot.use_count(), 1);
}

TEST(SyntheticScreen, StopHandleEndsTheThreadAndDroppingItDoesNot) {
    auto slot = new_slot();
    auto handle = std::move(SyntheticScreen(std::nullopt, std::chrono::milliseconds(1), 16, 16)).start(slot);
    ASSERT_TRUE(handle.has_value());
    EXPECT_TRUE(wait_frame(slot).has_value());
    handle->stop();
    EXPECT_TRUE(thread_released(slot));

    auto slot2 = new_slot();
    {
        auto dropped =
            std::move(SyntheticScreen(std::nullopt, std::chrono::milliseconds(1), 16, 16)).start(slot2);
        ASSERT_TRUE(dropped.has_value());
    }
    // Still running: pictures keep coming until the slot is closed.
    EXPECT_TRUE(wait_frame(slot2).has_value());
    // The first picture may date from before the handle was dropped; this one must have been
    // published since.
    EXPECT_TRUE(wait_frame(slot2).has_value());
    close_slot(*slot2);
    EXPECT_TRUE(thread_released(slot2));
}

}  // namespace
