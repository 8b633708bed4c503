/*
 * Checks the conversion of float audio to 16 kHz. A resampler averages the latest inputs over its
 * window, then picks or interpolates outputs at its read position. It keeps that state between
 * calls and appends to the output, so a stream can be fed block by block.
 */
#include "telvano/core/media/resample.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace telvano::core;

namespace {

TEST(Resample, At48kEveryThirdAveragedSample) {
    auto r = audio::resampler_new(48'000, 2);
    EXPECT_EQ(r.window, 3u);
    // The channel count is only stored here: the nine inputs below are consumed as mono.
    EXPECT_EQ(r.channels, 2);
    std::vector<float> in;
    for (int i = 0; i < 9; ++i) in.push_back(static_cast<float>(i));
    std::vector<float> out;
    audio::resample_to_16k(r, in, out);
    // Averages of the last up to three inputs: 0, (0+1+2)/3 = 1 ... kept at inputs 0, 3, 6.
    EXPECT_EQ(out, (std::vector<float>{0.0f, 2.0f, 5.0f}));
}

TEST(Resample, TenMillisecondsGiveOneHundredSixtySamples) {
    auto r = audio::resampler_new(48'000, 1);
    std::vector<float> out;
    const std::vector<float> block(480, 0.25f);
    for (int i = 0; i < 4; ++i) audio::resample_to_16k(r, block, out);
    // Each block of 480 adds 160 samples to what is already there.
    EXPECT_EQ(out.size(), 640u);
    EXPECT_FLOAT_EQ(out.back(), 0.25f);
}

TEST(Resample, OtherRatesInterpolate) {
    // 8 kHz: two outputs per input, the second halfway to the next one.
    auto r = audio::resampler_new(8'000, 1);
    EXPECT_EQ(r.window, 1u);
    std::vector<float> out;
    const std::vector<float> in = {0.0f, 1.0f, 0.0f};
    audio::resample_to_16k(r, in, out);
    // The last input has no successor to interpolate towards, so three inputs give five outputs,
    // not six.
    EXPECT_EQ(out, (std::vector<float>{0.0f, 0.5f, 1.0f, 0.5f, 0.0f}));
    // 44.1 kHz gives 160 samples per 441 in the long run.
    auto r44 = audio::resampler_new(44'100, 1);
    std::vector<float> out44;
    const std::vector<float> second(44'100, 0.0f);
    audio::resample_to_16k(r44, second, out44);
    EXPECT_NEAR(static_cast<double>(out44.size()), 16'000.0, 1.0);
}

TEST(Resample, NonFiniteSamplesCountAsSilence) {
    auto r = audio::resampler_new(48'000, 1);
    std::vector<float> out;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Any of these would stick in a running sum, since subtracting NaN, or infinity from infinity,
    // gives NaN again.
    std::vector<float> in = {nan, inf, -inf};
    in.resize(48, 0.5f);
    audio::resample_to_16k(r, in, out);
    for (float v : out) EXPECT_TRUE(std::isfinite(v));
    EXPECT_FLOAT_EQ(out.back(), 0.5f);  // the running sum recovered
}

TEST(Resample, ZeroRateAndChannelsCountAsOne) {
    auto r = audio::resampler_new(0, 0);
    EXPECT_EQ(r.channels, 1);
    EXPECT_EQ(r.window, 1u);
}

}  // namespace
