/*
 * Feeds picture_in a table of buffer descriptions and checks which of them it accepts. For an
 * accepted one, the pixels must start at the memory plus the offset and the stride must be the one
 * given. A null pointer is tried last.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "wayland/pipewire_stream.hpp"

using telvano::platform::pipewire::BufferMemory;
using telvano::platform::pipewire::picture_in;

namespace {

// A buffer is read only where its data lies inside the mapped memory and holds every row: a bad
// offset or size is refused, never read from elsewhere in the memory.
TEST(StreamBuffer, IsReadOnlyWhereItsOffsetAndSizeFit) {
    // A row is 8 * 4 = 32 bytes, so four rows without padding take 128.
    constexpr std::uint32_t kW = 8, kH = 4, kRow = kW * 4;
    std::vector<std::uint8_t> memory(4096);
    struct Case {
        const char* name;
        std::uint32_t maxsize, offset, size;
        std::int32_t stride;
        bool fits;
    };
    // With a stride of 48 the least size is 48 * 3 + 32 = 176, as the last row needs no padding.
    // In the wrapping case 0xffffff00 + 0x200 is 0x100 in 32 bits, which would look as if it
    // fitted in 1024.
    const Case cases[] = {
        {"exact", kRow * kH, 0, kRow * kH, kRow, true},
        {"at an offset, padded rows", 4096, 256, (kRow + 16) * (kH - 1) + kRow, kRow + 16, true},
        {"the last row short of its padding", 4096, 0, (kRow + 16) * (kH - 1) + kRow, kRow + 16, true},
        {"offset past the memory", 1024, 1024 + 8, kRow * kH, kRow, false},
        {"offset a whole memory on", 1024, 2048, kRow * kH, kRow, false},
        {"data past the end", 1024, 1024 - kRow, kRow * kH, kRow, false},
        {"offset and size wrap around", 1024, 0xffffff00u, 0x200, kRow, false},
        {"fewer bytes than the rows", 4096, 0, kRow * kH - 1, kRow, false},
        {"rows shorter than the width", 4096, 0, 4096, kRow - 4, false},
        {"a negative stride", 4096, 0, 4096, -static_cast<std::int32_t>(kRow), false},
    };
    for (const Case& c : cases) {
        auto p = picture_in(BufferMemory{memory.data(), c.maxsize, c.offset, c.size, c.stride}, kW, kH);
        ASSERT_EQ(p.has_value(), c.fits) << c.name << (p ? "" : ": " + p.error());
        if (!p) continue;
        EXPECT_EQ(p->pixels, memory.data() + c.offset) << c.name;
        EXPECT_EQ(p->stride, std::size_t(c.stride)) << c.name;
    }
    EXPECT_FALSE(picture_in(BufferMemory{nullptr, 4096, 0, 4096, kRow}, kW, kH));
}

}  // namespace
