// A put on a bad link: sealed 64 KiB records from the technician's side to the host's, direct
// (QUIC through an impairing UDP link: 30 ms ± 10 ms each way, 2 % of the datagrams lost, 5 %
// reordered) and relayed (the relay's framing over TCP through a link that delays the same way;
// TCP itself mends loss and order below the host). The host's side runs on a pool as the
// program's runtime does, the technician's on a thread; the host's CPU is that of its pool and of its
// context's QUIC driver thread. The same on a
// clean link (no delay, no loss) beside it. Goal: on the bad link direct costs at most 2x the relay's host
// CPU for the same bytes; the verdict, the throughputs and the ACKs the host sent per packet it received
// follow the table. TELVANO_LINK_BENCH_MIB sets the size of each put (256 by default).
// Direct only, beside those: the bad link's delay without loss, with its reordering
// (reorder_link) and without (delay_link), reordering's cost against a goal of 20 % at most; and
// the clean link under a flood of forged datagrams with the host's connection ID from the
// technician's address (clean_link_flooded), the host's heap and the put's time against the
// unflooded put's, goals within 10 % and 1.5x.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <queue>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bench_shared.hpp"
#include "telvano/core/crypto/crypto.hpp"
#include "telvano/core/crypto/records.hpp"
#include "telvano/core/wire/link.hpp"

using namespace telvano::core;
using asio::awaitable;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kRecord = 64 * 1024;
constexpr unsigned kHostThreads = 8;
// The segment size of an Ethernet path, for the relayed TCP (loopback's would be 64 KiB).
constexpr int kTcpSegment = 1448;

std::size_t put_bytes() {
    const char* mib = std::getenv("TELVANO_LINK_BENCH_MIB");
    const long n = mib ? std::atol(mib) : 256;
    return static_cast<std::size_t>(n > 0 ? n : 256) << 20;
}

struct Impairment {
    Clock::duration delay{};
    Clock::duration jitter{};
    double loss = 0;
    double reorder = 0;
    bool flood = false;  // forged datagrams with the host's connection ID, from the technician's address
};
constexpr Impairment kBadLink{30ms, 10ms, 0.02, 0.05};
constexpr Impairment kCleanLink{};
constexpr Impairment kReorderLink{30ms, 10ms, 0, 0.05};
constexpr Impairment kDelayLink{30ms, 10ms, 0, 0};
constexpr Impairment kFloodedLink{.flood = true};

// The flood: as many datagrams a second as TELVANO_LINK_BENCH_FLOOD_PPS says (2000 by default),
// every other one of a UDP datagram's largest size, the others of a packet's usual size.
constexpr std::size_t kForgedBytes = 65507;
constexpr std::size_t kForgedSmallBytes = 1252;
constexpr std::size_t kCidLen = 18;

Clock::duration flood_interval() {
    const char* pps = std::getenv("TELVANO_LINK_BENCH_FLOOD_PPS");
    const long n = pps ? std::atol(pps) : 2000;
    return std::chrono::duration_cast<Clock::duration>(1s) / (n > 0 ? n : 2000);
}

// When each unit crossing the link arrives: the delay with its jitter, in order unless this one
// is picked to be reordered (then it keeps its own time and may pass those sent before it).
class Schedule {
public:
    explicit Schedule(Impairment imp, unsigned seed) : imp_(imp), rng_(seed) {}

    bool lost() { return imp_.loss > 0 && chance_(rng_) < imp_.loss; }
    Clock::time_point arrival(Clock::time_point now, bool may_reorder) {
        auto at = now + imp_.delay;
        if (imp_.jitter.count() > 0) {
            std::uniform_int_distribution<Clock::rep> j(-imp_.jitter.count(), imp_.jitter.count());
            at += Clock::duration(j(rng_));
        }
        if (may_reorder && imp_.reorder > 0 && chance_(rng_) < imp_.reorder) return at;
        at = std::max(at, last_);
        last_ = at;
        return at;
    }

private:
    Impairment imp_;
    std::mt19937_64 rng_;
    std::uniform_real_distribution<double> chance_{0.0, 1.0};
    Clock::time_point last_{};
};

// A UDP link between the host's endpoint and the technician, on a thread of its own: the
// technician sends to `tech_side()`, the host sees the link's other socket as its peer.
class ImpairedUdpLink {
public:
    ImpairedUdpLink(udp::endpoint host, Impairment imp)
        : host_(host),
          flood_(imp.flood),
          to_host_(imp, 1),
          to_tech_(imp, 2),
          host_sock_(ctx_),
          tech_sock_(ctx_) {
        const auto lo = asio::ip::make_address("127.0.0.1");
        for (udp::socket* s : {&host_sock_, &tech_sock_}) {
            s->open(udp::v4());
            s->bind(udp::endpoint(lo, 0));
            s->set_option(asio::socket_base::receive_buffer_size(8 << 20));
            s->set_option(asio::socket_base::send_buffer_size(8 << 20));
            s->non_blocking(true);
        }
        thread_ = std::thread([this] { run(); });
    }
    ~ImpairedUdpLink() {
        stop_ = true;
        thread_.join();
    }
    udp::endpoint tech_side() const { return tech_sock_.local_endpoint(); }

    std::uint64_t to_host_packets() const { return to_host_packets_; }
    std::uint64_t from_host_packets() const { return from_host_packets_; }
    std::uint64_t from_tech_packets() const { return from_tech_packets_; }
    std::uint64_t forged_packets() const { return forged_packets_; }

private:
    struct Packet {
        Clock::time_point at;
        std::uint64_t seq;
        bool to_host;
        std::vector<std::uint8_t> data;
        bool operator>(const Packet& o) const { return at != o.at ? at > o.at : seq > o.seq; }
    };

    void take(udp::socket& s, bool to_host) {
        std::vector<std::uint8_t> buf(65536);
        for (;;) {
            udp::endpoint from;
            std::error_code ec;
            const std::size_t n = s.receive_from(asio::buffer(buf), from, 0, ec);
            if (ec) return;
            if (to_host) {
                tech_ = from;
                ++from_tech_packets_;
                // A short header carries the host's connection ID in the clear.
                if (flood_ && !cid_known_ && n > 1 + kCidLen && (buf[0] & 0x80) == 0) {
                    forged_.assign(kForgedBytes, 0);
                    std::mt19937_64 rng(7);
                    for (auto& b : forged_) b = static_cast<std::uint8_t>(rng());
                    forged_[0] = 0x40;
                    std::copy_n(buf.begin() + 1, kCidLen, forged_.begin() + 1);
                    cid_known_ = true;
                    next_forged_ = Clock::now();
                }
            } else {
                ++from_host_packets_;
            }
            Schedule& sched = to_host ? to_host_ : to_tech_;
            if (sched.lost()) continue;
            queue_.push({sched.arrival(Clock::now(), true), seq_++, to_host, {buf.begin(), buf.begin() + n}});
        }
    }

    // A forged packet whose header protection and packet number differ from the last one's.
    void forge(Clock::time_point now) {
        while (cid_known_ && next_forged_ <= now) {
            for (std::size_t i = 1 + kCidLen; i < 1 + kCidLen + 24; ++i)
                forged_[i] = static_cast<std::uint8_t>(forged_rng_());
            forged_[0] = static_cast<std::uint8_t>(0x40 | (forged_rng_() & 0x1f));
            std::error_code ec;
            const bool large = forged_packets_ % 2 == 0;
            host_sock_.send_to(asio::buffer(forged_.data(), large ? kForgedBytes : kForgedSmallBytes), host_,
                               0, ec);
            if (!ec) ++forged_packets_;
            next_forged_ += flood_interval_;
        }
    }

    void run() {
        while (!stop_) {
            const auto now = Clock::now();
            forge(now);
            while (!queue_.empty() && queue_.top().at <= now) {
                const Packet& p = queue_.top();
                std::error_code ec;
                if (p.to_host) {
                    host_sock_.send_to(asio::buffer(p.data), host_, 0, ec);
                    ++to_host_packets_;
                } else if (tech_) {
                    tech_sock_.send_to(asio::buffer(p.data), *tech_, 0, ec);
                }
                queue_.pop();
            }
            auto wait = std::chrono::nanoseconds(5ms);
            if (!queue_.empty()) wait = std::clamp<std::chrono::nanoseconds>(queue_.top().at - now, 0ns, 5ms);
            if (cid_known_) wait = std::clamp<std::chrono::nanoseconds>(next_forged_ - now, 0ns, wait);
            const timespec ts{0, static_cast<long>(wait.count())};
            pollfd fds[2] = {{tech_sock_.native_handle(), POLLIN, 0},
                             {host_sock_.native_handle(), POLLIN, 0}};
            ::ppoll(fds, 2, &ts, nullptr);
            take(tech_sock_, true);
            take(host_sock_, false);
        }
    }

    asio::io_context ctx_;
    udp::endpoint host_;
    std::optional<udp::endpoint> tech_;
    bool flood_;
    bool cid_known_ = false;
    std::vector<std::uint8_t> forged_;
    std::mt19937_64 forged_rng_{11};
    Clock::time_point next_forged_{};
    const Clock::duration flood_interval_ = flood_interval();
    std::atomic<std::uint64_t> forged_packets_ = 0;
    Schedule to_host_, to_tech_;
    udp::socket host_sock_, tech_sock_;
    std::priority_queue<Packet, std::vector<Packet>, std::greater<>> queue_;
    std::uint64_t seq_ = 0;
    std::atomic<std::uint64_t> to_host_packets_ = 0, from_host_packets_ = 0, from_tech_packets_ = 0;
    std::atomic<bool> stop_ = false;
    std::thread thread_;
};

// The relay's TCP towards the host: what the technician's side writes arrives after the link's
// delay, in order, in Ethernet-sized segments; at most `kInFlight` bytes are on their way.
class DelayedTcpLink {
public:
    DelayedTcpLink(tcp::endpoint host, Impairment imp)
        : sched_(imp, 3),
          in_(ctx_),
          out_(ctx_),
          acceptor_(ctx_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          wake_(ctx_) {
        out_.open(tcp::v4());
        clamp_segment(out_.native_handle());
        out_.connect(host);
        out_.set_option(tcp::no_delay(true));
        asio::co_spawn(ctx_, forward(), asio::detached);
        thread_ = std::thread([this] { ctx_.run(); });
    }
    ~DelayedTcpLink() {
        asio::post(ctx_, [this] {
            std::error_code ec;
            in_.close(ec);
            out_.close(ec);
            acceptor_.close(ec);
            wake_.cancel();
        });
        thread_.join();
    }
    tcp::endpoint tech_side() const { return acceptor_.local_endpoint(); }

    static void clamp_segment(int fd) {
        ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &kTcpSegment, sizeof(kTcpSegment));
    }

private:
    static constexpr std::size_t kInFlight = 4 << 20;

    awaitable<void> forward() {
        std::error_code ec;
        co_await acceptor_.async_accept(in_, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        asio::co_spawn(ctx_, deliver(), asio::detached);
        for (;;) {
            while (queued_ >= kInFlight) {
                wake_.expires_after(1ms);
                co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            }
            std::vector<std::uint8_t> buf(64 * 1024);
            const std::size_t n = co_await in_.async_read_some(asio::buffer(buf),
                                                               asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            buf.resize(n);
            queued_ += n;
            chunks_.push_back({sched_.arrival(Clock::now(), false), std::move(buf)});
        }
    }
    awaitable<void> deliver() {
        asio::steady_timer t(ctx_);
        std::error_code ec;
        while (in_.is_open()) {
            if (chunks_.empty()) {
                t.expires_after(1ms);
            } else {
                t.expires_at(chunks_.front().first);
            }
            co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            while (!chunks_.empty() && chunks_.front().first <= Clock::now()) {
                co_await asio::async_write(out_, asio::buffer(chunks_.front().second),
                                           asio::redirect_error(asio::use_awaitable, ec));
                if (ec) co_return;
                queued_ -= chunks_.front().second.size();
                chunks_.pop_front();
            }
        }
    }

    asio::io_context ctx_;
    Schedule sched_;
    tcp::socket in_, out_;
    tcp::acceptor acceptor_;
    asio::steady_timer wake_;
    std::deque<std::pair<Clock::time_point, std::vector<std::uint8_t>>> chunks_;
    std::size_t queued_ = 0;
    std::thread thread_;
};

// The host's threads are told apart by name: its pool's, and the QUIC driver's thread of its
// context, which takes the name of the pool's thread that starts it.
constexpr const char* kHostThreadName = "link-bench-host";

void name_host(telvano::bench::Side& side) {
    for (std::thread& t : side.threads) ::pthread_setname_np(t.native_handle(), kHostThreadName);
    side.run([&]() -> awaitable<void> {
        auto started = telvano::core::quic::make_endpoint(
            udp::socket(side.ctx, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
        (void)started;
        co_return;
    }());
}

bool host_task(const std::filesystem::path& task) {
    std::ifstream comm(task / "comm");
    std::string name;
    return std::getline(comm, name) && name == std::string_view(kHostThreadName).substr(0, 15);
}

// Time on a CPU of the host's threads, in seconds.
double host_cpu_s() {
    double total = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        if (!host_task(task.path())) continue;
        std::ifstream schedstat(task.path() / "schedstat");
        double ns = 0;
        if (schedstat >> ns) total += ns / 1e9;
    }
    return total;
}

// Context switches of the host's threads (voluntary and not): each is a thread that went to sleep
// and was woken, or was put aside.
double host_switches() {
    double total = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        if (!host_task(task.path())) continue;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.find("ctxt_switches:") != std::string::npos)
                total += std::strtod(line.c_str() + line.find(':') + 1, nullptr);
        }
    }
    return total;
}

// The resident memory of the process, in MB.
double resident_mb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024;
    }
    return 0;
}

// The heap the process uses, in MB: what it holds, where the resident size also counts what
// the allocator keeps after it was freed.
double heap_mb() {
    const struct mallinfo2 m = ::mallinfo2();
    return static_cast<double>(m.uordblks + m.hblkhd) / (1 << 20);
}

// The heap and resident memory while it lives, sampled every few milliseconds: their mean, and
// the resident memory's peak. The heap's peak moves with what the stream's buffers hold at the
// moment; its mean does not.
class MemorySamples {
public:
    MemorySamples()
        : thread_([this] {
              while (!stop_) {
                  const double heap = heap_mb(), resident = resident_mb();
                  {
                      std::lock_guard lock(mutex_);
                      heap_sum_ += heap;
                      resident_sum_ += resident;
                      resident_peak_ = std::max(resident_peak_, resident);
                      ++samples_;
                  }
                  std::this_thread::sleep_for(5ms);
              }
          }) {}
    ~MemorySamples() { stop(); }
    void stop() {
        if (stop_.exchange(true)) return;
        thread_.join();
    }
    double heap_mean() const { return samples_ ? heap_sum_ / samples_ : 0; }
    double resident_mean() const { return samples_ ? resident_sum_ / samples_ : 0; }
    double resident_peak() const { return resident_peak_; }

private:
    std::atomic<bool> stop_ = false;
    std::mutex mutex_;
    double heap_sum_ = 0, resident_sum_ = 0, resident_peak_ = 0;
    std::size_t samples_ = 0;
    std::thread thread_;
};

std::array<std::uint8_t, 32> key() {
    std::array<std::uint8_t, 32> k;
    crypto::random_bytes(k);
    return k;
}

void BM_DirectPut(benchmark::State& state, Impairment imp) {
    const std::size_t bytes = put_bytes();
    telvano::bench::Side host(kHostThreads), tech;
    name_host(host);
    // The host's endpoint is made first so that the link knows where to send.
    std::optional<ImpairedUdpLink> link;
    const auto k = key();
    SessionCipher tx(k), rx(k);
    Bytes plain(kRecord);
    crypto::random_bytes(plain);
    for (auto _ : state) {
        std::optional<telvano::bench::Connected> conn;
        conn.emplace(host, tech, [&](const udp::endpoint& host_at) {
            link.emplace(host_at, imp);
            return link->tech_side();
        });
        const std::uint64_t to_host = link->to_host_packets(), from_host = link->from_host_packets(),
                            from_tech = link->from_tech_packets();
        const double cpu = host_cpu_s();
        const double switches = host_switches();
        MemorySamples memory;
        const auto start = Clock::now();
        if (!telvano::bench::sealed_bulk(*conn, tx, rx, plain, bytes / kRecord)) {
            state.SkipWithError("the stream broke off");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        memory.stop();
        state.counters["heap_mb"] = memory.heap_mean();
        state.counters["rss_mb"] = memory.resident_mean();
        state.counters["rss_peak_mb"] = memory.resident_peak();
        state.counters["forged_packets"] = static_cast<double>(link->forged_packets());
        state.counters["host_cpu_s"] = host_cpu_s() - cpu;
        const double received = static_cast<double>(link->to_host_packets() - to_host);
        state.counters["host_packets"] = received;
        state.counters["acks_per_packet"] =
            static_cast<double>(link->from_host_packets() - from_host) / received;
        state.counters["tech_packets"] = static_cast<double>(link->from_tech_packets() - from_tech);
        state.counters["host_switches"] = host_switches() - switches;
        conn.reset();
        link.reset();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_RelayPut(benchmark::State& state, Impairment imp) {
    const std::size_t bytes = put_bytes();
    telvano::bench::Side host(kHostThreads), tech;
    name_host(host);
    const auto k = key();
    SessionCipher tx(k), rx(k);
    Bytes plain(kRecord);
    crypto::random_bytes(plain);
    for (auto _ : state) {
        tcp::acceptor acceptor(host.ctx);
        acceptor.open(tcp::v4());
        DelayedTcpLink::clamp_segment(acceptor.native_handle());
        acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        acceptor.listen();
        tcp::socket host_sock(host.ctx), tech_sock(tech.ctx);
        auto accepted = acceptor.async_accept(host_sock, asio::use_future);
        DelayedTcpLink link(acceptor.local_endpoint(), imp);
        tech_sock.connect(link.tech_side());
        tech_sock.set_option(tcp::no_delay(true));
        accepted.get();
        auto [hr, hw] = relay::split_link(std::move(host_sock));
        auto [tr, tw] = relay::split_link(std::move(tech_sock));
        hr.stream().take_at_once(true);
        tw.stream().take_at_once(true);
        const std::size_t records = bytes / kRecord;
        const double cpu = host_cpu_s();
        const double switches = host_switches();
        const auto start = Clock::now();
        auto received = asio::co_spawn(
            host.ctx,
            [&]() -> awaitable<bool> {
                Bytes out;
                for (std::size_t i = 0; i < records; ++i) {
                    auto record = co_await relay::recv(hr);
                    if (!record || !session::open_into(rx, *record, out)) co_return false;
                }
                co_return true;
            },
            asio::use_future);
        // What the relay server forwards: each record as a server Relay message.
        const bool sent = tech.run([&]() -> awaitable<bool> {
            for (std::size_t i = 0; i < records; ++i) {
                auto record = session::seal(tx, plain);
                if (!record) co_return false;
                const auto prefix = wire::detail::relay_prefix(wire::detail::kServerRelayTag, record->size());
                if (!co_await tw.write_parts(std::array<ByteView, 2>{prefix.view(), ByteView(*record)}))
                    co_return false;
            }
            co_return true;
        }());
        if (!sent || !received.get()) {
            state.SkipWithError("the stream broke off");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        state.counters["host_cpu_s"] = host_cpu_s() - cpu;
        state.counters["host_switches"] = host_switches() - switches;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

}  // namespace

int main(int argc, char** argv) {
    const std::pair<const char*, Impairment> links[] = {
        {"bad_link", kBadLink},     {"clean_link", kCleanLink},           {"reorder_link", kReorderLink},
        {"delay_link", kDelayLink}, {"clean_link_flooded", kFloodedLink},
    };
    for (const auto& [name, imp] : links) {
        for (const auto& [put, fn] :
             {std::pair{"BM_RelayPut/", &BM_RelayPut}, std::pair{"BM_DirectPut/", &BM_DirectPut}}) {
            // The flood and the reordering alone are the direct path's matters.
            const std::string_view n = name;
            if (fn == &BM_RelayPut && (imp.flood || n == "reorder_link" || n == "delay_link")) continue;
            benchmark::RegisterBenchmark((std::string(put) + name).c_str(), fn, imp)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond)
                ->Iterations(1);
        }
    }
    telvano::bench::RateReporter reporter;
    if (!telvano::bench::run_benchmarks(argc, argv, reporter)) return 1;
    auto counters = [&](const std::string& name) {
        const std::string prefix = name + "/";
        for (const auto& [n, c] : reporter.counters) {
            if (n.rfind(prefix, 0) == 0) return c;
        }
        return std::map<std::string, double>();
    };
    auto rate = [&](const std::string& name) { return reporter.rate(name + "/") / 1e6; };
    for (const char* link : {"bad_link", "clean_link"}) {
        const auto relay = counters(std::string("BM_RelayPut/") + link);
        const auto direct = counters(std::string("BM_DirectPut/") + link);
        if (!relay.contains("host_cpu_s") || !direct.contains("host_cpu_s")) continue;
        const double ratio = direct.at("host_cpu_s") / relay.at("host_cpu_s");
        std::printf(
            "%s: host CPU direct %.2f s, relay %.2f s (%.2fx); %.1f MB/s direct, %.1f MB/s relay; "
            "%.2f ACKs per packet received, %.0f packets sent by the technician; host context switches "
            "%.2f per packet received direct, %.0f direct and %.0f relay in all",
            link, direct.at("host_cpu_s"), relay.at("host_cpu_s"), ratio,
            rate(std::string("BM_DirectPut/") + link), rate(std::string("BM_RelayPut/") + link),
            direct.at("acks_per_packet"), direct.at("tech_packets"),
            direct.at("host_switches") / direct.at("host_packets"), direct.at("host_switches"),
            relay.at("host_switches"));
        if (std::string(link) == "bad_link")
            std::printf(" (goal at most 2x: %s)", ratio <= 2 ? "met" : "missed");
        std::printf("\n");
    }
    if (const double plain = rate("BM_DirectPut/delay_link"), reordered = rate("BM_DirectPut/reorder_link");
        plain > 0 && reordered > 0) {
        const auto r = counters("BM_DirectPut/reorder_link");
        const auto p = counters("BM_DirectPut/delay_link");
        std::printf(
            "reordering alone (30 ms +- 10 ms, 5 %% reordered, no loss): %.1f MB/s against %.1f MB/s without "
            "reordering (%.0f %% less; goal at most 20 %%: %s); the technician sent %.0f packets against "
            "%.0f\n",
            reordered, plain, 100 * (1 - reordered / plain), reordered >= 0.8 * plain ? "met" : "missed",
            r.at("tech_packets"), p.at("tech_packets"));
    }
    if (const auto f = counters("BM_DirectPut/clean_link_flooded"), c = counters("BM_DirectPut/clean_link");
        f.contains("heap_mb") && c.contains("heap_mb")) {
        const double slower = rate("BM_DirectPut/clean_link") / rate("BM_DirectPut/clean_link_flooded");
        // The heap is what the host holds; the resident size also counts what the allocator kept
        // from the puts before, which the later put of one process inherits.
        const double memory = f.at("heap_mb") / c.at("heap_mb");
        std::printf(
            "forged flood (%.0f datagrams of %zu and %zu bytes with the host's connection ID, from the "
            "technician's "
            "address): heap during the put %.1f MB against %.1f MB unflooded (%+.0f %%; goal within 10 %%: "
            "%s), "
            "resident %.1f MB (at most %.1f) against %.1f (%.1f); the put took %.2fx its time unflooded "
            "(goal at "
            "most 1.5x: %s)\n",
            f.at("forged_packets"), kForgedBytes, kForgedSmallBytes, f.at("heap_mb"), c.at("heap_mb"),
            100 * (memory - 1), memory <= 1.1 ? "met" : "missed", f.at("rss_mb"), f.at("rss_peak_mb"),
            c.at("rss_mb"), c.at("rss_peak_mb"), slower, slower <= 1.5 ? "met" : "missed");
    }
    return 0;
}
