// Call media hot paths: ADPCM coding of the 640-sample chunks a call sends, beside a memcpy of the
// same samples; the speaker callback's 10 ms at 48 kHz stereo; decoding received camera pictures.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "telvano/core/media/adpcm.hpp"
#include "telvano/core/media/mixer.hpp"
#include "telvano/core/media/video_decode.hpp"
#include "telvano/core/screen/synthetic.hpp"
#include "telvano/core/screen/tiles.hpp"

using namespace telvano::core;

namespace {

constexpr std::size_t kChunk = 640;

// Sums two sines, 220 Hz and 1,730 Hz, sampled at 16 kHz, so the 640 samples last 40 ms. The
// amplitudes add to at most 11,000, so the cast to 16 bits cannot overflow.
std::vector<std::int16_t> speech_like() {
    std::vector<std::int16_t> s(kChunk);
    for (std::size_t i = 0; i < s.size(); ++i) {
        const double t = static_cast<double>(i) / 16'000.0;
        s[i] = static_cast<std::int16_t>(8'000.0 * std::sin(2 * std::numbers::pi * 220.0 * t) +
                                         3'000.0 * std::sin(2 * std::numbers::pi * 1'730.0 * t));
    }
    return s;
}

void BM_AdpcmEncode(benchmark::State& st) {
    const auto samples = speech_like();
    adpcm::AdpcmState state;
    for (auto _ : st) {
        Bytes block = adpcm::encode(state, samples);
        benchmark::DoNotOptimize(block.data());
    }
    // Counting samples rather than blocks gives a rate in samples per second, directly comparable
    // with the decode and memcpy results.
    st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations() * kChunk));
}
BENCHMARK(BM_AdpcmEncode);

// Encodes one block before the loop, so only decoding is timed; the same block and output vector
// serve every iteration.
void BM_AdpcmDecode(benchmark::State& st) {
    adpcm::AdpcmState state;
    const Bytes block = adpcm::encode(state, speech_like());
    std::vector<std::int16_t> out;
    for (auto _ : st) {
        auto r = adpcm::decode_into(ByteView(block), 4'000, out);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(out.data());
    }
    st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations() * kChunk));
}
BENCHMARK(BM_AdpcmDecode);

// The reference: copying the same samples.
void BM_MemcpySamples(benchmark::State& st) {
    const auto samples = speech_like();
    std::vector<std::int16_t> out(kChunk);
    for (auto _ : st) {
        std::memcpy(out.data(), samples.data(), kChunk * sizeof(std::int16_t));
        benchmark::DoNotOptimize(out.data());
        // Makes the compiler treat the copied bytes as read, so it cannot drop the memcpy as a
        // dead store.
        benchmark::ClobberMemory();
    }
    st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations() * kChunk));
}
BENCHMARK(BM_MemcpySamples);

// One 10 ms speaker buffer at 48 kHz stereo, with the ring kept fed as a call keeps it.
void BM_SpeakerFill(benchmark::State& st) {
    auto jitter = std::make_shared<audio::JitterStreams>();
    // The refill below calls front(), which needs at least one stream.
    jitter->streams.emplace_back();
    audio::SpeakerFeed feed(jitter);
    const auto chunk = speech_like();
    std::vector<float> out(960);
    int calls = 0;
    for (auto _ : st) {
        // Refills before the first call and before every fourth one after it: four 10 ms buffers
        // cover 40 ms, the length of one chunk at 16 kHz. The pushes stay out of the timing, and
        // the lock ends with this block, before speaker_fill runs.
        if (calls++ % 4 == 0) {
            st.PauseTiming();
            std::lock_guard lk(jitter->mutex);
            while (jitter->streams.front().ring.size() < 3'200)
                audio::push_samples(jitter->streams.front(), chunk);
            st.ResumeTiming();
        }
        audio::speaker_fill(feed, out, 48'000, 2);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_SpeakerFill);

void BM_DecodeFrame(benchmark::State& st) {
    const auto w = static_cast<std::uint32_t>(st.range(0));
    const auto h = static_cast<std::uint32_t>(st.range(1));
    auto jpeg = screen::encode_jpeg(screen::synthetic::frame(w, h, 5), 60);
    if (!jpeg) {
        // SkipWithError only marks the run as failed; the return is what keeps the empty result
        // from being dereferenced below.
        st.SkipWithError("JPEG não gerado");
        return;
    }
    // The 16-bit casts keep sizes up to 65,535 intact, which covers both registered pictures.
    const VideoFrame frame{1, static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), std::move(*jpeg)};
    for (auto _ : st) {
        auto p = video::decode_frame(frame);
        benchmark::DoNotOptimize(p);
    }
}
BENCHMARK(BM_DecodeFrame)->Args({320, 240})->Args({1'920, 1'080})->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
