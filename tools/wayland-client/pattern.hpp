#pragma once
// The pixels telvano-wayland-client draws, for the tests that check them in a picture.

#include <cstdint>

namespace telvano::test {

// 0xRRGGBB of pixel (x, y) of picture `n`: 32 x 32 squares whose colours depend on the square and
// on n, so that two pictures differ everywhere and a shifted picture does not match.
constexpr std::uint32_t pattern_pixel(std::uint32_t x, std::uint32_t y, std::uint32_t n) {
    const std::uint32_t sx = x / 32, sy = y / 32;
    const std::uint32_t r = (sx * 40 + n * 60) & 0xff;
    const std::uint32_t g = (sy * 40 + n * 30) & 0xff;
    const std::uint32_t b = ((sx + sy) * 24 + 80 + n * 90) & 0xff;
    return r << 16 | g << 8 | b;
}

// Over the client the pointer is a square of one colour, its hotspot at the top-left corner.
constexpr std::uint32_t kCursorSize = 16;
constexpr std::uint32_t kCursorRgb = 0xff00ff;

}  // namespace telvano::test
