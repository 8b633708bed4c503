#include "capture/frame_assembler.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <random>
#include <vector>

#include "platform/frame_compare.hpp"
#include "telvano/core/screen/frame.hpp"

using namespace telvano::platform::capture::detail;
namespace core = telvano::core;
using core::screen::Frame;
using telvano::test::same_outside;

namespace {

// Pictures that come whole, as from a compositor that does not say what changed (now and then
// one that does), or all saying it, as from the damage-driven X grab; spares come back late, so
// that one is brought up over several steps that touch the same places. Each picture is exact
// (our window black, the cursor drawn), says what changed since the one before when it can, and
// nothing outside that differs. A picture the stream still holds is never written to.
struct Telling {
    const char* name;
    int every;  // every n-th picture says what changed
};

class FrameAssemblerPictures : public ::testing::TestWithParam<Telling> {};

INSTANTIATE_TEST_SUITE_P(Sources, FrameAssemblerPictures,
                         ::testing::Values(Telling{"MostlyCompared", 11}, Telling{"AllTold", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(FrameAssemblerPictures, SayWhatChangedSinceTheOneBefore) {
    const int every = GetParam().every;
    // Not a whole number of compare cells either way; rows padded, as a stream's may be.
    constexpr std::uint32_t kW = 150, kH = 37, kStride = kW * 4 + 16;
    const Area area{0, 0, kW, kH};
    std::vector<std::uint8_t> screen(std::size_t{kStride} * kH, 0x40);
    std::mt19937 rng(5);
    FrameAssembler assembler;
    auto slot = core::screen::new_slot();
    std::optional<Frame> prev, held;
    std::deque<Frame> lagging;  // done with, not yet handed back
    Frame held_copy;
    int known = 0;
    for (int round = 0; round < 80; ++round) {
        SCOPED_TRACE(round);
        // Two rectangles of the screen change, often in the same rows and cells apart; every
        // seventh round nothing does.
        std::vector<core::Rect> rects;
        for (int i = 0; i < 2; ++i) {
            const core::Rect r{static_cast<std::uint32_t>(rng() % kW), static_cast<std::uint32_t>(rng() % kH),
                               1 + static_cast<std::uint32_t>(rng() % 40),
                               1 + static_cast<std::uint32_t>(rng() % 12)};
            const std::uint32_t colour = rng();
            if (round % 7 != 0)
                for (std::uint32_t y = r.y; y < std::min(kH, r.y + r.h); ++y)
                    for (std::uint32_t x = r.x; x < std::min(kW, r.x + r.w); ++x)
                        std::memcpy(&screen[y * kStride + x * 4], &colour, 4);
            rects.push_back(r);
        }
        // Our window moves now and then; the cursor at every fifth round.
        const std::vector<core::Rect> blacked = {
            core::Rect{(static_cast<std::uint32_t>(round) / 10) * 9, 3, 20, 10}};
        std::optional<CursorImage> cursor;
        if (round % 5 == 0)
            cursor = CursorImage{static_cast<int>(rng() % kW), static_cast<int>(rng() % kH), 3, 3,
                                 std::vector<std::uint32_t>(9, 0xff00ff00)};
        std::optional<std::vector<core::Rect>> told;
        if (round % every == every - 1) told = rects;

        Frame cur = assembler.build(PictureView{screen.data(), kStride, area, told}, *slot, cursor, blacked);

        Frame want{core::Bytes(std::size_t{kW} * kH * 4), kW, kH};
        for (std::uint32_t y = 0; y < kH; ++y)
            std::memcpy(want.data.data() + y * kW * 4, screen.data() + y * kStride, kW * 4);
        black_out(want.data, area, blacked);
        if (cursor) draw_cursor(want.data, area, *cursor);
        ASSERT_EQ(cur, want);
        if (prev && core::screen::changes_known(*prev, cur)) {
            ++known;
            ASSERT_TRUE(same_outside(*prev, cur, *cur.changed));
        }
        // Found by the compare, not told: the stream may take them as they are.
        EXPECT_EQ(cur.exact, cur.changed.has_value() && !told);
        if (prev) {
            if (round == 20) {
                held = std::move(prev);
                held_copy = *held;
            } else {
                lagging.push_back(std::move(*prev));
            }
        }
        // Handed back up to three pictures late.
        while (lagging.size() > static_cast<std::size_t>(round % 4)) {
            core::screen::recycle_frame(*slot, std::move(lagging.front()));
            lagging.pop_front();
        }
        prev = std::move(cur);
    }
    // All but the first picture, and the one after a picture that said its changes.
    EXPECT_GE(known, 70);
    EXPECT_EQ(*held, held_copy);
}

// A cursor that stays where it is, over a screen that does not change, changes nothing: the
// frames say so, and a spare brought up to date still shows the cursor drawn once.
TEST(FrameAssembler, ACursorThatStaysChangesNothing) {
    constexpr std::uint32_t kW = 130, kH = 40, kStride = kW * 4;
    const Area area{0, 0, kW, kH};
    std::vector<std::uint8_t> screen(std::size_t{kStride} * kH, 0x80);
    // Half-transparent, so that a cursor drawn twice shows darker.
    const CursorImage cursor{70, 20, 4, 4, std::vector<std::uint32_t>(16, 0x80400000)};
    Frame want{core::Bytes(screen.begin(), screen.end()), kW, kH};
    draw_cursor(want.data, area, cursor);
    FrameAssembler assembler;
    auto slot = core::screen::new_slot();
    std::optional<Frame> prev;
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        Frame cur =
            assembler.build(PictureView{screen.data(), kStride, area, std::nullopt}, *slot, cursor, {});
        ASSERT_EQ(cur, want);
        if (round > 0) {
            EXPECT_EQ(cur.changed, std::vector<core::Rect>{});
        }
        if (prev) core::screen::recycle_frame(*slot, std::move(*prev));
        prev = std::move(cur);
    }
    // It moves: both places are said.
    const CursorImage moved{10, 5, 4, 4, cursor.argb};
    Frame cur = assembler.build(PictureView{screen.data(), kStride, area, std::nullopt}, *slot, moved, {});
    EXPECT_EQ(cur.changed, (std::vector<core::Rect>{{70, 20, 4, 4}, {10, 5, 4, 4}}));
}

}  // namespace
