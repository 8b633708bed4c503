#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "telvano/core/wire/codec.hpp"

// Xlib after the project's headers (its macros clash with them).
#include "capture/capture_x11.hpp"

using namespace telvano::platform::capture::detail;
using telvano::core::Bytes;

namespace {

// How a server lays an image out.
struct Layout {
    int bpp, bytes_per_line;
    unsigned long r, g, b;
    int order = LSBFirst;
};

// An image as a server hands it over, without a display: two rows of two pixels.
XImage image(std::vector<std::uint8_t>& data, const Layout& l) {
    XImage img{};
    img.width = 2;
    img.height = 2;
    img.format = ZPixmap;
    img.data = reinterpret_cast<char*>(data.data());
    img.byte_order = l.order;
    img.bits_per_pixel = l.bpp;
    img.bytes_per_line = l.bytes_per_line;
    img.red_mask = l.r;
    img.green_mask = l.g;
    img.blue_mask = l.b;
    return img;
}

TEST(CapturePixels, ImagesBecomePackedBgra) {
    struct Case {
        std::string name;
        Layout layout;
        std::vector<std::uint8_t> data;
        Bytes bgra;
    } cases[] = {
        {"32-bit BGRX, padded rows",
         {32, 12, 0xff0000, 0xff00, 0xff},
         {1, 2,  3,  4,  5,  6,  7,  8,  0xee, 0xee, 0xee, 0xee,
          9, 10, 11, 12, 13, 14, 15, 16, 0xee, 0xee, 0xee, 0xee},
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
        {"32-bit RGBX is swapped",
         {32, 8, 0xff, 0xff00, 0xff0000},
         {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0, 10, 11, 12, 0},
         {3, 2, 1, 0, 6, 5, 4, 0, 9, 8, 7, 0, 12, 11, 10, 0}},
        {"32-bit BGRX, most significant byte first",
         {32, 8, 0xff0000, 0xff00, 0xff, MSBFirst},
         {0, 1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0, 10, 11, 12},
         {3, 2, 1, 0, 6, 5, 4, 0, 9, 8, 7, 0, 12, 11, 10, 0}},
        // Red, green / blue, white.
        {"16-bit 565, least significant byte first, padded rows",
         {16, 6, 0xf800, 0x07e0, 0x001f},
         {0x00, 0xf8, 0xe0, 0x07, 0, 0, 0x1f, 0x00, 0xff, 0xff, 0, 0},
         {0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 0, 255, 255, 255, 0}},
        {"16-bit 565, most significant byte first",
         {16, 4, 0xf800, 0x07e0, 0x001f, MSBFirst},
         {0xf8, 0x00, 0x00, 0x1f, 0x84, 0x10, 0x00, 0x00},
         {0, 0, 255, 0, 255, 0, 0, 0, 132, 130, 132, 0, 0, 0, 0, 0}},
        {"24-bit packed",
         {24, 8, 0xff0000, 0xff00, 0xff},
         {1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12, 0, 0},
         {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0, 10, 11, 12, 0}},
    };
    for (auto& c : cases) {
        auto out = to_bgra(image(c.data, c.layout));
        ASSERT_TRUE(out) << c.name << ": " << out.error();
        EXPECT_EQ(*out, c.bgra) << c.name;
    }

    std::vector<std::uint8_t> indexed(4);
    auto refused = to_bgra(image(indexed, {8, 2, 0, 0, 0}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "formato de pixel não suportado (8 bits por pixel)");
}

TEST(CapturePixels, CursorIsBlendedAtItsPlaceAndClipped) {
    // A 4 x 3 area whose top-left corner is (10, 10) on the root window, grey all over.
    const Area area{10, 10, 4, 3};
    auto grey = [] { return Bytes(4 * 3 * 4, 100); };
    auto px = [](const Bytes& b, int x, int y) {
        const std::uint8_t* p = b.data() + (y * 4 + x) * 4;
        return std::vector<int>{p[0], p[1], p[2], p[3]};
    };
    constexpr std::uint32_t kOpaqueRed = 0xffff0000, kHalfBlue = 0x80000080, kClear = 0;

    // 2 x 2 cursor at (9, 11): its left column falls outside the area.
    Bytes frame = grey();
    draw_cursor(frame, area, CursorImage{9, 11, 2, 2, {kClear, kOpaqueRed, kHalfBlue, kOpaqueRed}});
    EXPECT_EQ(px(frame, 0, 1), (std::vector<int>{0, 0, 255, 100}));  // fourth byte kept
    EXPECT_EQ(px(frame, 0, 2), (std::vector<int>{0, 0, 255, 100}));
    EXPECT_EQ(px(frame, 1, 1), (std::vector<int>{100, 100, 100, 100}));
    EXPECT_EQ(px(frame, 0, 0), (std::vector<int>{100, 100, 100, 100}));

    // Premultiplied half blue over grey: 0x80 + 100 * 127 / 255.
    frame = grey();
    draw_cursor(frame, area, CursorImage{13, 12, 1, 1, {kHalfBlue}});
    EXPECT_EQ(px(frame, 3, 2), (std::vector<int>{128 + 50, 50, 50, 100}));

    // Beyond the right and bottom edges, or wholly outside: nothing is written out of bounds.
    for (const CursorImage& c : {CursorImage{12, 12, 3, 3, std::vector<std::uint32_t>(9, kOpaqueRed)},
                                 CursorImage{30, 30, 2, 2, std::vector<std::uint32_t>(4, kOpaqueRed)},
                                 CursorImage{-5, -5, 2, 2, std::vector<std::uint32_t>(4, kOpaqueRed)}}) {
        frame = grey();
        draw_cursor(frame, area, c);
        int red = 0;
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 4; ++x) red += px(frame, x, y)[2] == 255;
        EXPECT_EQ(red, c.x == 12 ? 2 : 0) << c.x;
    }
}

}  // namespace
