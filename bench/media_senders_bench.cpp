// The call's send paths per device callback: one 10 ms microphone buffer at 48 kHz stereo
// (downmix, resampling, and the ADPCM chunk every fourth call) and one camera picture (scaled to
// 320 wide and JPEG-encoded). Goals: under 20 µs per microphone buffer, under 2 ms for a
// 640 x 480 picture and under 4 ms for 1280 x 720.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <vector>

#include "call/senders.hpp"
#include "telvano/core/media/video_encode.hpp"
#include "telvano/core/runtime/queue.hpp"

using namespace telvano;

namespace {

// A camera-like picture: smooth gradients and some texture, so JPEG has work to do.
core::screen::Frame camera_picture(std::uint32_t w, std::uint32_t h) {
    core::screen::Frame f{core::Bytes(std::size_t{w} * h * 4), w, h};
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &f.data[(std::size_t{y} * w + x) * 4];
            p[0] = static_cast<std::uint8_t>(x * 255 / w);
            p[1] = static_cast<std::uint8_t>(y * 255 / h);
            p[2] = static_cast<std::uint8_t>(((x / 7) ^ (y / 5)) * 37);
            p[3] = 255;
        }
    return f;
}

void BM_EncodeFrame(benchmark::State& st) {
    const auto w = static_cast<std::uint32_t>(st.range(0));
    const auto h = static_cast<std::uint32_t>(st.range(1));
    const auto picture = camera_picture(w, h);
    auto now = std::chrono::steady_clock::now();
    core::video::VideoPacing pacing;
    for (auto _ : st) {
        now += std::chrono::milliseconds(100);
        auto out = core::video::encode_frame(pacing, picture, now);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_EncodeFrame)->Args({640, 480})->Args({1280, 720})->Unit(benchmark::kMicrosecond);

void BM_MicrophoneSamples(benchmark::State& st) {
    // A media queue with room for every chunk, drained as it fills.
    auto [tx, rx] = core::make_queue<core::SessionMessage>(1'000'000);
    app::call::AudioSender sender(app::call::MediaSender{tx, std::make_shared<std::atomic<std::uint64_t>>(0),
                                                         std::make_shared<core::recording::RecorderSlot>()},
                                  std::make_shared<std::atomic<std::uint32_t>>(0), true);
    std::vector<float> block(960);
    for (std::size_t i = 0; i < 480; ++i) {
        const float v =
            0.5f *
            static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(i) / 48'000.0));
        block[2 * i] = block[2 * i + 1] = v;
    }
    std::size_t calls = 0;
    for (auto _ : st) {
        app::call::microphone_samples(sender, block, 48'000, 2);
        if (++calls % 4096 == 0) {
            st.PauseTiming();
            while (rx.try_recv()) {
            }
            st.ResumeTiming();
        }
    }
}
BENCHMARK(BM_MicrophoneSamples)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
