/*
 * Checks the wire primitives: varints, zigzag integers, booleans, optionals, text, byte vectors,
 * socket addresses and enum counts. Tables pair values or hex strings with the bytes or the
 * DecodeFault expected. Encoding goes through a WireWriter, in several tests with a SizeCounter
 * given the same calls, so that the measured size can be held against the real one. Decoding goes
 * through a WireReader, which records its first fault; the tables therefore look at a decoded
 * value only where no fault is expected, and at_end shows that nothing was left over.
 */
#include <gtest/gtest.h>

#include <climits>

#include "core/alloc_count.hpp"
#include "core/decode_fault_print.hpp"
#include "support/bytes.hpp"
#include "telvano/core/wire/codec.hpp"

using namespace telvano::core;
using telvano::test::AllocCount;
using telvano::test::hex;
using telvano::test::spaced_hex;
using wire::DecodeFault;
using wire::WireReader;
using wire::WireWriter;

namespace {

// What `put` writes through a WireWriter, and what a SizeCounter doing the same measured.
struct Encoded {
    Bytes bytes;
    std::size_t counted;
};
// put runs twice, once for each sink, so it must be a generic callable that uses only calls both
// sinks offer and has no side effects that matter the second time.
template <class Put>
Encoded encoded(Put put) {
    WireWriter w;
    wire::SizeCounter n;
    put(w);
    put(n);
    return {w.take(), n.size()};
}

// Seven bits go in each byte, lowest group first, and the high bit says that more follow. 300 is 2
// * 128 + 44, so it becomes 44 | 0x80 = AC, then 02.
TEST(CodecVarint, WritesShortestForm) {
    struct Case {
        int width;
        std::uint64_t value;
        const char* bytes;
    };
    const Case cases[] = {
        {32, 0, "00"},
        {32, 127, "7F"},
        {32, 128, "80 01"},
        {32, 300, "AC 02"},
        {32, 16384, "80 80 01"},
        {32, 4294967295u, "FF FF FF FF 0F"},
        {16, 65535, "FF FF 03"},
        {64, UINT64_MAX, "FF FF FF FF FF FF FF FF FF 01"},
        {64, 1'700'000'000'000, "80 D0 95 FF BC 31"},
    };
    for (const auto& c : cases) {
        WireWriter w;
        wire::SizeCounter n;
        if (c.width == 16) {
            w.u16(static_cast<std::uint16_t>(c.value));
            n.u16(static_cast<std::uint16_t>(c.value));
        } else if (c.width == 32) {
            w.u32(static_cast<std::uint32_t>(c.value));
            n.u32(static_cast<std::uint32_t>(c.value));
        } else {
            wire::write_u64(w, c.value);
            n.u64(c.value);
        }
        const Bytes out = w.take();
        EXPECT_EQ(spaced_hex(out), c.bytes) << c.value;
        EXPECT_EQ(n.size(), out.size()) << c.value;
    }
}

// The last byte a width allows may carry only the bits left over: 2 of them for 16 bits (up to
// 03), 4 for 32 (up to 0F), 1 for 64 (up to 01). FF FF 04 would be 81,919, past 65,535. A
// continuation bit on that last byte is BadVarint, while input that stops earlier is EndOfInput.
// Longer than necessary forms such as 80 00 are accepted, although the writer produces the
// shortest.
TEST(CodecVarint, ReadLimits) {
    struct Case {
        const char* bytes;
        int width;  // 16, 32 or 64
        DecodeFault fault;
        std::uint64_t value;
    };
    const Case cases[] = {
        {"FF FF 03", 16, DecodeFault::None, 65535},
        {"FF FF 04", 16, DecodeFault::BadVarint, 0},
        {"FF FF FF", 16, DecodeFault::BadVarint, 0},
        {"FF FF FF FF 0F", 32, DecodeFault::None, 4294967295u},
        {"FF FF FF FF 10", 32, DecodeFault::BadVarint, 0},
        {"FF FF FF FF FF", 32, DecodeFault::BadVarint, 0},
        {"80 00", 32, DecodeFault::None, 0},
        {"80 80 80 80 00", 32, DecodeFault::None, 0},
        {"80", 32, DecodeFault::EndOfInput, 0},
        {"", 32, DecodeFault::EndOfInput, 0},
        {"FF FF FF FF FF FF FF FF FF 01", 64, DecodeFault::None, UINT64_MAX},
        {"FF FF FF FF FF FF FF FF FF 02", 64, DecodeFault::BadVarint, 0},
        {"80 80 80 80 80 80 80 80 80 80", 64, DecodeFault::BadVarint, 0},
    };
    for (const auto& c : cases) {
        const Bytes in = hex(c.bytes);
        WireReader r(in);
        const std::uint64_t v = c.width == 16 ? r.u16() : c.width == 32 ? r.u32() : wire::read_u64(r);
        EXPECT_EQ(r.fault(), c.fault) << c.bytes;
        if (c.fault == DecodeFault::None) {
            EXPECT_EQ(v, c.value) << c.bytes;
            EXPECT_TRUE(r.at_end()) << c.bytes;
        }
    }
}

// Non-negative n is sent as 2n and negative n as -2n - 1, so small magnitudes stay short: -3
// becomes 5. INT32_MIN maps to 4,294,967,295 and INT32_MAX to 4,294,967,294, so both ends of the
// range take five bytes.
TEST(CodecZigzag, MapsBothWays) {
    struct Case {
        std::int32_t value;
        const char* bytes;
    };
    const Case cases[] = {
        {0, "00"},
        {-1, "01"},
        {1, "02"},
        {-2, "03"},
        {2, "04"},
        {-3, "05"},
        {INT32_MIN, "FF FF FF FF 0F"},
        {INT32_MAX, "FE FF FF FF 0F"},
    };
    for (const auto& c : cases) {
        const auto [out, counted] = encoded([&](auto& s) { s.i32(c.value); });
        EXPECT_EQ(spaced_hex(out), c.bytes) << c.value;
        EXPECT_EQ(counted, out.size()) << c.value;
        WireReader r(out);
        EXPECT_EQ(r.i32(), c.value);
        EXPECT_TRUE(r.ok() && r.at_end());
    }
}

TEST(CodecScalars, BoolAndOptionalBytes) {
    struct Case {
        const char* bytes;
        bool optional;  // read as an optional u8 instead of a bool
        DecodeFault fault;
    };
    const Case cases[] = {
        {"00", false, DecodeFault::None},      {"01", false, DecodeFault::None},
        {"02", false, DecodeFault::BadBool},   {"FF", false, DecodeFault::BadBool},
        {"", false, DecodeFault::EndOfInput},  {"00", true, DecodeFault::None},
        {"01 07", true, DecodeFault::None},    {"02 07", true, DecodeFault::BadOption},
        {"01", true, DecodeFault::EndOfInput},
    };
    for (const auto& c : cases) {
        const Bytes in = hex(c.bytes);
        WireReader r(in);
        if (c.optional) {
            // The callback reads the value when the tag byte is 01. A tag of 02 is BadOption even
            // with a value byte behind it, and 01 with nothing behind it is EndOfInput.
            const auto v = r.optional([&] { return r.u8(); });
            if (c.fault == DecodeFault::None) {
                // in[0] is the tag. It is looked at only in fault-free cases, because the table
                // also holds an empty input.
                EXPECT_EQ(v.has_value(), in[0] == 1) << c.bytes;
            }
        } else {
            const bool v = r.boolean();
            if (c.fault == DecodeFault::None) {
                EXPECT_EQ(v, in[0] == 1) << c.bytes;
            }
        }
        EXPECT_EQ(r.fault(), c.fault) << c.bytes;
    }
}

// Both forms are a varint length followed by UTF-8 bytes. A character must have a length of 1 to
// 4, and its bad bytes are reported as BadChar where a string reports BadUtf8.
TEST(CodecText, StringsAndCharacters) {
    struct Case {
        const char* bytes;
        bool character;
        DecodeFault fault;
        std::string value;
    };
    const Case cases[] = {
        {"00", false, DecodeFault::None, ""},
        {"03 6F 6C C3", false, DecodeFault::BadUtf8, ""},  // cut inside a character
        {"04 6F 6C C3 A1", false, DecodeFault::None, "olá"},
        {"0A 61 61 61 61 61 61 61 61 61", false, DecodeFault::EndOfInput, ""},  // 10 announced, 9 left
        {"02 C3 28", false, DecodeFault::BadUtf8, ""},
        {"03 ED A0 80", false, DecodeFault::BadUtf8, ""},  // a surrogate
        {"02 C0 80", false, DecodeFault::BadUtf8, ""},     // overlong NUL
        {"FF FF FF FF FF FF FF FF FF 02", false, DecodeFault::BadVarint, ""},
        {"01 61", true, DecodeFault::None, "a"},
        {"02 61 62", true, DecodeFault::None, "ab"},  // kept whole, for the input rules to refuse
        {"02 C3 A9", true, DecodeFault::None, "é"},
        {"04 F0 9F 98 80", true, DecodeFault::None, "\xF0\x9F\x98\x80"},
        {"05 61 62 63 64 65", true, DecodeFault::BadChar, ""},
        {"05", true, DecodeFault::BadChar, ""},  // the length is judged before the bytes
        {"00", true, DecodeFault::BadChar, ""},
        {"01 80", true, DecodeFault::BadChar, ""},
        {"02 C3", true, DecodeFault::EndOfInput, ""},
    };
    for (const auto& c : cases) {
        const Bytes in = hex(c.bytes);
        WireReader r(in);
        const std::string v = c.character ? r.character() : wire::read_string(r);
        EXPECT_EQ(r.fault(), c.fault) << c.bytes;
        if (c.fault == DecodeFault::None) {
            EXPECT_EQ(v, c.value) << c.bytes;
            EXPECT_TRUE(r.at_end()) << c.bytes;
        }
    }
}

TEST(CodecBytes, VectorsAndFixedArrays) {
    // Two length-prefixed vectors, the second empty, then sixteen raw bytes: a fixed array has no
    // length in front.
    const Bytes in = hex("03 01 02 FF 00 0102030405060708090A0B0C0D0E0F10");
    WireReader r(in);
    EXPECT_EQ(wire::read_bytes(r), (Bytes{1, 2, 255}));
    EXPECT_EQ(wire::read_bytes(r), Bytes{});
    const auto a = wire::read_array16(r);
    EXPECT_EQ(a[0], 1);
    EXPECT_EQ(a[15], 16);
    EXPECT_TRUE(r.ok() && r.at_end());
    // Nothing is left by now, so this read can only fail; its result is ignored.
    wire::read_array32(r);
    EXPECT_EQ(r.fault(), DecodeFault::EndOfInput);

    WireWriter w;
    wire::write_bytes(w, Bytes{1, 2, 255});
    w.bytes(Bytes{});
    w.fixed(a);
    // The three writes mirror the three successful reads, so the output must equal the original
    // input byte for byte.
    EXPECT_EQ(w.take(), in);
}

// An address is a tag (00 for IPv4, 01 for IPv6), 4 or 16 address bytes, then the port as a
// varint. Port 7000 is 54 * 128 + 88, which gives D8 36; port 443 is 3 * 128 + 59, which gives BB
// 03.
TEST(CodecSocketAddr, Table) {
    // The braces zero the array, so setting the last byte alone gives ::1.
    std::array<std::uint8_t, 16> loop6{};
    loop6[15] = 1;
    std::array<std::uint8_t, 16> doc6{0x20, 0x01, 0x0d, 0xb8};
    doc6[15] = 0x42;
    struct Case {
        SocketAddr addr;
        const char* bytes;
        const char* text;
    };
    const Case cases[] = {
        {SocketAddr::ipv4({127, 0, 0, 1}, 7000), "00 7F 00 00 01 D8 36", "127.0.0.1:7000"},
        {SocketAddr::ipv4({203, 0, 113, 7}, 0), "00 CB 00 71 07 00", "203.0.113.7:0"},
        {SocketAddr::ipv4({255, 255, 255, 255}, 65535), "00 FF FF FF FF FF FF 03", "255.255.255.255:65535"},
        {SocketAddr::ipv6(loop6, 443), "01 00000000000000000000000000000001 BB 03", "[::1]:443"},
        {SocketAddr::ipv6(doc6, 51000), "01 20010DB8000000000000000000000042 B8 8E 03",
         "[2001:db8::42]:51000"},
    };
    for (const auto& c : cases) {
        const auto [out, counted] = encoded([&](auto& s) { s.socket_addr(c.addr); });
        EXPECT_EQ(out, hex(c.bytes)) << c.text;
        EXPECT_EQ(counted, out.size()) << c.text;
        EXPECT_EQ(c.addr.to_string(), c.text);
        WireReader r(out);
        EXPECT_EQ(wire::read_socket_addr(r), c.addr) << c.text;
        EXPECT_TRUE(r.ok() && r.at_end()) << c.text;
    }

    // An unknown tag is BadValue although a well-formed IPv4 body follows. A missing port counts
    // as end of input just like a cut address, and FF FF 04 is a port beyond 16 bits.
    const std::pair<const char*, DecodeFault> bad[] = {
        {"02 7F 00 00 01 D8 36", DecodeFault::BadValue},
        {"00 7F 00 00", DecodeFault::EndOfInput},
        {"00 7F 00 00 01", DecodeFault::EndOfInput},
        {"01 00000000000000000000000000000001", DecodeFault::EndOfInput},
        {"00 7F 00 00 01 FF FF 04", DecodeFault::BadVarint},
    };
    for (const auto& [bytes, fault] : bad) {
        const Bytes in = hex(bytes);
        WireReader r(in);
        r.socket_addr();
        EXPECT_EQ(r.fault(), fault) << bytes;
    }
}

// Enums declared as the messages declare theirs, and one with a gap, whose values past it are
// not on the wire.
enum class Three : std::uint8_t { A, B, C };
struct Holder {
    enum class Nested { X, Y };
};
enum Plain { P0, P1, P2, P3 };
enum class Gap { A, B, D = 3 };

// The count runs up from zero and stops at the first value without an enumerator. Gap has 0 and 1
// but no 2, so it counts 2 and D = 3 is left out.
TEST(CodecEnumCount, CountsTheEnumeratorsFromZero) {
    EXPECT_EQ(wire::kEnumCount<Three>, 3u);
    EXPECT_EQ(wire::kEnumCount<Holder::Nested>, 2u);
    EXPECT_EQ(wire::kEnumCount<Plain>, 4u);
    EXPECT_EQ(wire::kEnumCount<Gap>, 2u);
}

TEST(CodecReader, FirstFaultSticks) {
    const Bytes in = hex("02 05 06");
    WireReader r(in);
    EXPECT_FALSE(r.boolean());
    EXPECT_EQ(r.fault(), DecodeFault::BadBool);
    // Later reads neither succeed nor move on, and the first fault is the one reported.
    EXPECT_EQ(r.u8(), 0);
    EXPECT_EQ(r.u32(), 0u);
    EXPECT_EQ(r.string(), "");
    // The failed boolean did consume its byte: three bytes less one leaves two, and the reads
    // after it took nothing.
    EXPECT_EQ(r.remaining(), 2u);
    EXPECT_EQ(r.fault(), DecodeFault::BadBool);
}

TEST(CodecReader, DecodeAllNeedsExactConsumption) {
    // The braces matter: they make the two reads run left to right, an order that parentheses
    // would leave unspecified.
    auto read_pair = [](WireReader& r) { return std::pair{r.u32(), r.u32()}; };
    EXPECT_EQ(WireReader::decode_all(hex("AC 02 01"), read_pair),
              (std::pair<std::uint32_t, std::uint32_t>{300, 1}));
    EXPECT_FALSE(WireReader::decode_all(hex("AC 02 01 00"), read_pair));  // one byte left over
    // 300 is read, but the second number is missing.
    EXPECT_FALSE(WireReader::decode_all(hex("AC 02"), read_pair));
    const auto err = WireReader::decode_all(hex(""), read_pair);
    ASSERT_FALSE(err);
    // The caller gets the general malformed error, not the reader's DecodeFault.
    EXPECT_EQ(err.error(), CoreError::malformed());
}

// An announced length reserves nothing until the input can hold it (lists: see the TileBatch
// tests).
TEST(CodecReservation, HugeLengthOnShortInput) {
    // A byte vector announcing 4,000,000,000 bytes, followed by 20 bytes.
    Bytes in = hex("80 D0 AC F3 0E");
    in.resize(in.size() + 20, 0xAB);
    // Created after the input is built, so that the input's own allocations are not counted.
    AllocCount allocs;
    WireReader r(in);
    const Bytes v = r.bytes();
    EXPECT_EQ(r.fault(), DecodeFault::EndOfInput);
    EXPECT_TRUE(v.empty());
    // The announced length has to be compared with the 20 bytes remaining before any buffer is
    // made; allocating first and failing later would show up here.
    EXPECT_EQ(allocs.stats().count, 0u);
}

}  // namespace
