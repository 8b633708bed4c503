/*
 * Checks the playback path for received audio: 16-bit samples are pushed into a stream's ring as
 * floats, mix_streams sums the streams that are ready, and speaker_fill resamples that mix for the
 * output device. A stream stays silent until 1,600 samples are waiting, and goes back to that
 * state when it runs dry. The ramps make each sample's value tell its position, so a lost,
 * repeated or reordered sample shows up in the comparisons.
 */
#include "telvano/core/media/mixer.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

using namespace telvano::core;
using namespace telvano::core::audio;

namespace {

// Counts up from `from`; the last value, from + n - 1, has to fit in 16 bits.
std::vector<std::int16_t> ramp(std::size_t n, int from = 1) {
    std::vector<std::int16_t> v(n);
    std::iota(v.begin(), v.end(), static_cast<std::int16_t>(from));
    return v;
}

float as_float(int sample) {
    return static_cast<float>(sample) / 32'768.0f;
}

TEST(JitterStream, StartsAtOneHundredMillisecondsAndCutsAtFourHundred) {
    JitterStream s;
    push_samples(s, ramp(1'599));
    // The filler value proves that a buffering stream's output is overwritten with silence, not
    // left as it was.
    std::vector<float> out(10, 9.0f);
    mix_streams(std::span(&s, 1), out);
    EXPECT_EQ(out, std::vector<float>(10, 0.0f));
    EXPECT_TRUE(s.buffering);
    EXPECT_EQ(s.ring.size(), 1'599u);

    push_samples(s, ramp(1, 1'600));
    mix_streams(std::span(&s, 1), out);
    EXPECT_FALSE(s.buffering);
    EXPECT_FLOAT_EQ(out[0], as_float(1));
    EXPECT_FLOAT_EQ(out[9], as_float(10));

    JitterStream big;
    push_samples(big, ramp(7'000));
    EXPECT_EQ(big.ring.size(), 2'400u);
    EXPECT_EQ(big.dropped, 4'600u);
    // Samples 1 to 4,600 were dropped, so the oldest one left is 4,601.
    EXPECT_FLOAT_EQ(big.ring.front(), as_float(4'601));

    // A cut also happens when pushes accumulate past the limit.
    JitterStream grown;
    push_samples(grown, ramp(6'400));
    EXPECT_EQ(grown.ring.size(), 6'400u);
    push_samples(grown, ramp(1, 6'401));
    EXPECT_EQ(grown.ring.size(), 2'400u);
    EXPECT_EQ(grown.dropped, 4'001u);
    EXPECT_FLOAT_EQ(grown.ring.back(), as_float(6'401));
}

// Everything is appended first; only then is a ring above 6,400 cut to the newest 2,400 of old
// and new samples together.
TEST(JitterStream, CutKeepsNewestOfRingAndPushTogether) {
    struct Case {
        std::size_t ring, push, left;
        std::uint64_t dropped;
    };
    // The limit is inclusive: 6,000 + 400 stays whole, while 6,000 + 401 is cut to 2,400 and drops
    // 4,001. With 5,000 + 2,400 the push alone fills what remains, so no old sample survives.
    const Case cases[] = {
        {3'000, 4'000, 2'400, 4'600}, {100, 7'000, 2'400, 4'700}, {0, 7'000, 2'400, 4'600},
        {6'000, 400, 6'400, 0},       {6'000, 401, 2'400, 4'001}, {5'000, 2'400, 2'400, 5'000},
        {6'400, 1, 2'400, 4'001},     {0, 6'400, 6'400, 0},
    };
    constexpr int kPushFrom = 10'001;  // old samples are 1.., new ones 10,001..
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "ring " << c.ring << ", push " << c.push);
        JitterStream s;
        // No first push here exceeds 6,400, so a cut can only come from the second one.
        push_samples(s, ramp(c.ring));
        push_samples(s, ramp(c.push, kPushFrom));
        ASSERT_EQ(s.ring.size(), c.left);
        EXPECT_EQ(s.dropped, c.dropped);
        // The ring ends with the newest samples in order, reaching back into the old ones when the
        // push alone is shorter than what remains.
        std::vector<float> want;
        for (std::size_t i = 0; i < c.ring; ++i) want.push_back(as_float(static_cast<int>(i) + 1));
        for (std::size_t i = 0; i < c.push; ++i) want.push_back(as_float(static_cast<int>(i) + kPushFrom));
        // The expected ring is the full sequence of old and new samples with all but the last
        // c.left removed from the front.
        want.erase(want.begin(), want.end() - static_cast<std::ptrdiff_t>(c.left));
        EXPECT_EQ(std::vector<float>(s.ring.begin(), s.ring.end()), want);
    }
}

TEST(JitterStream, EmptyOutputOnlyStartsReadyStreams) {
    std::vector<JitterStream> s(2);
    push_samples(s[0], ramp(1'600));
    push_samples(s[1], ramp(100));
    // With no room for output, the call still ends buffering for a stream that has enough samples,
    // but takes none from its ring.
    mix_streams(s, std::span<float>());
    EXPECT_FALSE(s[0].buffering);
    EXPECT_TRUE(s[1].buffering);
    EXPECT_EQ(s[0].ring.size(), 1'600u);
}

TEST(JitterStream, RunningDryMidBufferBuffersAgain) {
    JitterStream s;
    push_samples(s, ramp(1'605));
    // Taking 1,600 of the 1,605 samples leaves five, so the next request for ten gets five samples
    // and then five zeros.
    std::vector<float> out(1'600);
    mix_streams(std::span(&s, 1), out);
    std::vector<float> tail(10, 7.0f);
    mix_streams(std::span(&s, 1), tail);
    EXPECT_FLOAT_EQ(tail[4], as_float(1'605));
    EXPECT_EQ(tail[5], 0.0f);
    EXPECT_EQ(tail[9], 0.0f);
    EXPECT_EQ(s.underruns, 1u);
    EXPECT_TRUE(s.buffering);

    // It waits again for 1,600 samples.
    push_samples(s, ramp(1'000));
    mix_streams(std::span(&s, 1), tail);
    EXPECT_EQ(tail, std::vector<float>(10, 0.0f));
    // Silence while buffering is not another underrun; the count rises when a playing stream runs
    // out.
    EXPECT_EQ(s.underruns, 1u);
}

TEST(JitterStream, MixIsClamped) {
    std::vector<JitterStream> s(2);
    const std::vector<std::int16_t> loud(1'600, 24'576);  // 0.75 each
    push_samples(s[0], loud);
    push_samples(s[1], loud);
    std::vector<float> out(4);
    mix_streams(s, out);
    // The sum of 1.5 is held at full scale.
    EXPECT_EQ(out, std::vector<float>(4, 1.0f));
}

// Gives the feed a single stream. It needs at least 1,600 samples, or the first fill would find it
// still buffering and yield silence.
std::shared_ptr<JitterStreams> streams_with(const std::vector<std::int16_t>& samples) {
    auto j = std::make_shared<JitterStreams>();
    j->streams.emplace_back();
    push_samples(j->streams.front(), samples);
    return j;
}

TEST(SpeakerFill, FortyEightKilohertzStereo) {
    auto jitter = streams_with(ramp(2'000));
    SpeakerFeed feed(jitter);
    std::vector<float> out(960);
    speaker_fill(feed, out, 48'000, 2);
    // 480 frames at a third of a sample each: 162 mixed, 160 consumed, 2 kept.
    EXPECT_EQ(jitter->streams.front().ring.size(), 2'000u - 162u);
    ASSERT_TRUE(feed.source);
    EXPECT_EQ(feed.source->size(), 2u);
    EXPECT_NEAR(feed.pos, 0.0, 1e-9);
    for (std::size_t f = 0; f < 480; ++f) EXPECT_EQ(out[2 * f], out[2 * f + 1]) << f;
    EXPECT_FLOAT_EQ(out[0], as_float(1));
    EXPECT_FLOAT_EQ(out[6], as_float(2));  // frame 3 lands on sample 1
    // Frame 1 lies a third of the way from sample 0 to sample 1.
    EXPECT_NEAR(out[2], as_float(1) + (as_float(2) - as_float(1)) / 3.0f, 1e-7);
    // The rate and channel count of the first call stay.
    std::vector<float> again(960);
    speaker_fill(feed, again, 16'000, 1);
    // The first call consumed 160 samples, so this one starts with the first of the two it kept.
    EXPECT_FLOAT_EQ(again[0], as_float(161));
    EXPECT_EQ(feed.rate, 48'000u);
    EXPECT_EQ(feed.channels, 2u);
}

TEST(SpeakerFill, SixteenKilohertzIsOneToOne) {
    const auto samples = ramp(1'700);
    auto jitter = streams_with(samples);
    SpeakerFeed feed(jitter);
    std::vector<float> out(160);
    speaker_fill(feed, out, 16'000, 1);
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_FLOAT_EQ(out[i], as_float(samples[i])) << i;
}

TEST(SpeakerFill, LeavesAPartialFrameAlone) {
    auto jitter = streams_with(ramp(1'600));
    SpeakerFeed feed(jitter);
    // Seven floats hold three stereo frames and one spare, which must keep its filler value.
    std::vector<float> out(7, 5.0f);
    speaker_fill(feed, out, 48'000, 2);
    EXPECT_EQ(out[6], 5.0f);
    EXPECT_EQ(out[0], out[1]);
}

}  // namespace
