/*
 * Seals plaintexts into numbered records and opens them again, with a sending and a receiving
 * cipher made from one key, each keeping its own counter. Sealing writes the sender's counter into
 * the record and moves it on by one; opening takes the number from the record, refuses one below
 * the receiver's counter, and on success moves to one past it. Expected bytes come from a second
 * cipher in step with the first, or from a direct libsodium call, so the wire format is also
 * checked from outside the code under test.
 */
#include "telvano/core/crypto/records.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <limits>

#include "support/bytes.hpp"
#include "telvano/core/crypto/crypto.hpp"

using namespace telvano::core;
using telvano::test::seq;

namespace {

// A cipher whose counter stands here is spent, so kMax - 1 is the highest number a record can go
// out with.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// One random key per test. Each cipher made from it has an independent counter, so sender and
// receiver agree only through the records passed between them.
struct Pair {
    std::array<std::uint8_t, 32> key{};
    Pair() { crypto::random_bytes(key); }
    SessionCipher cipher(std::uint64_t counter = 0) const { return SessionCipher(key, counter); }
};

// Little-endian, read from the highest byte down so that each shift makes room for the next lower
// one: bytes 01 02 00 ... give 0x0201. The record must hold at least 8 bytes.
std::uint64_t record_number(const Bytes& r) {
    std::uint64_t c = 0;
    for (int i = 7; i >= 0; --i) c = (c << 8) | r[static_cast<std::size_t>(i)];
    return c;
}

// A record made with libsodium directly: the wire format (nonce = 4 zero bytes || counter LE,
// no associated data), also for a number seal would never use.
Bytes raw_record(const std::array<std::uint8_t, 32>& key, std::uint64_t c, ByteView plain) {
    // 8 bytes of number, ciphertext as long as the plaintext, then a 16-byte tag: 24 bytes more
    // than the plaintext.
    Bytes r(8 + plain.size() + 16);
    std::array<std::uint8_t, 12> nonce{};
    // Each byte goes to the header and to the nonce, after its four zero bytes: for c = 0x0102,
    // r[0] and nonce[4] get 02, r[1] and nonce[5] get 01.
    for (int i = 0; i < 8; ++i)
        r[static_cast<std::size_t>(i)] = nonce[4 + static_cast<std::size_t>(i)] =
            static_cast<std::uint8_t>(c >> (8 * i));
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(r.data() + 8, r.data() + 8 + plain.size(), nullptr,
                                                       plain.data(), plain.size(), nullptr, 0, nullptr,
                                                       nonce.data(), key.data());
    return r;
}

TEST(Records, SealedInOrderOpenInOrderAndMatchTheWireFormat) {
    Pair p;
    auto tx = p.cipher();
    auto rx = p.cipher();
    const auto m0 = seq(1, 100), m1 = seq(7, 3);
    auto r0 = session::seal(tx, m0);
    auto r1 = session::seal(tx, m1);
    ASSERT_TRUE(r0 && r1);
    EXPECT_EQ(record_number(*r0), 0u);
    EXPECT_EQ(record_number(*r1), 1u);
    EXPECT_EQ(r0->size(), m0.size() + 24);
    EXPECT_EQ(tx.counter(), 2u);
    // Whole records can be compared because nothing random goes into them: key, number and
    // plaintext fix each byte.
    EXPECT_EQ(*r0, raw_record(p.key, 0, m0));

    auto o0 = session::open(rx, *r0);
    ASSERT_TRUE(o0);
    EXPECT_EQ(*o0, m0);
    EXPECT_EQ(rx.counter(), 1u);
    auto o1 = session::open(rx, *r1);
    ASSERT_TRUE(o1);
    EXPECT_EQ(*o1, m1);
    EXPECT_EQ(rx.counter(), 2u);
}

TEST(Records, EmptyPlaintextIsA24ByteRecord) {
    Pair p;
    auto tx = p.cipher();
    auto rx = p.cipher();
    auto r = session::seal(tx, {});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), 24u);
    auto o = session::open(rx, *r);
    ASSERT_TRUE(o);
    EXPECT_TRUE(o->empty());
}

TEST(Records, ReplayAndOlderRecordsAreRefusedGapsAreNot) {
    Pair p;
    auto tx = p.cipher();
    std::vector<Bytes> records;
    for (int i = 0; i < 6; ++i) records.push_back(*session::seal(tx, seq(static_cast<std::uint8_t>(i), 10)));

    auto rx = p.cipher();
    ASSERT_TRUE(session::open(rx, records[0]));
    auto replay = session::open(rx, records[0]);
    ASSERT_FALSE(replay);
    EXPECT_EQ(replay.error(), CoreError::crypto());
    EXPECT_EQ(rx.counter(), 1u);

    ASSERT_TRUE(session::open(rx, records[1]));
    // Numbers 2 to 4 are skipped and given up. The counter goes to 6, so record 4 is now too old
    // although it was never opened.
    ASSERT_TRUE(session::open(rx, records[5]));
    EXPECT_EQ(rx.counter(), 6u);
    auto late = session::open(rx, records[4]);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), CoreError::crypto());
    EXPECT_EQ(rx.counter(), 6u);
}

TEST(Records, AnyFlippedBitFailsAndLeavesTheCounter) {
    Pair p;
    // Starting at 3 lets the flip of bit 0x04 in the low byte raise the number, 3 to 7; a lowered
    // one would be refused as old without testing the tag.
    auto tx = p.cipher(3);
    const auto plain = seq(0, 40);
    const Bytes record = *session::seal(tx, plain);
    // With 40 bytes of plaintext the record has 64: number in 0 to 7, ciphertext in 8 to 47, tag
    // in 48 to 63.
    struct Flip {
        const char* what;
        std::size_t byte;
        std::uint8_t mask;
    };
    // Counter bytes are flipped upwards so the record is still new enough to be authenticated.
    for (const Flip f : {Flip{"counter low byte", 0, 0x04}, Flip{"counter high byte", 7, 0x80},
                         Flip{"first ciphertext byte", 8, 0x01}, Flip{"last ciphertext byte", 47, 0x10},
                         Flip{"first tag byte", 48, 0x01}, Flip{"last tag byte", 63, 0x80}}) {
        SCOPED_TRACE(f.what);
        auto rx = p.cipher(3);
        Bytes bad = record;
        bad[f.byte] ^= f.mask;
        auto r = session::open(rx, bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), CoreError::crypto());
        EXPECT_EQ(rx.counter(), 3u);
    }
    auto rx = p.cipher(3);
    EXPECT_EQ(*session::open(rx, record), plain);
}

TEST(Records, ShortRecordsAndWrongKeys) {
    Pair p, other;
    auto rx = p.cipher();
    // 23 bytes cannot hold a number and a tag, so the shape is wrong. 24 zero bytes are a
    // well-formed empty record numbered 0 and fail only at the tag.
    auto short_r = session::open(rx, Bytes(23, 0));
    ASSERT_FALSE(short_r);
    EXPECT_EQ(short_r.error(), CoreError::malformed());
    auto bad_tag = session::open(rx, Bytes(24, 0));
    ASSERT_FALSE(bad_tag);
    EXPECT_EQ(bad_tag.error(), CoreError::crypto());

    auto tx = other.cipher();
    auto wrong_key = session::open(rx, *session::seal(tx, seq(0, 5)));
    ASSERT_FALSE(wrong_key);
    EXPECT_EQ(wrong_key.error(), CoreError::crypto());
    EXPECT_EQ(rx.counter(), 0u);
}

TEST(Records, LastUsableCounter) {
    Pair p;
    auto tx = p.cipher(kMax - 1);
    auto last = session::seal(tx, seq(0, 8));
    ASSERT_TRUE(last);
    EXPECT_EQ(record_number(*last), kMax - 1);
    EXPECT_EQ(tx.counter(), kMax);
    // Going on would wrap the counter to 0 and repeat nonces under the same key, so the refusal
    // must also leave the counter alone.
    auto after = session::seal(tx, seq(0, 8));
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(), CoreError::crypto());
    EXPECT_EQ(tx.counter(), kMax);

    auto rx = p.cipher(kMax - 1);
    ASSERT_TRUE(session::open(rx, *last));
    EXPECT_EQ(rx.counter(), kMax);

    // A genuine record numbered 2^64 - 1 authenticates but is still refused.
    auto rx2 = p.cipher();
    // Accepting this number would need a counter of 2^64, which wraps to 0 and would let old
    // records in again.
    auto top = session::open(rx2, raw_record(p.key, kMax, seq(0, 8)));
    ASSERT_FALSE(top);
    EXPECT_EQ(top.error(), CoreError::crypto());
    EXPECT_EQ(rx2.counter(), 0u);
}

TEST(Records, KeylessCiphersRefuseEverything) {
    Pair p;
    SessionCipher moved_from = p.cipher();
    SessionCipher live = std::move(moved_from);
    SessionCipher defaulted;
    const std::array<std::uint8_t, 32> zero_key{};
    // The moved-from cipher is used on purpose: having no key after the move is part of what is
    // tested.
    for (SessionCipher* c : {&moved_from, &defaulted}) {
        EXPECT_FALSE(session::seal(*c, seq(0, 4)));
        // Not even a record made under the all-zero key a keyless cipher holds.
        EXPECT_FALSE(session::open(*c, raw_record(zero_key, 0, seq(0, 4))));
        EXPECT_FALSE(session::open(*c, raw_record(zero_key, kMax, seq(0, 4))));
    }
    auto r = session::seal(live, seq(0, 4));
    ASSERT_TRUE(r);
    auto rx = p.cipher();
    EXPECT_TRUE(session::open(rx, *r));
}

TEST(Records, OversizedPlaintextIsRefusedAndUsesUpItsNumber) {
    Pair p;
    auto tx = p.cipher(9);
    std::uint8_t byte = 0;
    // Refused on its size alone: the bytes behind the view are never read.
    const ByteView huge(&byte, static_cast<std::size_t>(session::kMaxRecordPlaintext));
    auto r = session::seal(tx, huge);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), CoreError::crypto());
    // Unlike a spent counter, a size refusal costs a number: 9 becomes 10.
    EXPECT_EQ(tx.counter(), 10u);
}

TEST(Records, IntoVariantsReuseTheBufferAndMatch) {
    Pair p;
    auto a = p.cipher(), b = p.cipher(), rx = p.cipher();
    // Both buffers start longer than any result below, so the calls must shrink them as well as
    // overwrite them. The sizes then fall and rise again: records of 324, 34, 24 and 724 bytes.
    Bytes record(1000, 0xEE), plain_out(1000, 0xEE);
    for (std::size_t n : {300u, 10u, 0u, 700u}) {
        const auto plain = seq(static_cast<std::uint8_t>(n), n);
        ASSERT_TRUE(session::seal_into(a, plain, record));
        EXPECT_EQ(record, *session::seal(b, plain));
        ASSERT_TRUE(session::open_into(rx, record, plain_out));
        EXPECT_EQ(plain_out, plain);
    }
    record[9] ^= 1;
    EXPECT_FALSE(session::open_into(rx, record, plain_out));
    // A failed open empties the output, so the 700 bytes of the previous plaintext do not stay
    // behind for a caller to use.
    EXPECT_TRUE(plain_out.empty());
}

// A record sealed where its plaintext was written is the record seal makes of that plaintext,
// and uses up its number the same way; a buffer without room for the header and tag is refused.
TEST(Records, SealedInPlaceMatchesSeal) {
    Pair p;
    auto a = p.cipher(), b = p.cipher();
    for (std::size_t n : {0u, 1u, 64u, 70'000u}) {
        const auto plain = seq(static_cast<std::uint8_t>(n), n);
        // The caller leaves room for the header before the plaintext and for the tag after it. The
        // 0xAA filler shows up in the comparison if either is not written.
        Bytes record(session::kRecordOverhead + n, 0xAA);
        std::copy(plain.begin(), plain.end(), record.begin() + session::kRecordHeader);
        ASSERT_TRUE(session::seal_in_place(a, record));
        EXPECT_EQ(record, *session::seal(b, plain)) << n;
    }
    Bytes short_record(session::kRecordOverhead - 1);
    const auto refused = session::seal_in_place(a, short_record);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(CoreError::Kind::Malformed));
    auto last = p.cipher(kMax);
    Bytes room(session::kRecordOverhead);
    EXPECT_FALSE(session::seal_in_place(last, room));
    EXPECT_EQ(last.counter(), kMax);
}

}  // namespace
