// Bulk transfer over the direct transport on loopback: sealed 64 KiB records as frames on the
// QUIC stream, each side on its own thread as two programs would be, beside a plain TCP loopback
// copy of the same amount in the same run. Goal: at least 250 MB/s; the ratio to TCP is printed
// at the end. Beside it the file window over QUIC (8 chunks unacknowledged), with the host's side
// on one thread and on a pool as the program runs it: at least 70 % of the bulk rate.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <cstdio>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_shared.hpp"
#include "telvano/core/crypto/crypto.hpp"
#include "telvano/core/crypto/records.hpp"
#include "telvano/core/p2p/quic.hpp"

using namespace telvano::core;
using asio::awaitable;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

constexpr std::size_t kRecord = 64 * 1024;
constexpr std::size_t kRecordsPerRound = 1024;  // 64 MiB of plaintext per iteration

using telvano::bench::Connected;
using telvano::bench::Side;

std::array<std::uint8_t, 32> key() {
    std::array<std::uint8_t, 32> k;
    crypto::random_bytes(k);
    return k;
}

void BM_QuicSealedRecords(benchmark::State& state) {
    Side host, tech;
    const auto k = key();
    Connected link(host, tech);
    SessionCipher tx(k), rx(k);
    Bytes plain(kRecord);
    crypto::random_bytes(plain);
    for (auto _ : state) {
        if (!telvano::bench::sealed_bulk(link, tx, rx, plain, kRecordsPerRound)) {
            state.SkipWithError("transfer failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRecordsPerRound * kRecord));
}

// The file window over QUIC: 64 KiB sealed records with at most 8 unacknowledged, each answered
// by a small sealed acknowledgement on the other direction, as a put runs. The rate is bound by
// how soon a small record crosses the connection, not by its bulk rate.
void BM_QuicWindowedRecords(benchmark::State& state) {
    constexpr std::size_t kWindow = 8;
    // The host's side runs on a pool of `range(0)` threads, as the program's runtime does.
    Side host(static_cast<unsigned>(state.range(0))), tech;
    const auto k = key();
    Connected link(host, tech);
    auto& h = link.h;
    auto& t = link.t;

    SessionCipher up_tx(k), up_rx(k), ack_tx(k), ack_rx(k);
    Bytes plain(kRecord), ack(16);
    crypto::random_bytes(plain);
    for (auto _ : state) {
        // The host opens each chunk and answers it.
        auto received = asio::co_spawn(
            host.ctx,
            [&]() -> awaitable<bool> {
                Bytes out;
                for (std::size_t i = 0; i < kRecordsPerRound; ++i) {
                    auto record = co_await quic::recv_frame(h->recv_stream);
                    if (!record || !session::open_into(up_rx, *record, out)) co_return false;
                    auto sealed = session::seal(ack_tx, ack);
                    if (!sealed || !co_await quic::send_frame(h->send_stream, std::move(*sealed)))
                        co_return false;
                }
                co_return true;
            },
            asio::use_future);
        // The technician sends while fewer than kWindow chunks wait for their answer, reading
        // answers on a second coroutine of its own thread.
        const bool sent = tech.run([&]() -> awaitable<bool> {
            std::size_t acked = 0;
            bool failed = false;
            asio::steady_timer wake(tech.ctx, asio::steady_timer::time_point::max());
            asio::co_spawn(
                tech.ctx,
                [&]() -> awaitable<void> {
                    Bytes out;
                    while (acked < kRecordsPerRound) {
                        auto record = co_await quic::recv_frame(t->recv_stream);
                        if (!record || !session::open_into(ack_rx, *record, out)) {
                            failed = true;
                            wake.cancel();
                            co_return;
                        }
                        ++acked;
                        wake.cancel();
                    }
                },
                asio::detached);
            for (std::size_t i = 0; i < kRecordsPerRound; ++i) {
                while (!failed && i - acked >= kWindow) {
                    wake.expires_at(asio::steady_timer::time_point::max());
                    std::error_code ec;
                    co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                }
                if (failed) co_return false;
                auto record = session::seal(up_tx, plain);
                if (!record) co_return false;
                if (!co_await quic::send_frame(t->send_stream, std::move(*record))) co_return false;
            }
            while (!failed && acked < kRecordsPerRound) {
                wake.expires_at(asio::steady_timer::time_point::max());
                std::error_code ec;
                co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            }
            co_return !failed;
        }());
        if (!sent || !received.get()) {
            state.SkipWithError("transfer failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRecordsPerRound * kRecord));
}

void BM_TcpLoopbackCopy(benchmark::State& state) {
    Side reader, writer;
    tcp::acceptor acceptor(reader.ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket in(reader.ctx), out(writer.ctx);
    auto accepted = acceptor.async_accept(in, asio::use_future);
    out.connect(acceptor.local_endpoint());
    accepted.get();
    out.set_option(tcp::no_delay(true));
    Bytes chunk(kRecord), sink(kRecord);
    crypto::random_bytes(chunk);
    for (auto _ : state) {
        auto got = asio::co_spawn(
            reader.ctx,
            [&]() -> awaitable<std::size_t> {
                std::size_t total = 0;
                for (std::size_t i = 0; i < kRecordsPerRound; ++i) {
                    total += co_await asio::async_read(in, asio::buffer(sink), asio::use_awaitable);
                }
                co_return total;
            },
            asio::use_future);
        writer.run([&]() -> awaitable<void> {
            for (std::size_t i = 0; i < kRecordsPerRound; ++i) {
                co_await asio::async_write(out, asio::buffer(chunk), asio::use_awaitable);
            }
        }());
        benchmark::DoNotOptimize(got.get());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRecordsPerRound * kRecord));
}

}  // namespace

BENCHMARK(BM_QuicSealedRecords)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_QuicWindowedRecords)
    ->ArgName("host_threads")
    ->Arg(1)
    ->Arg(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);
BENCHMARK(BM_TcpLoopbackCopy)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

int main(int argc, char** argv) {
    telvano::bench::RateReporter reporter;
    if (!telvano::bench::run_benchmarks(argc, argv, reporter)) return 1;
    const double quic = reporter.rate("BM_QuicSealedRecords");
    const double tcp = reporter.rate("BM_TcpLoopbackCopy");
    if (quic > 0) {
        std::printf("QUIC sealed records: %.0f MB/s (goal 250 MB/s: %s)\n", quic / 1e6,
                    quic >= 250e6 ? "met" : "missed");
    }
    for (const auto& [name, rate] : reporter.rates) {
        if (quic <= 0 || name.rfind("BM_QuicWindowedRecords", 0) != 0) continue;
        std::printf("%s: %.0f MB/s, %.0f %% of the bulk rate (goal 70 %%: %s)\n", name.c_str(), rate / 1e6,
                    100 * rate / quic, rate >= 0.7 * quic ? "met" : "missed");
    }
    if (quic > 0 && tcp > 0) std::printf("ratio to plain TCP loopback: %.2f\n", quic / tcp);
    return 0;
}
