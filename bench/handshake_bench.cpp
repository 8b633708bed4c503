// One whole session handshake, both roles in one process over the in-memory transport: with
// ready password keys on both sides, and with the technician deriving its key from the text
// (Argon2id on the blocking pool, overlapping the hellos).
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "telvano/core/crypto/crypto.hpp"
#include "telvano/core/crypto/key_exchange.hpp"

using namespace telvano::core;

namespace {

constexpr DeviceId kHost{123456789};
constexpr const char* kPassword = "abcdefghjk";

void run_pair(asio::io_context& ctx, session::PasswordInput host_pw, session::PasswordInput tech_pw) {
    auto [h, t] = memory_transport_pair();
    auto host =
        asio::co_spawn(ctx, session::handshake(h, session::Role::Host, std::move(host_pw)), asio::use_future);
    auto tech = asio::co_spawn(ctx, session::handshake(t, session::Role::Technician, std::move(tech_pw)),
                               asio::use_future);
    ctx.restart();
    ctx.run();
    if (!host.get() || !tech.get()) throw std::runtime_error("handshake failed");
}

void BM_HandshakeWithKeys(benchmark::State& state) {
    auto key = std::make_shared<const PasswordKey>(*crypto::hash_password(kPassword, kHost));
    asio::io_context ctx;
    for (auto _ : state) run_pair(ctx, key, key);
}

void BM_HandshakeWithTechnicianText(benchmark::State& state) {
    auto key = std::make_shared<const PasswordKey>(*crypto::hash_password(kPassword, kHost));
    asio::io_context ctx;
    for (auto _ : state) run_pair(ctx, key, session::PasswordText(kPassword, kHost));
}

void BM_HashPassword(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(crypto::hash_password(kPassword, kHost));
}

}  // namespace

BENCHMARK(BM_HandshakeWithKeys)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HandshakeWithTechnicianText)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HashPassword)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
