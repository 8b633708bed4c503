// Random and mutated inputs, seeded so a failure repeats. Run under the sanitizers too, where an
// over-read or a leak on an error path is a failure.

#include <gtest/gtest.h>

#include <random>

#include "core/decode_fault_print.hpp"
#include "core/session_samples.hpp"
#include "support/bytes.hpp"
#include "telvano/core/text/debug_render.hpp"
#include "telvano/core/wire/wire.hpp"

using namespace telvano::core;
using wire::DecodeFault;
using wire::WireReader;
using wire::WireWriter;

namespace {

// Whatever decodes is a value the encoder takes back, in canonical form no longer than the
// input, and that form decodes to the same value.
void check_decode(ByteView in) {
    const auto decoded = wire::decode_message(in);
    if (!decoded) {
        ASSERT_EQ(decoded.error(), CoreError::malformed());
        return;
    }
    const auto again = wire::encode_message(*decoded);
    ASSERT_TRUE(again) << telvano::test::spaced_hex(in);
    ASSERT_LE(again->size(), in.size()) << telvano::test::spaced_hex(in);
    const auto round = wire::decode_message(*again);
    ASSERT_TRUE(round) << telvano::test::spaced_hex(in);
    ASSERT_EQ(*round, *decoded) << telvano::test::spaced_hex(in);
}

TEST(WireRobustness, RandomInputs) {
    std::mt19937_64 rng(0x5EED'0001);
    for (int i = 0; i < 20'000; ++i) {
        Bytes in(rng() % 48);
        for (auto& b : in) b = static_cast<std::uint8_t>(rng());
        // Mostly a real tag, so the fields get exercised rather than the tag check alone.
        if (!in.empty() && rng() % 4 != 0) in[0] = static_cast<std::uint8_t>(rng() % 27);
        check_decode(in);
        if (HasFatalFailure()) return;
    }
}

TEST(WireRobustness, MutatedMessages) {
    std::mt19937_64 rng(0x5EED'0002);
    for (const auto& m : telvano::test::session_samples()) {
        const Bytes encoded = *wire::encode_message(m);
        for (int i = 0; i < 400; ++i) {
            Bytes in = encoded;
            const int edits = 1 + static_cast<int>(rng() % 3);
            for (int e = 0; e < edits; ++e) {
                const std::size_t at = in.empty() ? 0 : rng() % in.size();
                switch (rng() % 5) {
                    case 0:
                        if (!in.empty()) in[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
                        break;
                    case 1:
                        if (!in.empty()) in[at] = static_cast<std::uint8_t>(rng());
                        break;
                    case 2:
                        in.insert(in.begin() + static_cast<std::ptrdiff_t>(at),
                                  static_cast<std::uint8_t>(rng()));
                        break;
                    case 3:
                        if (!in.empty()) in.erase(in.begin() + static_cast<std::ptrdiff_t>(at));
                        break;
                    case 4:  // a huge length or count where a small one stood
                        if (!in.empty()) {
                            in[at] = 0xFF;
                            in.insert(in.begin() + static_cast<std::ptrdiff_t>(at) + 1, {0xFF, 0xFF, 0x7F});
                        }
                        break;
                }
            }
            check_decode(in);
            if (HasFatalFailure()) return;
        }
    }
}

// The primitives on random input: a fault stops the cursor for good, and no read runs past
// the end (the sanitizer build sees the latter).
TEST(WireRobustness, PrimitivesOnRandomInput) {
    std::mt19937_64 rng(0x5EED'0003);
    for (int i = 0; i < 5'000; ++i) {
        Bytes in(rng() % 40);
        for (auto& b : in) b = static_cast<std::uint8_t>(rng() % 3 == 0 ? rng() % 8 : rng());
        WireReader r(in);
        std::size_t last = r.remaining();
        for (int op = 0; op < 12; ++op) {
            const bool was_ok = r.ok();
            switch (rng() % 12) {
                case 0: r.u8(); break;
                case 1: r.boolean(); break;
                case 2: r.u16(); break;
                case 3: r.u32(); break;
                case 4: r.u64(); break;
                case 5: r.i32(); break;
                case 6: r.bytes(); break;
                case 7: r.string(); break;
                case 8: r.character(); break;
                case 9: r.socket_addr(); break;
                case 10: r.optional([&] { return r.fixed<16>(); }); break;
                case 11: r.list(wire::kAddrListCap, [&] { return r.socket_addr(); }); break;
            }
            ASSERT_LE(r.remaining(), last);
            if (!was_ok) {
                ASSERT_EQ(r.remaining(), last);
            }
            last = r.remaining();
        }
    }
}

// Random values of every primitive kind read back as written, and the size counter agrees
// with the writer.
TEST(WireRobustness, PrimitivesRoundTrip) {
    std::mt19937_64 rng(0x5EED'0004);
    auto wide = [&] { return rng() >> (rng() % 64); };  // every varint length turns up
    for (int i = 0; i < 2'000; ++i) {
        const auto u16 = static_cast<std::uint16_t>(wide());
        const auto u32 = static_cast<std::uint32_t>(wide());
        const std::uint64_t u64 = wide();
        const auto i32 = static_cast<std::int32_t>(static_cast<std::uint32_t>(wide()));
        Bytes bytes(rng() % 20);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
        std::array<std::uint8_t, 16> ip{};
        for (auto& b : ip) b = static_cast<std::uint8_t>(rng());
        const SocketAddr addr =
            rng() % 2 ? SocketAddr::ipv6(ip, static_cast<std::uint16_t>(rng()))
                      : SocketAddr::ipv4({ip[0], ip[1], ip[2], ip[3]}, static_cast<std::uint16_t>(rng()));
        const std::optional<std::uint32_t> opt = rng() % 2 ? std::optional(u32) : std::nullopt;

        auto write = [&](auto& w) {
            w.u16(u16);
            w.u32(u32);
            w.u64(u64);
            w.i32(i32);
            w.bytes(bytes);
            w.string("ação");
            w.character("€");
            w.socket_addr(addr);
            w.optional(opt, [&](std::uint32_t v) { w.u32(v); });
            w.boolean(u64 & 1);
        };
        WireWriter w;
        write(w);
        wire::SizeCounter n;
        write(n);
        const Bytes out = w.take();
        ASSERT_EQ(n.size(), out.size());
        ASSERT_TRUE(n.ok());

        WireReader r(out);
        EXPECT_EQ(r.u16(), u16);
        EXPECT_EQ(r.u32(), u32);
        EXPECT_EQ(r.u64(), u64);
        EXPECT_EQ(r.i32(), i32);
        EXPECT_EQ(r.bytes(), bytes);
        EXPECT_EQ(r.string(), "ação");
        EXPECT_EQ(r.character(), "€");
        EXPECT_EQ(r.socket_addr(), addr);
        EXPECT_EQ(r.optional([&] { return r.u32(); }), opt);
        EXPECT_EQ(r.boolean(), (u64 & 1) != 0);
        ASSERT_TRUE(r.ok() && r.at_end());
    }
}

}  // namespace
