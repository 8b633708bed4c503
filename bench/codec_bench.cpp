/*
 * Times 512 u64 writes per iteration, with values from 0 to about 1.36e12, including construction
 * of the writer.
 */
#include <benchmark/benchmark.h>

#include "telvano/core/codec.hpp"

using namespace telvano::core;

static void BM_VarintWrite(benchmark::State& state) {
    for (auto _ : state) {
        wire::WireWriter w(4096);
        for (std::uint64_t i = 0; i < 512; ++i) w.u64(i * 2654435761u);
        benchmark::DoNotOptimize(w.buffer().data());
    }
}
BENCHMARK(BM_VarintWrite);
BENCHMARK_MAIN();
