/*
 * Pins the byte layout, limits and sound quality of the ADPCM block codec. Each encode call writes
 * the current predictor and step index into the block's header and leaves the updated pair in the
 * caller's state, so the order of encode calls matters. Decoding needs only the block and a sample
 * limit, because the header carries the starting state.
 */
#include "telvano/core/media/adpcm.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

using namespace telvano::core;
using adpcm::AdpcmState;

namespace {

// A refusal is recorded as a failure and becomes an empty vector, so the test goes on without
// reading a value that isn't there.
std::vector<std::int16_t> decoded(const Bytes& block, std::size_t max = 4'000) {
    auto r = adpcm::decode(ByteView(block), max);
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::vector<std::int16_t>{};
}

TEST(Adpcm, WorkedExampleBytesStateAndSamples) {
    AdpcmState state;
    const std::vector<std::int16_t> first = {1'000, -1'000, 0};
    const Bytes block = adpcm::encode(state, first);
    // The header holds count 3 and predictor 0, both low byte first, then index 0 and a zero byte.
    // Codes follow low nibble first: 7 adds 11, F subtracts 30 and 2 adds 21, which gives 11, -19
    // and 2.
    EXPECT_EQ(block, (Bytes{0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF7, 0x02}));
    EXPECT_EQ(state, (AdpcmState{2, 15}));
    EXPECT_EQ(decoded(block), (std::vector<std::int16_t>{11, -19, 2}));

    // The next block starts from the state the first one left.
    const std::vector<std::int16_t> second = {0};
    EXPECT_EQ(adpcm::encode(state, second), (Bytes{0x01, 0x00, 0x02, 0x00, 0x0F, 0x00, 0x08}));

    // 0xFFED is predictor -19 and 0x10 is index 16, the state before the third sample above, so
    // code 2 gives 2 again.
    EXPECT_EQ(decoded(Bytes{0x01, 0x00, 0xED, 0xFF, 0x10, 0x00, 0x02}), (std::vector<std::int16_t>{2}));
}

TEST(Adpcm, EmptyAndOddBlocks) {
    AdpcmState state;
    const Bytes empty = adpcm::encode(state, {});
    EXPECT_EQ(empty, (Bytes{0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(decoded(empty).empty());

    const std::vector<std::int16_t> five = {100, 200, 300, 400, 500};
    const Bytes block = adpcm::encode(state, five);
    ASSERT_EQ(block.size(), adpcm::block_size(5));
    EXPECT_EQ(block.back() >> 4, 0);  // the unused high nibble
    EXPECT_EQ(decoded(block).size(), 5u);

    const std::vector<std::int16_t> chunk(640, 123);
    // Two codes share a byte: 640 samples take 320 bytes plus the 6-byte header.
    EXPECT_EQ(adpcm::encode(state, chunk).size(), 326u);
}

TEST(Adpcm, RefusesMalformedBlocks) {
    AdpcmState state;
    const std::vector<std::int16_t> three = {1, 2, 3};
    const Bytes good = adpcm::encode(state, three);
    Bytes bad_index = good;
    bad_index[4] = 89;
    Bytes too_long = good;
    too_long.push_back(0);
    // The block's size agrees with its count, so only the limit of 4,000 passed to decode can
    // refuse it.
    const std::vector<std::int16_t> many(4'001, 0);
    const Bytes too_many = adpcm::encode(state, many);

    struct Case {
        const char* name;
        Bytes block;
    };
    const std::vector<Case> cases = {
        {"5 bytes", Bytes{0, 0, 0, 0, 0}}, {"index 89", bad_index},
        {"one byte too many", too_long},   {"one byte short", Bytes(good.begin(), good.end() - 1)},
        {"4,001 samples", too_many},
    };
    for (const Case& c : cases) {
        auto r = adpcm::decode(ByteView(c.block), 4'000);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_TRUE(r.error().is(CoreError::Kind::Malformed)) << c.name;
    }
    Bytes max_index = good;
    max_index[4] = 88;
    EXPECT_TRUE(adpcm::decode(ByteView(max_index), 4'000).has_value());
}

TEST(Adpcm, SquareWaveSaturatesWithoutWrapping) {
    std::vector<std::int16_t> square;
    // Half-periods of 50 samples give the step time to grow and the predictor time to reach each
    // limit.
    for (int i = 0; i < 400; ++i) square.push_back((i / 50) % 2 ? -32'768 : 32'767);
    AdpcmState state;
    const auto out = decoded(adpcm::encode(state, square));
    bool hit_top = false, hit_bottom = false;
    for (std::size_t i = 1; i < out.size(); ++i) {
        // A wrap would jump by most of the range in one sample.
        EXPECT_LT(std::abs(int{out[i]} - int{out[i - 1]}), 40'000) << i;
        hit_top |= out[i] == 32'767;
        hit_bottom |= out[i] == -32'768;
    }
    EXPECT_TRUE(hit_top);
    EXPECT_TRUE(hit_bottom);
}

TEST(Adpcm, ToneRoundTripsAtThirtyDecibels) {
    // 440 Hz at 16 kHz in 640-sample chunks, the way a call sends it.
    AdpcmState state;
    double signal = 0, noise = 0;
    for (int chunk = 0; chunk < 25; ++chunk) {
        std::vector<std::int16_t> in(640);
        for (std::size_t i = 0; i < in.size(); ++i) {
            const double t = static_cast<double>(chunk * 640 + static_cast<int>(i)) / 16'000.0;
            in[i] = static_cast<std::int16_t>(16'000.0 * std::sin(2 * std::numbers::pi * 440.0 * t));
        }
        const auto out = decoded(adpcm::encode(state, in));
        ASSERT_EQ(out.size(), in.size());
        for (std::size_t i = 0; i < in.size(); ++i) {
            const double x = in[i], e = x - out[i];
            signal += x * x;
            noise += e * e;
        }
    }
    // 30 dB means the signal's energy is at least 1,000 times that of the error.
    EXPECT_GE(10.0 * std::log10(signal / noise), 30.0);
}

}  // namespace
