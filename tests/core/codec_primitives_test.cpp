/*
 * Pins the varint format at its edges, writing through WireWriter and reading through WireReader,
 * with the expected bytes spelled in hex.
 */
#include <gtest/gtest.h>

#include "telvano/core/codec.hpp"

using namespace telvano::core;
using wire::DecodeFault;
using wire::WireReader;
using wire::WireWriter;

namespace {

// Takes two digits at a time and skips blanks between pairs; a single digit left at the end is
// dropped.
Bytes hex(std::string_view h) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < h.size();) {
        if (h[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(h.substr(i, 2)), nullptr, 16)));
        i += 2;
    }
    return out;
}

struct VarintCase {
    const char* bytes;
    std::uint64_t value;
};

TEST(CodecVarint, U32WritesShortestForm) {
    // Seven bits per byte, low group first, with the high bit set while more follow: 300 is 2 *
    // 128 + 44, so 44 | 0x80 gives AC and then 02.
    const VarintCase cases[] = {
        {"00", 0}, {"AC 02", 300}, {"80 80 01", 16384}, {"FF FF FF FF 0F", 4294967295u}};
    for (const auto& c : cases) {
        WireWriter w;
        w.u32(static_cast<std::uint32_t>(c.value));
        EXPECT_EQ(w.take(), hex(c.bytes)) << c.value;
    }
}

TEST(CodecVarint, ReadLimits) {
    struct Case {
        const char* bytes;
        int width;  // 16, 32 or 64
        DecodeFault fault;
        std::uint64_t value;
    };
    // The last permitted byte may carry only the bits that still fit: a fifth byte of 10 would set
    // bit 32. Padding such as "80 00" is accepted on reading, and "80" alone is an end of input,
    // not a bad varint.
    const Case cases[] = {
        {"FF FF 03", 16, DecodeFault::None, 65535},
        {"FF FF 04", 16, DecodeFault::BadVarint, 0},
        {"FF FF FF", 16, DecodeFault::BadVarint, 0},
        {"FF FF FF FF 10", 32, DecodeFault::BadVarint, 0},
        {"80 00", 32, DecodeFault::None, 0},
        {"80", 32, DecodeFault::EndOfInput, 0},
        {"FF FF FF FF FF FF FF FF FF 01", 64, DecodeFault::None, UINT64_MAX},
        {"FF FF FF FF FF FF FF FF FF 02", 64, DecodeFault::BadVarint, 0},
    };
    for (const auto& c : cases) {
        const Bytes in = hex(c.bytes);
        WireReader r(in);
        const std::uint64_t v = c.width == 16 ? r.u16() : c.width == 32 ? r.u32() : r.u64();
        EXPECT_EQ(r.fault(), c.fault) << c.bytes;
        if (c.fault == DecodeFault::None) {
            EXPECT_EQ(v, c.value) << c.bytes;
        }
    }
}

}  // namespace
