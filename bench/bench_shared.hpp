#pragma once
// Pieces the benchmarks share: one side of a connection on threads of its own, a QUIC
// connection between two sides, the bulk rate of sealed records over it, and a reporter that
// keeps each benchmark's rate and counters for the verdicts printed after the table.

#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "telvano/core/crypto/records.hpp"
#include "telvano/core/p2p/quic.hpp"

namespace telvano::bench {

// One io_context run by its own threads: one, as the technician runs, or a pool, as the host
// runs its runtime.
struct Side {
    explicit Side(unsigned n = 1) {
        for (unsigned i = 0; i < n; ++i) threads.emplace_back([this] { ctx.run(); });
    }
    asio::io_context ctx;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ctx);
    std::vector<std::thread> threads;
    ~Side() {
        work.reset();
        for (auto& t : threads) t.join();
    }
    template <class T>
    T run(asio::awaitable<T> a) {
        return asio::co_spawn(ctx, std::move(a), asio::use_future).get();
    }
};

// A QUIC connection between the two sides, its first frame exchanged; each end is released on
// its own side's threads. The technician connects to the address `route` gives for the host's
// endpoint (a link between them), or to the endpoint itself.
struct Connected {
    using Route = std::function<asio::ip::udp::endpoint(const asio::ip::udp::endpoint&)>;
    Connected(Side& host_side, Side& tech_side, const Route& route = {}) : host(host_side), tech(tech_side) {
        using asio::ip::udp;
        host_ep = *core::quic::make_endpoint(
            udp::socket(host.ctx, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
        tech_ep = *core::quic::make_endpoint(
            udp::socket(tech.ctx, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
        auto accepted =
            asio::co_spawn(host.ctx, core::quic::accept(*host_ep, std::chrono::seconds(5)), asio::use_future);
        t = std::move(*tech.run([&]() -> asio::awaitable<core::Result<core::quic::QuicChannel>> {
            const auto to = route ? route(host_ep->local_endpoint()) : host_ep->local_endpoint();
            auto ch = co_await core::quic::connect(*tech_ep, to, std::chrono::seconds(5));
            if (ch) (void)co_await core::quic::send_frame(ch->send_stream, core::Bytes());
            co_return ch;
        }()));
        h = std::move(*accepted.get());
        host.run(core::quic::recv_frame(h->recv_stream)).value();
    }
    ~Connected() {
        host.run([&]() -> asio::awaitable<void> {
            h.reset();
            host_ep.reset();
            co_return;
        }());
        tech.run([&]() -> asio::awaitable<void> {
            t.reset();
            tech_ep.reset();
            co_return;
        }());
    }
    Side& host;
    Side& tech;
    std::optional<core::quic::Endpoint> host_ep, tech_ep;
    std::optional<core::quic::QuicChannel> h, t;
};

// `records` copies of `plain` sealed by the technician's side and opened by the host's, with no
// window; false when the stream broke off.
inline bool sealed_bulk(Connected& link, core::SessionCipher& tx, core::SessionCipher& rx,
                        const core::Bytes& plain, std::size_t records) {
    auto received = asio::co_spawn(
        link.host.ctx,
        [&]() -> asio::awaitable<bool> {
            core::Bytes out;
            for (std::size_t i = 0; i < records; ++i) {
                auto record = co_await core::quic::recv_frame(link.h->recv_stream);
                if (!record || !core::session::open_into(rx, *record, out)) co_return false;
            }
            co_return true;
        },
        asio::use_future);
    const bool sent = link.tech.run([&]() -> asio::awaitable<bool> {
        for (std::size_t i = 0; i < records; ++i) {
            auto record = core::session::seal(tx, plain);
            if (!record) co_return false;
            if (!co_await core::quic::send_frame(link.t->send_stream, std::move(*record))) co_return false;
        }
        co_return true;
    }());
    return received.get() && sent;
}

// Keeps each benchmark's rate and counters so that verdicts can be printed after the table.
class RateReporter final : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.error_occurred) continue;
            for (const auto& [name, counter] : r.counters) counters[r.benchmark_name()][name] = counter.value;
            auto it = r.counters.find("bytes_per_second");
            if (it != r.counters.end()) rates[r.benchmark_name()] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // The rate of the first benchmark whose name starts with `prefix`; 0 when none ran.
    double rate(const std::string& prefix) const {
        for (const auto& [name, r] : rates) {
            if (name.rfind(prefix, 0) == 0) return r;
        }
        return 0;
    }
    std::map<std::string, double> rates;
    std::map<std::string, std::map<std::string, double>> counters;
};

// Runs the benchmarks the command line selects, reporting through `reporter`; false on an
// unknown argument.
inline bool run_benchmarks(int argc, char** argv, RateReporter& reporter) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return false;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return true;
}

}  // namespace telvano::bench
