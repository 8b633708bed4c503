/*
 * Turns incoming 16-bit samples into speaker output. push_samples queues them per stream,
 * mix_streams sums the streams, and speaker_fill draws on that mix and interpolates it to the
 * device's rate and channels. Only speaker_fill takes the jitter mutex; the other two leave
 * locking to their caller.
 */
#include "telvano/core/media/mixer.hpp"

#include <algorithm>
#include <cmath>

namespace telvano::core::audio {

void push_samples(JitterStream& stream, std::span<const std::int16_t> samples) {
    const std::size_t total = stream.ring.size() + samples.size();
    if (total <= kMaxSamples) {
        for (const std::int16_t v : samples) stream.ring.push_back(static_cast<float>(v) * (1.0f / 32'768.0f));
        return;
    }
    // Same result as appending all and keeping the newest 2,400 of old and new together, without
    // growing the ring past its limit first.
    const std::size_t from_push = std::min(samples.size(), kKeepSamples);
    // With 2,400 to keep, a push of 1,000 retains the newest 1,400 already queued. This needs
    // kMaxSamples to be no less than kKeepSamples, or the ring could hold fewer than are asked
    // for.
    const std::size_t from_ring = kKeepSamples - from_push;
    stream.ring.erase(stream.ring.begin(),
                      stream.ring.end() - static_cast<std::ptrdiff_t>(from_ring));
    for (const std::int16_t v : samples.last(from_push)) {
        stream.ring.push_back(static_cast<float>(v) * (1.0f / 32'768.0f));
    }
    stream.dropped += total - kKeepSamples;
}

void mix_streams(std::span<JitterStream> streams, std::span<float> out) {
    if (out.empty()) {
        for (auto& s : streams) {
            if (s.buffering && s.ring.size() >= kStartSamples) s.buffering = false;
        }
        return;
    }
    std::fill(out.begin(), out.end(), 0.0f);
    for (auto& s : streams) {
        // A stream stays silent until kStartSamples have gathered, so that small arrival delays do
        // not break the sound. Waiting here is not counted as an underrun.
        if (s.buffering) {
            if (s.ring.size() < kStartSamples) continue;
            s.buffering = false;
        }
        const std::size_t have = std::min(s.ring.size(), out.size());
        for (std::size_t i = 0; i < have; ++i) out[i] += s.ring[i];
        s.ring.erase(s.ring.begin(), s.ring.begin() + static_cast<std::ptrdiff_t>(have));
        // The stream ran dry: what it had is already mixed, and it must fill up again before it is
        // heard.
        if (have < out.size()) {
            s.buffering = true;
            ++s.underruns;
        }
    }
    // Clamped after all streams are added; clamping part sums would make the result depend on
    // their order.
    for (float& v : out) v = std::clamp(v, -1.0f, 1.0f);
}

void speaker_fill(SpeakerFeed& feed, std::span<float> out, std::uint32_t rate, std::uint16_t channels) {
    // The first call fixes the rate and channel count for the feed's life; later values are
    // ignored.
    if (!feed.source) {
        feed.source.emplace();
        feed.rate = std::max<std::uint32_t>(1, rate);
        feed.channels = std::max<std::uint64_t>(1, channels);
        feed.step = static_cast<double>(kCallRate) / feed.rate;
        feed.pos = 0.0;
        // Room for a few buffers, so the real-time loop rarely allocates.
        feed.source->reserve(4'096);
    }
    std::vector<float>& source = *feed.source;
    const std::size_t frames = out.size() / feed.channels;
    // The two extra samples cover the right-hand neighbour and rounding. With step 0.5, 480 frames
    // from position 0 need 240 + 2; the last frame sits at 239.5 and reads samples 239 and 240.
    const auto need =
        static_cast<std::size_t>(std::ceil(static_cast<double>(frames) * feed.step + feed.pos)) + 2;
    if (source.size() < need) {
        const std::size_t old = source.size();
        source.resize(need, 0.0f);
        // Held only for the mixing, so threads that add samples do not wait for the interpolation.
        std::lock_guard lk(feed.jitter->mutex);
        mix_streams(feed.jitter->streams, std::span<float>(source).subspan(old));
    }
    for (std::size_t f = 0; f < frames; ++f) {
        const auto k = static_cast<std::size_t>(std::floor(feed.pos));
        const float a = k < source.size() ? source[k] : 0.0f;
        const float b = k + 1 < source.size() ? source[k + 1] : a;
        const float v = a + (b - a) * static_cast<float>(feed.pos - static_cast<double>(k));
        float* frame = out.data() + f * feed.channels;
        std::fill(frame, frame + feed.channels, v);
        feed.pos += feed.step;
    }
    // Whole samples passed are dropped and the fraction stays in pos, so the next buffer continues
    // where this one ended.
    const std::size_t consumed = std::min(source.size(), static_cast<std::size_t>(std::floor(feed.pos)));
    source.erase(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(consumed));
    feed.pos -= static_cast<double>(consumed);
}

}  // namespace telvano::core::audio
