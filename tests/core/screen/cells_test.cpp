#include "telvano/core/screen/cells.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

using telvano::core::screen::PixelRows;
using telvano::core::screen::RowHashes;

namespace {

// Rows hashed against the picture before: exactly the segments where a row changed are marked,
// the narrower last one included; before the first picture, every one is.
TEST(RowHashes, MarkTheSegmentsThatChanged) {
    // Three segments of 64, 64 and 22 pixels; rows padded.
    constexpr std::uint32_t kW = 150, kH = 6, kStride = kW * 4 + 8;
    std::vector<std::uint8_t> picture(std::size_t{kStride} * kH, 0x33);
    RowHashes hashes(kW, kH, 64);
    const auto update = [&](std::uint32_t first, std::uint32_t rows) {
        std::vector<std::uint8_t> differs(3, 0);
        hashes.update(PixelRows{picture.data(), kStride}, first, rows, differs);
        return differs;
    };
    EXPECT_EQ(update(0, kH), (std::vector<std::uint8_t>{1, 1, 1}));
    EXPECT_EQ(update(0, kH), (std::vector<std::uint8_t>{0, 0, 0}));

    struct Case {
        std::uint32_t x, y;
        std::vector<std::uint8_t> marked;
    };
    const Case cases[] = {
        {0, 0, {1, 0, 0}}, {63, 2, {1, 0, 0}}, {64, 2, {0, 1, 0}}, {149, 5, {0, 0, 1}}, {128, 3, {0, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
        picture[c.y * kStride + c.x * 4 + 3] ^= 0x80;  // the fourth byte counts too
        EXPECT_EQ(update(0, kH), c.marked);
        EXPECT_EQ(update(0, kH), (std::vector<std::uint8_t>{0, 0, 0}));
    }
    // The padding is not the picture's.
    picture[kW * 4 + 2] ^= 1;
    EXPECT_EQ(update(0, kH), (std::vector<std::uint8_t>{0, 0, 0}));
    // Only the rows asked for are read: a change outside them waits for its own rows.
    picture[4 * kStride] ^= 1;
    EXPECT_EQ(update(0, 4), (std::vector<std::uint8_t>{0, 0, 0}));
    EXPECT_EQ(update(4, 2), (std::vector<std::uint8_t>{1, 0, 0}));
}

}  // namespace
