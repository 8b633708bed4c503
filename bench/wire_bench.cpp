// Encode and decode of a full-screen TileBatch: 510 raw 64 x 64 BGRA tiles (16,384 bytes each).

#include <benchmark/benchmark.h>

#include "telvano/core/wire/wire.hpp"

using namespace telvano::core;

namespace {

// A grid of 30 columns by 17 rows, which full_frame() lays out over 1920 x 1088 pixels.
constexpr std::size_t kTiles = 510;
constexpr std::size_t kTileBytes = 64 * 64 * 4;

SessionMessage full_frame() {
    msg::TileBatch batch{1, {}};
    batch.tiles.reserve(kTiles);
    for (std::size_t i = 0; i < kTiles; ++i) {
        Bytes data(kTileBytes);
        // The cast keeps the value modulo 256, so tile 2 holds 312 - 256 = 56 at byte 10.
        // Neighbouring tiles start with different bytes.
        for (std::size_t k = 0; k < data.size(); ++k) data[k] = static_cast<std::uint8_t>(k * 31 + i);
        // Row by row from the top left: tile 31 lands at (64, 64), the last, 509, at (1856, 1024).
        const auto x = static_cast<std::uint32_t>(i % 30) * 64, y = static_cast<std::uint32_t>(i / 30) * 64;
        batch.tiles.push_back(EncodedTile{{x, y, 64, 64}, TileEncoding::Raw, std::move(data)});
    }
    return batch;
}

void BM_EncodeTileBatch(benchmark::State& state) {
    // Built before the timed loop, so filling the tiles doesn't count.
    const SessionMessage message = full_frame();
    std::size_t size = 0;
    for (auto _ : state) {
        auto encoded = wire::encode_message(message);
        size = encoded->size();
        benchmark::DoNotOptimize(encoded->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_EncodeTileBatch)->Unit(benchmark::kMicrosecond);

void BM_DecodeTileBatch(benchmark::State& state) {
    const Bytes encoded = *wire::encode_message(full_frame());
    for (auto _ : state) {
        auto decoded = wire::decode_message(encoded);
        benchmark::DoNotOptimize(&*decoded);
    }
    // Counts encoded bytes, as the encode benchmark does, so the two throughputs compare directly.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * encoded.size()));
}
BENCHMARK(BM_DecodeTileBatch)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
