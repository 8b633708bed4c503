/*
 * Pins the session message format from both sides: fixed hex vectors tie encode_message and
 * decode_message to exact bytes, and hand-made bad bytes and bad values must come back as
 * CoreError::malformed. The shared samples then go through round trips, through every possible cut
 * and through a one-byte extension. The last tests run the codec under AllocCount, so buffer
 * sizing is held to exact numbers and a count sent in the input cannot drive a reservation beyond
 * its limit. Inputs are built before a counter starts, because whatever is allocated during its
 * life is counted.
 */
#include "telvano/core/wire/wire.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "core/alloc_count.hpp"
#include "core/session_samples.hpp"
#include "support/bytes.hpp"
#include "telvano/core/input/input.hpp"
#include "telvano/core/text/debug_render.hpp"

using namespace telvano::core;
using telvano::test::AllocCount;
using telvano::test::hex;
using telvano::test::spaced_hex;

namespace {

// The text is compared with spaced_hex output as a string, so a row needs upper-case pairs with
// one space between them.
struct Vector {
    SessionMessage message;
    const char* bytes;
};

// Numbers travel as varints, low seven bits first: 1920 is 80 0F, that is 0 + 15 * 128. Signed
// ones are zigzagged first, so the wheel's -1 becomes 01 and its 2 becomes 04.
TEST(WireMessages, KnownEncodings) {
    const Vector cases[] = {
        {msg::Bye{}, "02"},
        {msg::RequestFull{}, "08"},
        {Notice::InputBlocked, "0A 00"},
        {msg::Ping{1, 1'700'000'000'000}, "00 01 80 D0 95 FF BC 31"},
        {ScreenInfo{1920, 1080, 64}, "04 80 0F B8 08 40"},
        {InputEvent{input::MouseWheel{-1, 2}}, "09 02 01 04"},
        {InputEvent{input::MouseButton{MouseButton::Right, true}}, "09 01 01 01"},
        {InputEvent{input::Key{Key::character("é"), {.ctrl = true}}}, "09 03 10 02 C3 A9 01 00 00 00"},
        {InputEvent{input::Key{Key::function(5), {.shift = true}}}, "09 03 0F 05 00 00 01 00"},
        {InputEvent{input::Text{"ok"}}, "09 04 02 6F 6B"},
        {InputEvent{input::SecureAttention{}}, "09 05"},
        {msg::DirReply{7, std::nullopt, "x"}, "0C 07 00 01 01 78"},
        {msg::FileOpRequest{3, file_op::Delete{"C:\\a", DeleteMode::Permanent}},
         "13 03 02 04 43 3A 5C 61 01"},
        {msg::FileAck{2, 65'536}, "10 02 80 80 04"},
        {VideoFrame{5, 320, 240, {0xFF, 0xD8, 0xFF}}, "19 05 C0 02 F0 01 03 FF D8 FF"},
        {msg::Recording{true, RecordingMode::CallOnly}, "1A 01 01"},
        {msg::TileBatch{9, {EncodedTile{{0, 64, 64, 64}, TileEncoding::Zstd, {0xAA, 0xBB}}}},
         "05 09 01 00 40 40 40 01 02 AA BB"},
        {msg::FileStart{1, "a.txt", 300, "D"}, "0D 01 05 61 2E 74 78 74 AC 02 01 01 44"},
        {msg::DirRequest{3, std::nullopt}, "0B 03 00"},
        {AudioChunk{1, AudioCodec::ImaAdpcm16k, {}}, "18 01 00 00"},
    };
    for (const auto& c : cases) {
        const std::string name = debug_string(c.message);
        // Each direction is checked against the fixed bytes by itself, so a mistake made alike in
        // encoder and decoder still shows. A plain round trip would let it pass.
        const auto encoded = wire::encode_message(c.message);
        ASSERT_TRUE(encoded) << name;
        EXPECT_EQ(spaced_hex(*encoded), c.bytes) << name;
        const auto decoded = wire::decode_message(hex(c.bytes));
        ASSERT_TRUE(decoded) << name;
        EXPECT_EQ(*decoded, c.message) << name;
    }
}

// 80 00 is zero spread over two bytes: the first carries seven zero bits and the continuation
// flag, the second adds nothing. It therefore selects the same tag as 00, the form the encoder
// writes.
TEST(WireMessages, LongTagFormDecodes) {
    // The reader does not insist on the shortest varint, for tags as for any number.
    const auto decoded = wire::decode_message(hex("80 00 01 80 D0 95 FF BC 31"));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, SessionMessage(msg::Ping{1, 1'700'000'000'000}));
}

// A character field holds at most 4 bytes of UTF-8, which may be more than one character: the
// key arrives as sent, and the input rules refuse it as they refuse other invalid events.
TEST(WireMessages, AKeyOfSeveralCharactersIsAnInvalidEvent) {
    // After the length and the text come four modifier bytes. The last row is a plain e followed
    // by a combining accent: one letter on screen, but two code points, so it counts as several
    // characters.
    const std::pair<const char*, const char*> cases[] = {
        {"09 03 10 02 61 62 00 00 00 00", "ab"},
        {"09 03 10 04 61 62 63 64 00 00 00 00", "abcd"},
        {"09 03 10 03 65 CC 81 00 00 00 00", "e\xCC\x81"},
    };
    for (const auto& [bytes, text] : cases) {
        const auto decoded = wire::decode_message(hex(bytes));
        ASSERT_TRUE(decoded) << bytes;
        // event and key point into decoded, so they are good only within this pass of the loop.
        const auto* event = std::get_if<InputEvent>(&*decoded);
        ASSERT_NE(event, nullptr) << bytes;
        const auto* key = std::get_if<input::Key>(event);
        ASSERT_NE(key, nullptr) << bytes;
        EXPECT_EQ(key->key.ch, text) << bytes;
        EXPECT_FALSE(input::event_is_valid(*event)) << bytes;
    }
    // The counterpart: é also takes two bytes but is one character, which shows that the rule
    // counts characters and not bytes.
    const auto one = wire::decode_message(hex("09 03 10 02 C3 A9 00 00 00 00"));
    ASSERT_TRUE(one);
    EXPECT_TRUE(input::event_is_valid(std::get<InputEvent>(*one)));
}

TEST(WireMessages, MalformedInputs) {
    // The overflow rows go just past their type. In the FileAck id, four FF bytes give 28 one bits
    // and the fifth, 10, adds 16 << 28, which is 2^32 by itself; 0F would be the largest that
    // fits. For the width, FF FF 04 is 16,383 + 4 * 16,384 = 81,919, over 65,535.
    const std::pair<const char*, const char*> cases[] = {
        {"", "empty input"},
        {"1B", "tag 27"},
        {"80 80 80 80 10", "over-long tag"},
        {"02 00", "Bye and one byte more"},
        {"0A 00 00", "Notice and one byte more"},
        {"00 01", "Ping cut short"},
        {"1A 01 02", "RecordingMode 2"},
        {"18 00 01 00", "AudioCodec 1"},
        {"0A 01", "Notice 1"},
        {"09 06", "InputEvent 6"},
        {"09 01 03 01", "MouseButton 3"},
        {"09 01 00 02", "button down byte 2"},
        {"09 03 11 00 00 00 00", "Key 17"},
        {"09 03 10 05 61 62 63 64 65 00 00 00 00", "key character of 5 bytes"},
        {"09 03 10 00 00 00 00 00", "key character of 0 bytes"},
        {"09 03 10 01 80 00 00 00 00", "key character not UTF-8"},
        {"09 03 00 00 00 02 00", "modifier byte 2"},
        {"09 04 02 C3 28", "input text not UTF-8"},
        {"03 02", "bool byte 2"},
        {"0B 01 02", "option byte 2"},
        {"0C 01 01 00 00 05 00", "DirReply entries cut short"},
        {"0C 01 01 00 00 01 01 61 02 00 00", "FileEntry is_dir byte 2"},
        {"15 02 C3 28 00", "chat text not UTF-8"},
        {"05 00 01 00 00 00 00 03 00", "TileEncoding 3"},
        {"05 00 01 00 00 00 00 00 05 01 02", "tile data cut short"},
        {"13 01 05", "FileOp 5"},
        {"13 01 02 00 02", "DeleteMode 2"},
        {"0F 01 00000000000000000000000000000000000000000000000000000000000000", "sha256 of 31 bytes"},
        {"0E 01 0A 00", "chunk announcing 10 bytes with 1"},
        {"00 FF FF FF FF FF FF FF FF FF 02 00", "Ping seq over u64"},
        {"10 FF FF FF FF 10 00", "FileAck id over u32"},
        {"19 00 FF FF 04 00 00", "Video width over u16"},
        {"16 01 02", "MediaState cam byte 2"},
    };
    for (const auto& [bytes, what] : cases) {
        const auto decoded = wire::decode_message(hex(bytes));
        // The streamed part runs only when the assertion fails, which is when decoded holds a
        // value, so the dereference is valid there.
        ASSERT_FALSE(decoded) << what << ": " << debug_string(*decoded);
        EXPECT_EQ(decoded.error(), CoreError::malformed()) << what;
    }
}

TEST(WireMessages, EveryVariantRoundTrips) {
    std::set<std::size_t> tags;
    for (const auto& m : telvano::test::session_samples()) {
        const std::string name = debug_string(m);
        tags.insert(m.index());
        const auto encoded = wire::encode_message(m);
        ASSERT_TRUE(encoded) << name;
        ASSERT_FALSE(encoded->empty());
        // The tag is the alternative's index in SessionMessage, so reordering the variant changes
        // the wire format. One byte is enough while the index stays below 128.
        EXPECT_EQ((*encoded)[0], m.index()) << name;
        const auto decoded = wire::decode_message(*encoded);
        ASSERT_TRUE(decoded) << name;
        EXPECT_EQ(*decoded, m) << name;
        // With room around it for a record's header and tag: the same bytes between them.
        const auto roomy = wire::encode_message(m, 8, 16);
        ASSERT_TRUE(roomy) << name;
        // 8 bytes in front and 16 behind make the 24; what the spare bytes contain is not checked.
        ASSERT_EQ(roomy->size(), encoded->size() + 24) << name;
        EXPECT_TRUE(std::equal(encoded->begin(), encoded->end(), roomy->begin() + 8)) << name;
    }
    // A new message type without a sample fails here, since its index never enters the set.
    EXPECT_EQ(tags.size(), std::variant_size_v<SessionMessage>);
}

TEST(WireMessages, NoPrefixAndNoExtensionDecodes) {
    // A decode yields a whole message or nothing: every cut of every sample fails, and so does
    // every sample with a byte appended.
    for (const auto& m : telvano::test::session_samples()) {
        const Bytes encoded = *wire::encode_message(m);
        for (std::size_t n = 0; n < encoded.size(); ++n) {
            // The view shares the full buffer, so the cut-off bytes still lie right behind it. A
            // decoder that ignored the view's length would find the whole message and fail this
            // check.
            EXPECT_FALSE(wire::decode_message(ByteView(encoded.data(), n)))
                << debug_string(m) << " cut to " << n << " bytes";
        }
        Bytes longer = encoded;
        longer.push_back(0);
        EXPECT_FALSE(wire::decode_message(longer)) << debug_string(m);
    }
}

TEST(WireMessages, EncodeRefusesWhatNoDecoderAccepts) {
    // The enum rows cast in the first number past the valid ones, the same 17, 2, 3 and 1 that
    // decoding refuses. ED A0 80 has the shape of UTF-8 but spells the surrogate U+D800, which
    // UTF-8 does not allow.
    const std::pair<SessionMessage, const char*> cases[] = {
        {msg::Chat{"\xC3\x28", 0}, "text not UTF-8"},
        {msg::DirRequest{1, std::string("\xFF")}, "optional path not UTF-8"},
        {msg::DirReply{1, DirListing{"/", std::nullopt, {{"\xED\xA0\x80", false, 0, 0}}}, std::nullopt},
         "entry name not UTF-8"},
        {InputEvent{input::Key{Key::character(""), {}}}, "empty key character"},
        {InputEvent{input::Key{Key::character("ab"), {}}}, "two key characters"},
        {InputEvent{input::Key{Key::character("\xC3"), {}}}, "key character cut short"},
        {InputEvent{input::Key{Key{static_cast<Key::Code>(17), 0, {}}, {}}}, "key code out of range"},
        {msg::Recording{true, static_cast<RecordingMode>(2)}, "recording mode out of range"},
        {msg::TileBatch{1, {EncodedTile{{}, static_cast<TileEncoding>(3), {}}}},
         "tile encoding out of range"},
        {AudioChunk{1, static_cast<AudioCodec>(1), {}}, "audio codec out of range"},
    };
    for (const auto& [m, what] : cases) {
        const auto encoded = wire::encode_message(m);
        ASSERT_FALSE(encoded) << what;
        EXPECT_EQ(encoded.error(), CoreError::malformed()) << what;
    }
}

msg::TileBatch big_batch(std::size_t tiles, std::size_t tile_bytes) {
    msg::TileBatch batch{77, {}};
    for (std::size_t i = 0; i < tiles; ++i) {
        Bytes data(tile_bytes, static_cast<std::uint8_t>(i));
        // Tiles are laid out 30 to a row: tile 31 lands at x = 64, y = 64. The fill byte is the
        // index, so up to 256 tiles all differ and a swapped pair would break the equality check.
        const auto x = static_cast<std::uint32_t>(i % 30) * 64, y = static_cast<std::uint32_t>(i / 30) * 64;
        batch.tiles.push_back(EncodedTile{{x, y, 64, 64}, TileEncoding::Raw, std::move(data)});
    }
    return batch;
}

TEST(WireMessages, LargeTileBatchAllocatesOncePerBuffer) {
    // 4 MiB of tile data.
    const SessionMessage message = big_batch(256, 16'384);
    Bytes encoded;
    {
        AllocCount allocs;
        // Assigning from the temporary takes over its buffer, so this adds no second allocation.
        encoded = *wire::encode_message(message);
        // One buffer, reserved at the exact size.
        EXPECT_EQ(allocs.stats().count, 1u);
        EXPECT_EQ(allocs.stats().bytes, encoded.size());
    }
    EXPECT_EQ(encoded.capacity(), encoded.size());
    {
        AllocCount allocs;
        auto decoded = wire::decode_message(encoded);
        ASSERT_TRUE(decoded);
        // The tile list once, and each tile's data once, straight from the input.
        EXPECT_EQ(allocs.stats().count, 257u);
        // The exact total also rules out spare capacity: the list is sized for 256 tiles at once
        // and each data buffer for its 16,384 bytes.
        EXPECT_EQ(allocs.stats().bytes, 256 * 16'384 + 256 * sizeof(EncodedTile));
        EXPECT_EQ(*decoded, message);
    }
}

TEST(WireMessages, HugeTileCountOnShortInputReservesNothing) {
    // A TileBatch announcing 1,000,000 tiles, with one whole tile and then nothing.
    const Bytes in = hex("05 01 C0 84 3D 00 00 40 40 00 01 AA");
    AllocCount allocs;
    const auto decoded = wire::decode_message(in);
    EXPECT_FALSE(decoded);
    // The one tile that arrived and the list growth behind it; no reservation for the count.
    EXPECT_LE(allocs.stats().largest, 4 * sizeof(EncodedTile));
}

TEST(WireMessages, TileReservationIsCapped) {
    // 30,000 tiles announced over 30,000 zero bytes: the input could hold the count, so the
    // list is reserved, but only up to the cap. Six zeros make one empty tile, so 5,000 tiles
    // arrive within the reservation and then the input ends.
    Bytes in = hex("05 00 B0 EA 01");
    in.resize(in.size() + 30'000, 0);
    AllocCount allocs;
    EXPECT_FALSE(wire::decode_message(in));
    // Equality works in both directions: reserving for all 30,000 tiles would give a larger block,
    // and so would growing past the cap. It relies on kTileListCap being at least the 5,000 tiles
    // that arrive.
    EXPECT_EQ(allocs.stats().largest, wire::kTileListCap * sizeof(EncodedTile));
}

}  // namespace
