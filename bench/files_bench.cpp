// File transfers through the real programs on tmpfs: a 1 GiB put and get, relayed and direct,
// beside raw EVP SHA-256, the record layer's sealed rate, each transport's sealed bulk rate and
// a plain file copy in the same run.
// Goal: each relayed transfer at least 70 % of the slower of SHA-256 and BM_RelaySealed (sealed
// records through the test server with no window); each direct one likewise against
// BM_QuicSealed (sealed records over a QUIC connection on loopback). The host's resident memory
// after a 1 GiB put within 2 MiB of that after a 64 MiB put. The verdicts follow the table.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "bench_shared.hpp"
#include "host/host.hpp"
#include "host/relay.hpp"
#include "support/async_run.hpp"
#include "support/host_process.hpp"
#include "support/rendezvous.hpp"
#include "support/technician.hpp"
#include "telvano/core/crypto/crypto.hpp"
#include "telvano/core/crypto/id.hpp"
#include "telvano/core/crypto/records.hpp"
#include "telvano/core/files/file_hash.hpp"
#include "telvano/core/wire/link.hpp"

using namespace telvano;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
constexpr std::uint64_t k64MiB = std::uint64_t{64} << 20;
constexpr std::size_t kChunk = 64 * 1024;

// One folder on tmpfs with the test server, a host and the source files, for the whole run.
struct Bench {
    Bench() {
        char tmpl[] = "/dev/shm/telvano-bench-XXXXXX";
        if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
        root = tmpl;
        fs::create_directories(root / "dest");
        make_file(root / "big.bin", kGiB);
        make_file(root / "mid.bin", k64MiB);
        make_file(root / "empty.bin", 0);
        server = std::make_unique<test::Rendezvous>();
        host = std::make_unique<test::HostProcess>(root, server->address(),
                                                   std::vector<std::string>{"--fake-screen"},
                                                   std::vector<std::string>{"TELVANO_TEST_TIME_SCALE=0.25"});
    }
    ~Bench() {
        host.reset();
        server.reset();
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    static void make_file(const fs::path& p, std::uint64_t size) {
        std::vector<std::uint8_t> block(1 << 20);
        core::crypto::random_bytes(block);
        std::ofstream out(p, std::ios::binary);
        for (std::uint64_t done = 0; done < size; done += block.size())
            out.write(reinterpret_cast<const char*>(block.data()),
                      static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - done)));
    }

    // One session running `script`; its wall time in seconds, or a negative value on failure.
    double session(const std::string& transport, const std::string& script) {
        const std::size_t nth = ++sessions;
        const auto start = std::chrono::steady_clock::now();
        test::TechnicianProcess tech(
            test::TechnicianProcess::login_args(server->address(), host->credentials(nth),
                                                {"--transport", transport, "--script", script}),
            root / "tech.out");
        const auto out = tech.wait(std::chrono::minutes(5));
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (out.status != 0) {
            std::fprintf(stderr, "%s\n", out.text().c_str());
            return -1;
        }
        return secs;
    }

    // A put into dest; waits until the host has given the file its name, then removes it.
    double put(const std::string& transport, const std::string& name) {
        const double secs = session(
            transport, "put:" + (root / name).string() + ":" + (root / "dest").string() + ",sync,bye");
        ++received;
        if (!host->await_line(std::regex("arquivo recebido"), received, std::chrono::minutes(2))) return -1;
        fs::remove(root / "dest" / name);
        return secs;
    }
    double get(const std::string& transport, const std::string& name) {
        const double secs = session(
            transport, "get:" + (root / name).string() + ":" + (root / "got.bin").string() + ",sync,bye");
        fs::remove(root / "got.bin");
        return secs;
    }

    std::uint64_t host_rss_kib() const {
        std::ifstream in("/proc/" + std::to_string(host->pid()) + "/status");
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
        }
        return 0;
    }

    // User and system time of the host so far, in seconds.
    double host_cpu_s() const {
        std::ifstream in("/proc/" + std::to_string(host->pid()) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), {});
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string f;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> f; ++i) {
            if (i == 14) utime = std::stoull(f);
            if (i == 15) stime = std::stoull(f);
        }
        return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }

    fs::path root;
    std::unique_ptr<test::Rendezvous> server;
    std::unique_ptr<test::HostProcess> host;
    std::size_t sessions = 0;
    std::size_t received = 0;
};

Bench& bench() {
    static Bench b;
    return b;
}

void BM_Sha256(benchmark::State& state) {
    std::vector<std::uint8_t> data(kChunk);
    core::crypto::random_bytes(data);
    core::files::FileHasher h;
    for (auto _ : state) {
        for (std::uint64_t done = 0; done < k64MiB; done += kChunk) h.update(data);
        benchmark::DoNotOptimize(h.finish());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k64MiB));
}

// Seal and open of 64 KiB records, the work each side of a transfer does per chunk.
void BM_SealedRecords(benchmark::State& state) {
    std::array<std::uint8_t, 32> key;
    core::crypto::random_bytes(key);
    core::SessionCipher tx(key), rx(key);
    core::Bytes plain(kChunk), record, opened;
    core::crypto::random_bytes(plain);
    for (auto _ : state) {
        for (std::uint64_t done = 0; done < k64MiB; done += kChunk) {
            (void)core::session::seal_into(tx, plain, record);
            (void)core::session::open_into(rx, record, opened);
        }
        benchmark::DoNotOptimize(opened.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k64MiB));
}

// A server link of the benchmark's own, on a context and thread of its own.
struct BenchLink {
    asio::io_context ctx{1};
    std::optional<app::relay::ServerLink> link;

    template <class T>
    T run(asio::awaitable<T> a) {
        return test::run_for(ctx, std::move(a), std::chrono::minutes(5));
    }
    // Reads server messages until a PeerConnected.
    asio::awaitable<bool> paired() {
        for (;;) {
            auto m = co_await core::relay::recv_from_server(link->reader);
            if (!m) co_return false;
            if (std::holds_alternative<core::server::PeerConnected>(*m)) co_return true;
        }
    }
};

// Sealed 64 KiB records from a technician's link through the test server to a host's link,
// opened there, with no window: what the relayed transport carries at best. Both ends read and
// write their sockets as a relayed session does.
void BM_RelaySealed(benchmark::State& state) {
    Bench& b = bench();
    std::array<std::uint8_t, 32> key;
    core::crypto::random_bytes(key);
    for (auto _ : state) {
        BenchLink host, tech;
        const core::DeviceIdentity identity = core::identity::generate_device_key();
        auto connect = [&](BenchLink& l) {
            auto r = l.run(app::relay::connect(b.server->address(), std::nullopt));
            if (r) l.link.emplace(std::move(*r));
            return l.link.has_value();
        };
        std::atomic<bool> registered = false;
        if (!connect(host) || !connect(tech) ||
            !host.run(app::host::register_device(*host.link, identity, registered))) {
            state.SkipWithError("no link to the test server");
            break;
        }
        const core::ClientMessage ask = core::client::Connect{identity.device_id()};
        if (!tech.run(core::relay::send_to_server(tech.link->writer, ask)) || !tech.run(tech.paired()) ||
            !host.run(host.paired())) {
            state.SkipWithError("the pairing failed");
            break;
        }
        for (BenchLink* l : {&host, &tech}) {
            l->link->reader.stream().take_at_once(true);
            l->link->writer.stream().take_at_once(true);
        }
        std::uint64_t opened_bytes = 0;
        std::chrono::steady_clock::time_point end;
        std::thread reader([&] {
            host.run([&]() -> asio::awaitable<void> {
                core::SessionCipher rx(key);
                core::Bytes opened;
                while (opened_bytes < kGiB) {
                    core::Result<core::Bytes> record = co_await core::relay::recv(host.link->reader);
                    if (!record || !core::session::open_into(rx, core::ByteView(*record), opened)) co_return;
                    opened_bytes += opened.size();
                }
                end = std::chrono::steady_clock::now();
            }());
        });
        const auto start = std::chrono::steady_clock::now();
        tech.run([&]() -> asio::awaitable<void> {
            core::SessionCipher tx(key);
            core::Bytes plain(kChunk);
            core::crypto::random_bytes(plain);
            for (std::uint64_t done = 0; done < kGiB; done += kChunk) {
                core::Bytes record;
                if (!core::session::seal_into(tx, plain, record)) co_return;
                if (!co_await core::relay::send(tech.link->writer, std::move(record))) co_return;
            }
        }());
        reader.join();
        if (opened_bytes < kGiB) {
            state.SkipWithError("the stream broke off");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kGiB));
}

// Sealed 64 KiB records over a QUIC connection on loopback, each end on its own thread, with no
// window: what the direct transport carries at best.
void BM_QuicSealed(benchmark::State& state) {
    std::array<std::uint8_t, 32> key;
    core::crypto::random_bytes(key);
    telvano::bench::Side host, tech;
    telvano::bench::Connected link(host, tech);
    core::SessionCipher tx(key), rx(key);
    core::Bytes plain(kChunk);
    core::crypto::random_bytes(plain);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!telvano::bench::sealed_bulk(link, tx, rx, plain, kGiB / kChunk)) {
            state.SkipWithError("the stream broke off");
            break;
        }
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kGiB));
}

void BM_PlainCopy(benchmark::State& state) {
    Bench& b = bench();
    std::vector<char> buf(kChunk);
    for (auto _ : state) {
        const int in = ::open((b.root / "big.bin").c_str(), O_RDONLY);
        const int out = ::open((b.root / "copy.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        for (ssize_t n; (n = ::read(in, buf.data(), buf.size())) > 0;) {
            if (::write(out, buf.data(), static_cast<std::size_t>(n)) != n) break;
        }
        ::close(in);
        ::close(out);
        fs::remove(b.root / "copy.bin");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kGiB));
}

// The time of a 1 GiB transfer, less that of a session moving an empty file (connection,
// handshake, end).
void BM_Transfer(benchmark::State& state, bool put, const std::string& transport) {
    Bench& b = bench();
    for (auto _ : state) {
        const double base = put ? b.put(transport, "empty.bin") : b.get(transport, "empty.bin");
        const double cpu_before = b.host_cpu_s();
        const double full = put ? b.put(transport, "big.bin") : b.get(transport, "big.bin");
        // Far below the wall time: the transfer waits on its window, not on the host's work.
        state.counters["host_cpu_s"] = b.host_cpu_s() - cpu_before;
        if (base < 0 || full < 0) {
            state.SkipWithError("a transfer failed");
            break;
        }
        state.SetIterationTime(std::max(full - base, 1e-6));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kGiB));
}

void BM_HostMemory(benchmark::State& state) {
    Bench& b = bench();
    for (auto _ : state) {
        if (b.put("relay", "mid.bin") < 0) {
            state.SkipWithError("the 64 MiB put failed");
            break;
        }
        const std::uint64_t after_64 = b.host_rss_kib();
        if (b.put("relay", "big.bin") < 0) {
            state.SkipWithError("the 1 GiB put failed");
            break;
        }
        const std::uint64_t after_1g = b.host_rss_kib();
        state.counters["rss_64MiB_KiB"] = static_cast<double>(after_64);
        state.counters["rss_1GiB_KiB"] = static_cast<double>(after_1g);
        state.counters["growth_KiB"] = static_cast<double>(after_1g) - static_cast<double>(after_64);
    }
}

}  // namespace

BENCHMARK(BM_Sha256)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SealedRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RelaySealed)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_QuicSealed)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(BM_Transfer, put_relay, true, "relay")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK_CAPTURE(BM_Transfer, get_relay, false, "relay")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK_CAPTURE(BM_Transfer, put_direct, true, "direct")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK_CAPTURE(BM_Transfer, get_direct, false, "direct")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK(BM_HostMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char** argv) {
    telvano::bench::RateReporter reporter;
    if (!telvano::bench::run_benchmarks(argc, argv, reporter)) return 1;
    const double sha = reporter.rate("BM_Sha256");
    const struct {
        const char* transfer;
        const char* transport;
        double transport_rate;
    } goals[] = {{"put_relay", "relayed", reporter.rate("BM_RelaySealed")},
                 {"get_relay", "relayed", reporter.rate("BM_RelaySealed")},
                 {"put_direct", "QUIC", reporter.rate("BM_QuicSealed")},
                 {"get_direct", "QUIC", reporter.rate("BM_QuicSealed")}};
    for (const auto& g : goals) {
        const double rate = reporter.rate(std::string("BM_Transfer/") + g.transfer);
        if (rate <= 0 || sha <= 0 || g.transport_rate <= 0) continue;
        const double limit = std::min(sha, g.transport_rate);
        std::printf("%s: %.0f MB/s, %.0f %% of min(SHA-256 %.0f, %s sealed %.0f) (goal 70 %%: %s)\n",
                    g.transfer, rate / 1e6, 100 * rate / limit, sha / 1e6, g.transport,
                    g.transport_rate / 1e6, rate >= 0.7 * limit ? "met" : "missed");
    }
    for (const auto& [name, counters] : reporter.counters) {
        if (name.rfind("BM_HostMemory", 0) != 0) continue;
        if (auto it = counters.find("growth_KiB"); it != counters.end()) {
            std::printf("host memory after 1 GiB vs 64 MiB: %+.0f KiB (goal within 2048 KiB: %s)\n",
                        it->second, it->second <= 2048 ? "met" : "missed");
        }
    }
    return 0;
}
