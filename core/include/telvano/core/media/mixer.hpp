#pragma once
// Playback of received call audio: per-source jitter rings of 16 kHz samples that start playing
// once 100 ms are buffered and buffer again when they run dry, mixed and converted to the
// speaker's rate and channel count by linear interpolation.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace telvano::core::audio {

inline constexpr std::uint32_t kCallRate = 16'000;
inline constexpr std::size_t kStartSamples = 1'600;  // 100 ms
inline constexpr std::size_t kMaxSamples = 6'400;    // 400 ms
inline constexpr std::size_t kKeepSamples = 2'400;   // 150 ms, what a cut leaves

struct JitterStream {
    std::deque<float> ring;
    std::uint64_t dropped = 0;    // samples cut because the ring grew too long
    std::uint64_t underruns = 0;  // times it ran dry while playing
    bool buffering = true;

    // Back to the state of a new stream's ring (the counters stay).
    void reset() {
        ring.clear();
        buffering = true;
    }
};

// The call's streams behind their own lock, shared with the speaker callback.
struct JitterStreams {
    std::mutex mutex;
    std::vector<JitterStream> streams;  // guarded by mutex
};

// Appends samples as sample / 32,768; a ring above 6,400 samples is cut to its newest 2,400.
void push_samples(JitterStream& stream, std::span<const std::int16_t> samples);
// Fills `out` completely with the sum of the playing streams, clamped to -1.0..1.0. An empty
// `out` only lets streams that have enough buffered start playing.
void mix_streams(std::span<JitterStream> streams, std::span<float> out);

// The speaker callback's state; its rate and channel count are fixed by the first call.
struct SpeakerFeed {
    explicit SpeakerFeed(std::shared_ptr<JitterStreams> j) : jitter(std::move(j)) {}

    std::optional<std::vector<float>> source;  // 16 kHz samples not yet played
    std::uint64_t channels = 1;
    std::uint32_t rate = 1;
    double step = 1.0;
    double pos = 0.0;
    std::shared_ptr<JitterStreams> jitter;
};

// Fills whole frames of `out` (every channel of a frame carries the same value); values after
// the last whole frame are left as they are. Holds the jitter lock only while mixing.
void speaker_fill(SpeakerFeed& feed, std::span<float> out, std::uint32_t rate, std::uint16_t channels);

}  // namespace telvano::core::audio
