/*
 * Checks that p2p::decode_choice turns bytes into a P2pChoice or a Malformed error, and that
 * p2p::encode_choice writes bytes the decoder reads back. The accepted form is a tag in base-128
 * groups that must come to 0, then one byte that is 0 or 1, then the end of the input.
 */
#include "telvano/core/p2p/choice.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

using namespace telvano::core;

namespace {

struct Case {
    Bytes payload;
    std::optional<bool> direct;  // none: Malformed
};

TEST(DecodeChoice, Table) {
    // A tag byte gives its low seven bits, and 0x80 says another follows. The fifth byte therefore
    // starts at bit 28: 0x01 there makes 2^28, and above 15 it would pass 32 bits.
    const std::vector<Case> cases = {
        {{0x00, 0x00}, false},
        {{0x00, 0x01}, true},
        {{0x80, 0x00, 0x01}, true},                     // tag 0 in two bytes
        {{0x80, 0x80, 0x80, 0x80, 0x00, 0x00}, false},  // five tag bytes, the last 0
        {{}, std::nullopt},
        {{0x00}, std::nullopt},                                      // no direct byte
        {{0x00, 0x02}, std::nullopt},                                // direct is neither 0 nor 1
        {{0x01, 0x01}, std::nullopt},                                // tag 1
        {{0x00, 0x01, 0x00}, std::nullopt},                          // a byte after the choice
        {{0x80}, std::nullopt},                                      // tag cut short
        {{0x80, 0x80, 0x80, 0x80, 0x10, 0x00}, std::nullopt},        // fifth byte above 15
        {{0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0x00}, std::nullopt},  // six tag bytes
        {{0x80, 0x80, 0x80, 0x80, 0x01, 0x00}, std::nullopt},        // tag 2^28, not 0
    };
    for (const Case& c : cases) {
        const Result<P2pChoice> r = p2p::decode_choice(ByteView(c.payload));
        // Asks whether a value is expected, not whether it is true, so the rows with false come
        // here too.
        if (c.direct) {
            ASSERT_TRUE(r.has_value()) << ::testing::PrintToString(c.payload);
            EXPECT_EQ(r->direct, *c.direct) << ::testing::PrintToString(c.payload);
        } else {
            ASSERT_FALSE(r.has_value()) << ::testing::PrintToString(c.payload);
            EXPECT_TRUE(r.error().is(CoreError::Kind::Malformed));
        }
    }
}

TEST(DecodeChoice, EncodeRoundTrips) {
    for (const bool direct : {false, true}) {
        const Bytes b = p2p::encode_choice(P2pChoice{direct});
        EXPECT_EQ(b, (Bytes{0x00, static_cast<std::uint8_t>(direct)}));
        EXPECT_EQ(p2p::decode_choice(ByteView(b)), P2pChoice{direct});
    }
}

}  // namespace
