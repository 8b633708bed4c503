/*
 * Converts mono audio to the call rate by a moving average, which dampens what the lower rate
 * cannot carry, followed by linear interpolation. All state lives in the Resampler, so a stream
 * may be split into calls anywhere; output is appended.
 */
#include "telvano/core/media/resample.hpp"

#include <algorithm>
#include <cmath>

namespace telvano::core::audio {

Resampler resampler_new(std::uint32_t rate, std::uint16_t channels) {
    rate = std::max<std::uint32_t>(rate, 1);
    Resampler r;
    r.window = std::max<std::uint32_t>(1, rate / kCallRate);
    r.ring.assign(r.window, 0.0f);
    r.step = static_cast<double>(rate) / static_cast<double>(kCallRate);
    r.out.reserve(1'280);
    r.channels = std::max<std::uint16_t>(channels, 1);
    return r;
}

void resample_to_16k(Resampler& r, std::span<const float> mono, std::vector<float>& out) {
    for (float x : mono) {
        // One NaN or infinity would otherwise stay in the running sum for good.
        if (!std::isfinite(x)) x = 0.0f;
        if (r.window > 1) {
            if (r.ring_len == r.window) {
                const float oldest = r.ring[r.ring_at];
                r.ring[r.ring_at] = x;
                r.ring_at = (r.ring_at + 1) % r.window;
                r.sum += x;
                r.sum -= oldest;
            } else {
                r.ring[(r.ring_at + r.ring_len) % r.window] = x;
                ++r.ring_len;
                r.sum += x;
            }
            // Dividing by the filled length keeps the first samples from being too quiet.
            x = r.sum / static_cast<float>(r.ring_len);
        }
        if (!r.started) {
            out.push_back(x);
            r.last = x;
            r.started = true;
            r.phase = r.step;
            continue;
        }
        // Position of the next output between the last input (0) and this one (1). With step 3 the
        // phase goes 3, 2, 1, so each third input yields an output.
        double c = r.phase;
        while (c <= 1.0) {
            const auto cf = static_cast<float>(c);
            out.push_back(cf * (x - r.last) + r.last);
            c += r.step;
        }
        r.phase = c - 1.0;
        r.last = x;
    }
}

}  // namespace telvano::core::audio
