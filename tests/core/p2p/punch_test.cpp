/*
 * Exercises UDP hole punching: the packet format, the choice of candidate addresses, the probe
 * sender, and the two punching loops, punch::punch for the host and punch::punch_until_answered
 * for the technician. Plain functions are checked with tables. The coroutines run on real sockets,
 * mostly raced with || against a collector or the other side, so that the one still running is
 * cancelled when its partner finishes. The PunchTest fixture captures the log, which shows whose
 * punches were answered. The last tests hand punched sockets to QUIC and repeat the exchange
 * between two network namespaces.
 */
#include "telvano/core/p2p/punch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "core/async_support.hpp"
#include "core/p2p/p2p_test_support.hpp"
#include "support/log_capture.hpp"
#include "telvano/core/log.hpp"
#include "telvano/core/p2p/quic.hpp"

// NetnsPair::ip hands this to posix_spawnp, so the ip command gets this process's environment.
extern char** environ;

namespace {

// Fills the whole token with one value, so tests can tell tokens apart by a single number.
punch::Token token_of(std::uint8_t v) {
    punch::Token t;
    t.fill(v);
    return t;
}

// Lays out tag, body and then `extra` zero bytes by hand, so the expected bytes do not depend on
// the encoder under test. A four-letter tag and the sixteen-byte token make 20 bytes; an extra of
// 1 makes 21.
Bytes datagram(std::string_view tag, const punch::Token& body, std::size_t extra = 0) {
    Bytes b(tag.size() + body.size() + extra, 0);
    std::copy(tag.begin(), tag.end(), b.begin());
    std::copy(body.begin(), body.end(), b.begin() + static_cast<std::ptrdiff_t>(tag.size()));
    return b;
}

SocketAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
    return SocketAddr::ipv4({a, b, c, d}, port);
}

// Gives the address a peer can send to, which holds because the sockets passed here are bound to
// the loopback address and not to the unspecified one.
SocketAddr addr_of(const udp::socket& s) {
    return punch::to_socket_addr(s.local_endpoint());
}

// Everything that reaches `s` within `window`.
awaitable<std::vector<std::pair<Bytes, udp::endpoint>>> collect(udp::socket& s,
                                                                std::chrono::milliseconds window) {
    std::vector<std::pair<Bytes, udp::endpoint>> got;
    // Made once, before the loop: the window covers the whole collection and does not start again
    // with each datagram.
    asio::steady_timer t(co_await asio::this_coro::executor, window);
    // Larger than the 20 bytes of a punch packet, so one with a few bytes too many is not cut down
    // to a valid length.
    std::array<std::uint8_t, 64> buf;
    for (;;) {
        udp::endpoint from;
        // as_tuple returns errors as values instead of throwing, so whichever operation ends first
        // decides the race, and || cancels the other. Index 0 is the receive, index 1 the timer.
        auto r = co_await (
            s.async_receive_from(asio::buffer(buf), from, asio::experimental::as_tuple(use_awaitable)) ||
            t.async_wait(asio::experimental::as_tuple(use_awaitable)));
        if (r.index() == 1) co_return got;
        auto [ec, n] = std::get<0>(r);
        // A failed receive is skipped and the loop goes on until the window ends.
        if (!ec) got.emplace_back(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)), from);
    }
}

// One datagram as collect_count read it. This is not punch::Arrival, which holds a packet kind and
// a sender.
struct Arrival {
    Bytes bytes;
    udp::endpoint from;
    std::chrono::steady_clock::time_point at;
};

// The first `count` datagrams that reach `s`, each with the time it was read; fewer when 10 s
// pass first, which only bounds a fault.
awaitable<std::vector<Arrival>> collect_count(udp::socket& s, std::size_t count) {
    std::vector<Arrival> got;
    // One deadline for all `count` datagrams together.
    asio::steady_timer t(co_await asio::this_coro::executor, 10s);
    std::array<std::uint8_t, 64> buf;
    while (got.size() < count) {
        udp::endpoint from;
        auto r = co_await (
            s.async_receive_from(asio::buffer(buf), from, asio::experimental::as_tuple(use_awaitable)) ||
            t.async_wait(asio::experimental::as_tuple(use_awaitable)));
        // Leaves with what has come so far, so the caller has to check the size before it indexes.
        if (r.index() == 1) break;
        auto [ec, n] = std::get<0>(r);
        // The clock is read after the receive has completed, so `at` can be later than the real
        // arrival but not earlier. Lower bounds on it stay valid.
        if (!ec)
            got.push_back({Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)), from,
                           std::chrono::steady_clock::now()});
    }
    co_return got;
}

TEST(PunchPacket, ParsingTakesExactlyTwentyBytesWithAKnownTag) {
    const punch::Token body = token_of(0xAB);
    Bytes short_punch = datagram("TVP2", body);
    // Takes the 20-byte packet down to 19, one short of the accepted size.
    short_punch.pop_back();
    struct Case {
        const char* name;
        Bytes bytes;
        std::optional<PunchPacket::Kind> kind;
    };
    const std::vector<Case> cases{
        {"probe", datagram("TVP1", body), PunchPacket::Kind::Probe},
        {"punch", datagram("TVP2", body), PunchPacket::Kind::Punch},
        {"reply", datagram("TVP3", body), PunchPacket::Kind::Reply},
        {"21 bytes", datagram("TVP2", body, 1), std::nullopt},
        {"19 bytes", short_punch, std::nullopt},
        {"unknown tag", datagram("TVP4", body), std::nullopt},
        {"lower case", datagram("tvp2", body), std::nullopt},
        {"empty", Bytes(), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto p = PunchPacket::parse(c.bytes);
        // Compares presence on both sides first, so the dereferences below are reached with both
        // optionals filled.
        ASSERT_EQ(p.has_value(), c.kind.has_value());
        if (!p) continue;
        EXPECT_EQ(p->kind, *c.kind);
        EXPECT_EQ(p->body, body);
        // Encoding the parsed packet must give back the very bytes it came from, which ties both
        // directions to the same layout.
        const auto round = p->encode();
        EXPECT_EQ(Bytes(round.begin(), round.end()), c.bytes);
    }
    // What the QUIC endpoint drops unseen: 20 bytes that begin "TVP", whatever follows.
    EXPECT_TRUE(punch::is_punch_datagram(datagram("TVP9", body)));
    // A wrong length or a wrong first letter is enough to let a datagram through to QUIC.
    EXPECT_FALSE(punch::is_punch_datagram(datagram("TVP2", body, 1)));
    EXPECT_FALSE(punch::is_punch_datagram(datagram("XVP2", body)));
}

// The peer's own list comes first, in the order sent, and the address the server saw is added at
// the end unless it is already there. Address and port both count in that comparison.
TEST(PunchCandidates, LocalListThenTheSeenAddressOnce) {
    const SocketAddr a = v4(10, 0, 0, 5, 4000);
    const SocketAddr b = v4(192, 168, 1, 9, 4000);
    const SocketAddr pub = v4(198, 51, 100, 7, 61000);
    const SocketAddr a6 =
        SocketAddr::ipv6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 4000);
    SocketAddr a_other_port = a;
    a_other_port.port = 4001;
    struct Case {
        const char* name;
        server::PeerCandidates in;
        std::vector<SocketAddr> want;
    };
    // For example, a seen b with the list a, b, a6 changes nothing, since b is already second.
    // Duplicates inside the peer's own list stay, as b, a, b shows.
    const std::vector<Case> cases{
        {"nothing", {std::nullopt, {}}, {}},
        {"seen address only", {pub, {}}, {pub}},
        {"seen address new: last", {pub, {a, b}}, {a, b, pub}},
        {"seen address already listed: kept in place", {b, {a, b, a6}}, {a, b, a6}},
        {"same address, other port: both", {a_other_port, {a}}, {a, a_other_port}},
        {"own list kept as sent", {std::nullopt, {b, a, b}}, {b, a, b}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(punch::peer_candidates(c.in), c.want);
    }
}

// punch_targets drops the other address family, keeps at most sixteen targets and counts what it
// left out for each reason.
TEST(PunchCandidates, TargetsAreTheSocketsFamilyAndBounded) {
    // Spreads the index over the last two octets, so that indexes below 65536 give distinct
    // addresses: 300 becomes 10.0.1.44.
    const auto v4_at = [](std::uint16_t i) {
        return v4(10, 0, static_cast<std::uint8_t>(i >> 8), i & 0xff, 4000);
    };
    const SocketAddr pub = v4(198, 51, 100, 7, 61000);
    const SocketAddr a6 =
        SocketAddr::ipv6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 4000);
    std::vector<SocketAddr> many;
    // Odd places hold the IPv6 address and even ones distinct IPv4 addresses, 20,000 of each.
    for (std::uint16_t i = 0; i < 40'000; ++i) many.push_back(i % 2 ? a6 : v4_at(i));
    std::vector<SocketAddr> first16;
    for (std::uint16_t i = 0; i < 32; i += 2) first16.push_back(v4_at(i));
    // The seen address stands last in the full list and would fall past the limit, so it takes the
    // sixteenth place and the sixteenth listed address gives way.
    std::vector<SocketAddr> first15_then_seen(first16.begin(), first16.end() - 1);
    first15_then_seen.push_back(pub);

    struct Case {
        const char* name;
        server::PeerCandidates in;
        bool v6;
        std::vector<SocketAddr> kept;
        std::size_t other_family, over_limit;
    };
    // With the seen address new, 20,001 addresses fit the IPv4 socket, 16 are kept and 19,985 are
    // over the limit. When it is v4_at(2), already second among the IPv4 ones, the total stays
    // 20,000.
    const std::vector<Case> cases{
        {"short list: the socket's family only", {pub, {a6, v4_at(1)}}, false, {v4_at(1), pub}, 1, 0},
        {"IPv6 socket", {pub, {a6, v4_at(1)}}, true, {a6}, 2, 0},
        {"huge list: the first sixteen", {std::nullopt, many}, false, first16, 20'000, 20'000 - 16},
        {"huge list: the seen address keeps its place",
         {pub, many},
         false,
         first15_then_seen,
         20'000,
         20'001 - 16},
        {"seen address among the first sixteen", {v4_at(2), many}, false, first16, 20'000, 20'000 - 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const punch::PunchTargets t = punch::punch_targets(c.in, c.v6);
        EXPECT_EQ(t.kept, c.kept);
        EXPECT_EQ(t.other_family, c.other_family);
        EXPECT_EQ(t.over_limit, c.over_limit);
    }
}

// The result holds the local address the system would use toward the target, joined with the port
// given, or nothing when there is no route.
TEST(PunchCandidates, LocalAddressTowardATarget) {
    const auto toward4 = punch::local_addr_toward(5555, v4(127, 0, 0, 1, 7000));
    ASSERT_EQ(toward4.size(), 1u);
    EXPECT_EQ(toward4[0], v4(127, 0, 0, 1, 5555));  // the interface's address, never 0.0.0.0
    std::array<std::uint8_t, 16> loop6{};
    loop6[15] = 1;
    const auto toward6 = punch::local_addr_toward(5556, SocketAddr::ipv6(loop6, 7000));
    ASSERT_EQ(toward6.size(), 1u);
    EXPECT_EQ(toward6[0], SocketAddr::ipv6(loop6, 5556));
    // A link-local target without its interface cannot be routed: no candidate, no failure.
    std::array<std::uint8_t, 16> link_local{0xfe, 0x80};
    link_local[15] = 1;
    EXPECT_TRUE(punch::local_addr_toward(5557, SocketAddr::ipv6(link_local, 7000)).empty());
}

// Probe k leaves no earlier than k periods after the start, as a timer never ends early, and is
// read later still: a bound that holds however loaded the machine is. With a period of an hour
// only a probe sent at once can arrive.
TEST(PunchProbe, SendsTheTokenAtOnceThenEveryPeriod) {
    struct Case {
        std::chrono::milliseconds period;
        std::size_t probes;
    };
    // The first case shows that a probe leaves at once. In the second, the sixth probe has k = 5
    // and so may not be read before 100 ms.
    for (const Case c : {Case{1h, 1}, Case{20ms, 6}}) {
        asio::io_context ctx;
        // The lambda is called inside run's argument list, so the closure its coroutine refers to
        // lives until run returns.
        run(ctx, [&]() -> awaitable<void> {
            auto server = loopback_socket(ctx);
            auto session = loopback_socket(ctx);
            const punch::Token token = token_of(0x11);
            // Taken before the probing starts; a later start would make the lower bounds below too
            // strict.
            const auto start = std::chrono::steady_clock::now();
            // The probing ends by itself when a send fails, so index 1 also shows that no send
            // failed before the collector had its probes.
            auto got = co_await (punch::probe(session, server.local_endpoint(), token, c.period) ||
                                 collect_count(server, c.probes));
            CO_ASSERT(got.index() == 1);
            const auto& probes = std::get<1>(got);
            CO_ASSERT(probes.size() == c.probes);
            for (std::size_t k = 0; k < probes.size(); ++k) {
                EXPECT_GE(probes[k].at - start, c.period * static_cast<int>(k)) << "probe " << k;
                EXPECT_EQ(probes[k].bytes, datagram("TVP1", token));
                EXPECT_EQ(probes[k].from, session.local_endpoint());
            }
        }());
    }
}

// A send error is the return value of probe, so it must come back as a P2p error and not as an
// exception.
TEST(PunchProbe, FirstFailedSendEndsIt) {
    asio::io_context ctx;
    run(ctx, [&]() -> awaitable<void> {
        auto session = loopback_socket(ctx);
        // Port 0 can never be sent to.
        const CoreError e = co_await punch::probe(
            session, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), token_of(1), 10ms);
        EXPECT_TRUE(e.is(CoreError::Kind::P2p));
        // rfind with position 0 tests for a prefix. The next check wants some text after it, so
        // the cause is not lost.
        EXPECT_EQ(e.text().rfind("sonda UDP: ", 0), 0u) << e.text();
        EXPECT_GT(e.text().size(), std::string_view("sonda UDP: ").size());
    }());
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own log
// capture.
class PunchTest : public ::testing::Test {
protected:
    std::vector<std::string> replies_logged() { return logs_.lines("telvano_core::p2p::punch"); }

    telvano::test::LogCapture logs_;
};

TEST_F(PunchTest, BothSidesPunchThroughOnLoopback) {
    asio::io_context ctx;
    // Kept outside the coroutine because the log is compared after its sockets are gone.
    std::string tech_addr, host_addr;
    run(ctx, [&]() -> awaitable<void> {
        auto host = loopback_socket(ctx);
        auto tech = loopback_socket(ctx);
        tech_addr = addr_of(tech).to_string();
        host_addr = addr_of(host).to_string();
        const punch::Token nonce = token_of(0x42);
        // The host also has a candidate of the other family: its sends fail, the others go on.
        std::array<std::uint8_t, 16> loop6{};
        loop6[15] = 1;
        // The candidate that fails stands first, so a loop that stopped at the first error would
        // not reach the technician's real address.
        const std::vector<SocketAddr> tech_candidates{SocketAddr::ipv6(loop6, 9), addr_of(tech)};
        const std::vector<SocketAddr> host_candidates{addr_of(host)};
        auto technician = [&]() -> awaitable<punch::PunchOutcome> {
            // The technician starts a little later, so the host's punches reach it first.
            co_await sleep_for(30ms);
            co_return co_await punch::punch_until_answered(tech, host_candidates, nonce, 3s, 20ms);
        };
        // The host's punching goes on until it is cancelled, so the race is expected to end with
        // the technician's outcome, at index 1.
        auto r = co_await (punch::punch(host, tech_candidates, nonce, 20ms) || technician());
        CO_ASSERT(r.index() == 1);
        const punch::PunchOutcome& out = std::get<1>(r);
        CO_ASSERT(out.answered_by.has_value());
        EXPECT_EQ(*out.answered_by, addr_of(host));
        EXPECT_NE(std::find(out.arrivals.begin(), out.arrivals.end(),
                            punch::Arrival{PunchPacket::Kind::Punch, addr_of(host)}),
                  out.arrivals.end());
        // The matching reply ends the technician's run, so it is the last arrival, while the
        // punches that came before it are recorded ahead of it.
        EXPECT_EQ(out.arrivals.back(), (punch::Arrival{PunchPacket::Kind::Reply, addr_of(host)}));
    }());
    // Both sides answered the other's punches.
    const auto lines = replies_logged();
    // The whole line is compared, level and sender included: the host logs the technician's
    // address here, and the technician logs the host's below.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "debug punch recebido; respondendo from=" + tech_addr),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "debug punch recebido; respondendo from=" + host_addr),
              lines.end());
}

TEST_F(PunchTest, OnlyAValidPunchIsAnsweredFromAnyAddress) {
    asio::io_context ctx;
    run(ctx, [&]() -> awaitable<void> {
        auto host = loopback_socket(ctx);
        auto stranger = loopback_socket(ctx);
        // The host's sole candidate. It is bound but not read, and the stranger that sends the
        // valid punch is therefore on no list.
        auto unused = loopback_socket(ctx);
        const punch::Token nonce = token_of(0x42);
        // The two wrong tokens differ from the nonce by one bit, in the first byte and in the
        // last, so a comparison that skips either end would be caught.
        punch::Token first_off = nonce;
        first_off[0] ^= 1;
        punch::Token last_off = nonce;
        last_off[15] ^= 1;
        // One byte too many, two wrong tokens, a reply and a probe with the right token, a tag
        // that is not a punch tag, and a datagram of 1200 bytes.
        const std::vector<Bytes> ignored{
            datagram("TVP2", nonce, 1), datagram("TVP2", first_off), datagram("TVP2", last_off),
            datagram("TVP3", nonce),    datagram("TVP1", nonce),     datagram("QUIC", nonce),
            Bytes(1200, 0xC3),
        };
        const std::vector<SocketAddr> candidates{addr_of(unused)};
        auto stray = [&]() -> awaitable<std::vector<std::pair<Bytes, udp::endpoint>>> {
            for (const Bytes& d : ignored)
                co_await stranger.async_send_to(asio::buffer(d), host.local_endpoint(), use_awaitable);
            // Sent last, so the host reads the ignored ones first, and an answer to one of those
            // would raise the count below.
            const Bytes valid = datagram("TVP2", nonce);
            co_await stranger.async_send_to(asio::buffer(valid), host.local_endpoint(), use_awaitable);
            // Listens for the full window instead of stopping at the first answer, so that a
            // second one would be seen.
            co_return co_await collect(stranger, 300ms);
        };
        auto r = co_await (punch::punch(host, candidates, nonce, 50ms) || stray());
        CO_ASSERT(r.index() == 1);
        const auto& answers = std::get<1>(r);
        // One answer, to the valid punch, though its sender is no candidate.
        CO_ASSERT(answers.size() == 1u);
        EXPECT_EQ(answers[0].first, datagram("TVP3", nonce));
        EXPECT_EQ(answers[0].second, host.local_endpoint());
    }());
    EXPECT_EQ(replies_logged().size(), 1u);
}

// The test drops the punching itself, right after a marker from the same socket, and then runs
// the context until it has no work left: whatever the punching left behind has run by then, and
// anything it sent after the drop arrives after the marker. No time window is involved.
TEST_F(PunchTest, NothingLeavesOnceTheCallerDropsIt) {
    const Bytes punch_bytes = datagram("TVP2", token_of(7));
    const Bytes marker{'e', 'n', 'd'};
    for (const bool settle : {false, true}) {
        // Dropped with the last punch's send still to complete, or with the run idle in its wait.
        SCOPED_TRACE(settle ? "dropped while waiting" : "dropped just after a send");
        asio::io_context ctx;
        auto host = loopback_socket(ctx);
        auto target = loopback_socket(ctx);
        const std::vector<SocketAddr> candidates{addr_of(target)};
        // Stands in for a caller that gives up: emitting it cancels the punching coroutine through
        // the slot bound below.
        asio::cancellation_signal drop;
        bool returned = false;
        asio::co_spawn(ctx, punch::punch(host, candidates, token_of(7), 20ms),
                       asio::bind_cancellation_slot(drop.slot(), [&](std::exception_ptr e) {
                           // Being dropped must end the punching as a normal return, without an
                           // exception passed on.
                           EXPECT_FALSE(e);
                           returned = true;
                       }));

        std::vector<Bytes> got;
        std::array<std::uint8_t, 64> buf;
        // Reads the target without asynchronous operations, so the test leaves no work of its own
        // in the context and ctx.run() below can come to an end. With `wait` false an empty queue
        // gives an error, which returns false.
        const auto receive = [&](bool wait) {
            target.non_blocking(!wait);
            std::error_code ec;
            const std::size_t n = target.receive(asio::buffer(buf), 0, ec);
            if (ec) return false;
            got.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
            return true;
        };
        // At once, then every 20 ms: three punches however slowly the context runs.
        while (got.size() < 3) {
            // run_one returns 0 when the context has no work left, which here would mean the
            // punching had stopped without being dropped.
            ASSERT_EQ(ctx.run_one(), 1u) << "the punching ended by itself";
            while (receive(false)) {
            }
        }
        // Compares with a list of the same length made of the expected packet, which checks all
        // datagrams at once.
        EXPECT_EQ(got, std::vector<Bytes>(got.size(), punch_bytes));
        // Runs the handlers that are ready without waiting for the timer, so the last send
        // completes and the punching reaches its pause.
        if (settle) ctx.poll();

        std::error_code ec;
        // Sent synchronously and before the drop, so it is queued behind the punches already sent
        // and ahead of anything the punching might still send.
        host.send_to(asio::buffer(marker), target.local_endpoint(), 0, ec);
        ASSERT_FALSE(ec) << ec.message();
        // Terminal is the cancellation type that a coroutine started with co_spawn accepts by
        // default.
        drop.emit(asio::cancellation_type::terminal);
        // Returns when no work is left. A timer or receive that outlived the drop would keep it
        // running.
        ctx.run();
        EXPECT_TRUE(returned);

        // Punches sent before the drop may still be queued; the marker must be the last datagram.
        got.clear();
        // May block, which is fine because the marker has already been sent. It stops there, so a
        // later datagram stays in the queue for the last check.
        while (receive(true) && got.back() != marker) {
        }
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back(), marker);
        got.pop_back();
        EXPECT_EQ(got, std::vector<Bytes>(got.size(), punch_bytes));
        EXPECT_FALSE(receive(false)) << "a datagram came after the drop";
    }
}

// The target is a bound socket that does not answer. The time has just a lower bound, so a slow
// machine cannot fail the test.
TEST_F(PunchTest, TechnicianGivesUpAtItsLimit) {
    asio::io_context ctx;
    run(ctx, [&]() -> awaitable<void> {
        auto tech = loopback_socket(ctx);
        auto silent = loopback_socket(ctx);
        const std::vector<SocketAddr> candidates{addr_of(silent)};
        const auto start = std::chrono::steady_clock::now();
        auto out = co_await punch::punch_until_answered(tech, candidates, token_of(3), 150ms, 20ms);
        EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
        EXPECT_FALSE(out.answered_by.has_value());
        EXPECT_TRUE(out.arrivals.empty());
    }());
}

TEST_F(PunchTest, ThePunchedSocketsCarryTheQuicConnection) {
    asio::io_context ctx;
    run(ctx, [&]() -> awaitable<void> {
        auto host = loopback_socket(ctx);
        auto tech = loopback_socket(ctx);
        // Read now because the socket is moved into its endpoint below. The check there shows that
        // QUIC keeps the port the punching opened.
        const auto host_port = host.local_endpoint().port();
        const punch::Token nonce = token_of(9);
        const std::vector<SocketAddr> tech_candidates{addr_of(tech)};
        const std::vector<SocketAddr> host_candidates{addr_of(host)};
        auto r = co_await (punch::punch(host, tech_candidates, nonce, 20ms) ||
                           punch::punch_until_answered(tech, host_candidates, nonce, 3s, 20ms));
        CO_ASSERT(r.index() == 1 && std::get<1>(r).answered_by);
        const udp::endpoint reached = punch::to_endpoint(*std::get<1>(r).answered_by);
        // Both sockets go to QUIC as they are, punches still queued in them.
        auto host_ep = quic::make_endpoint(std::move(host));
        auto tech_ep = quic::make_endpoint(std::move(tech));
        CO_ASSERT(host_ep && tech_ep);
        EXPECT_EQ(host_ep->local_endpoint().port(), host_port);
        auto connect = [&]() -> awaitable<Result<quic::QuicChannel>> {
            auto ch = co_await quic::connect(*tech_ep, reached, 3s);
            // A QUIC stream becomes visible to the other side once something is sent on it, so the
            // connecting side sends the first frame.
            if (ch) {
                const Bytes hello(66, 1);
                (void)co_await quic::send_frame(ch->send_stream, hello);
            }
            co_return ch;
        };
        // && waits for both sides, and they have to run together because neither can finish the
        // handshake alone.
        auto [h, t] = co_await (quic::accept(*host_ep, quic::kAcceptLimit) && connect());
        CO_ASSERT(h && t);
        auto hello = co_await quic::recv_frame(h->recv_stream);
        CO_ASSERT(hello.has_value());
        EXPECT_EQ(*hello, Bytes(66, 1));
    }());
}

// Two network namespaces joined by a veth pair, with documentation-range addresses that exist
// only inside them. Made by the test, removed at its end.
class NetnsPair {
public:
    static constexpr const char* kAddrA = "192.0.2.1";
    static constexpr const char* kAddrB = "192.0.2.2";

    // The process number in the names keeps test processes that run at the same time apart. The
    // steps are joined with &&, so the first failure skips the rest and leaves ok_ false.
    NetnsPair() : a_("tvpa" + std::to_string(::getpid())), b_("tvpb" + std::to_string(::getpid())) {
        ok_ = ip({"netns", "add", a_}) && ip({"netns", "add", b_}) &&
              ip({"link", "add", "tva", "netns", a_, "type", "veth", "peer", "name", "tvb", "netns", b_}) &&
              ip({"-n", a_, "addr", "add", std::string(kAddrA) + "/24", "dev", "tva"}) &&
              ip({"-n", b_, "addr", "add", std::string(kAddrB) + "/24", "dev", "tvb"}) &&
              ip({"-n", a_, "link", "set", "tva", "up"}) && ip({"-n", b_, "link", "set", "tvb", "up"});
    }
    // Runs after a partly failed setup as well. Deleting a namespace that was not made just fails,
    // and the result is not used.
    ~NetnsPair() {
        ip({"netns", "del", a_});
        ip({"netns", "del", b_});
    }
    bool ok() const { return ok_; }

    // Runs `f` with this thread in namespace A (0) or B (1); sockets made there stay there.
    template <class F>
    auto inside(int which, F&& f) {
        // On Linux the network namespace belongs to the thread, so the way back is opened through
        // thread-self and before the switch.
        const int self = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        // ip(8) keeps the namespaces it names under /run/netns.
        const int there = ::open(("/run/netns/" + (which == 0 ? a_ : b_)).c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(self, 0);
        EXPECT_GE(there, 0);
        EXPECT_EQ(::setns(there, CLONE_NEWNET), 0);
        struct Back {
            int self, there;
            // Goes back when the scope ends, also when `f` throws, so that the rest of the test
            // does not stay in the other namespace.
            ~Back() {
                ::setns(self, CLONE_NEWNET);
                ::close(self);
                ::close(there);
            }
        } back{self, there};
        // The result is built before `back` is destroyed, so `f` does all its work inside the
        // namespace.
        return f();
    }

private:
    // Runs ip(8), waits for it and tells whether it exited with 0. Taking the arguments by value
    // gives the call its own writable strings.
    static bool ip(std::vector<std::string> args) {
        args.insert(args.begin(), "ip");
        std::vector<char*> argv;
        // The pointers lead into `args`, so the command name is inserted before this, and `args`
        // must not change until the spawn.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        // Searches PATH and returns an error number, where 0 means the process was started.
        if (::posix_spawnp(&pid, "ip", nullptr, nullptr, argv.data(), environ) != 0) return false;
        int status = 0;
        ::waitpid(pid, &status, 0);
        // An end by a signal counts as failure too.
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    std::string a_, b_;
    bool ok_ = false;
};

TEST_F(PunchTest, BothSidesPunchThroughAcrossNetworkNamespaces) {
    if (::geteuid() != 0) GTEST_SKIP() << "making network namespaces needs root";
    // Declared before the sockets and so destroyed after them: they are closed by the time the
    // namespaces are deleted.
    NetnsPair net;
    ASSERT_TRUE(net.ok()) << "could not make the namespaces with ip(8)";
    asio::io_context ctx;
    // Port 0 is a filler, since just the address matters for the route lookup in `side`.
    const SocketAddr addr_a =
        punch::to_socket_addr(udp::endpoint(asio::ip::make_address(NetnsPair::kAddrA), 0));
    const SocketAddr addr_b =
        punch::to_socket_addr(udp::endpoint(asio::ip::make_address(NetnsPair::kAddrB), 0));
    // Each side binds the unspecified address in its own namespace, as the session socket does,
    // and learns its candidate from the route toward the other.
    auto side = [&](int which, const SocketAddr& toward) {
        return net.inside(which, [&] {
            udp::socket s(ctx, udp::endpoint(udp::v4(), 0));
            // Has to run inside the namespace as well, because the route is looked up in the
            // namespace the thread is in.
            auto mine = punch::local_addr_toward(s.local_endpoint().port(), toward);
            return std::make_pair(std::move(s), mine);
        });
    };
    auto [host, host_candidate] = side(0, addr_b);
    auto [tech, tech_candidate] = side(1, addr_a);
    // Both lists must hold one candidate before the lines below index them.
    ASSERT_EQ(host_candidate.size(), 1u);
    ASSERT_EQ(tech_candidate.size(), 1u);
    EXPECT_EQ(punch::to_endpoint(host_candidate[0]).address().to_string(), NetnsPair::kAddrA);
    EXPECT_EQ(punch::to_endpoint(tech_candidate[0]).address().to_string(), NetnsPair::kAddrB);

    const punch::Token nonce = token_of(0x5e);
    std::optional<punch::PunchOutcome> out;
    run(ctx, [&]() -> awaitable<void> {
        // Run from the test's own namespace: each socket keeps the one it was made in, so the
        // datagrams cross the veth pair.
        auto r = co_await (punch::punch(host, tech_candidate, nonce, 20ms) ||
                           punch::punch_until_answered(tech, host_candidate, nonce, 3s, 20ms));
        // If the host's side ended first, `out` stays empty and the assertion after the run
        // reports it.
        if (r.index() == 1) out = std::move(std::get<1>(r));
    }());
    ASSERT_TRUE(out.has_value());
    ASSERT_TRUE(out->answered_by.has_value());
    EXPECT_EQ(*out->answered_by, host_candidate[0]);
    // Shows that the host answered the technician's punch, sent from the address its own route
    // lookup gave.
    const auto lines = replies_logged();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "debug punch recebido; respondendo from=" + tech_candidate[0].to_string()),
              lines.end());
}

}  // namespace
