#pragma once
// The microphone's way down to the call's 16 kHz mono: a moving average over about one output
// period (against aliasing) followed by linear interpolation at the 16 kHz instants.

#include <cstdint>
#include <span>
#include <vector>

#include "telvano/core/media/mixer.hpp"  // kCallRate

namespace telvano::core::audio {

struct Resampler {
    // Moving-average window: max(1, rate / 16,000) input samples.
    std::uint32_t window = 1;
    std::vector<float> ring;  // the last up to `window` samples, oldest at `ring_at`
    std::uint32_t ring_len = 0;
    std::uint32_t ring_at = 0;
    float sum = 0.0f;
    double step = 1.0;  // input samples per output sample
    double phase = 0.0;
    float last = 0.0f;
    bool started = false;
    std::vector<float> out;   // 16 kHz samples not yet cut into chunks
    std::vector<float> mono;  // scratch for the downmix
    std::uint16_t channels = 1;
};

// A resampler for input at `rate` Hz with `channels` interleaved channels (both taken as at
// least 1).
Resampler resampler_new(std::uint32_t rate, std::uint16_t channels);

// Appends the 16 kHz samples for `mono` to `out`. A sample that is not finite counts as 0, so
// one bad value cannot poison the running sum.
void resample_to_16k(Resampler& r, std::span<const float> mono, std::vector<float>& out);

}  // namespace telvano::core::audio
