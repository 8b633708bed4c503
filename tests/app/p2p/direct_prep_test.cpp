/*
 * Drives prepare_direct against a fake server on loopback and checks its three results: a
 * DirectPrep with a socket and candidates, an EarlyChoice or a NoDirectPath.
 * DirectPrepTest::prepare connects a TCP link, binds a UDP socket for the probes and runs the host
 * beside a server coroutine supplied by the test. Both share one io_context, so neither side may
 * block its thread. Log lines are compared as well, because they tell apart outcomes of the same
 * type. Two tests go on to run punch::punch on the prepared socket, which needs the fixture's
 * context to be alive.
 */
#include "p2p/direct_prep.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "support/log_capture.hpp"
#include "telvano/core/log.hpp"

using namespace telvano;
using namespace telvano::core;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using app::p2p::DirectPrep;
using app::p2p::EarlyChoice;
using app::p2p::NoDirectPath;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

using ServerReader = wire::FrameReader<wire::ReadHalf<tcp::socket>>;
using ServerWriter = wire::FrameWriter<wire::WriteHalf<tcp::socket>>;
// Errors come back as a value in a tuple instead of an exception. In a `||` race an operation that
// throws does not win, so without this a failed receive would leave the race waiting for the
// timer.
constexpr auto kNoThrow = asio::experimental::as_tuple(use_awaitable);

// Suspends only the calling coroutine, so the host on the same io_context keeps running meanwhile.
// The timer lives in the coroutine's frame until the wait ends.
awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(use_awaitable);
}

// The server's side of one link, on loopback, with the UDP port that takes the probes.
struct FakeServer {
    udp::socket probes;
    std::optional<ServerReader> reader;
    // Optional so that a case can drop it to end the server's side of the link, as "link closed"
    // does below.
    std::optional<ServerWriter> writer;

    // The next message from the host, or nothing within `wait`.
    awaitable<std::optional<ClientMessage>> next(std::chrono::milliseconds wait = 2000ms) {
        asio::steady_timer t(co_await asio::this_coro::executor, wait);
        // Index 1 means that the timer won. A failed read gives nothing too, so a caller cannot
        // tell a closed link from silence.
        auto r = co_await (wire::recv_message<ClientMessage>(*reader) || t.async_wait(kNoThrow));
        if (r.index() == 1 || !std::get<0>(r)) co_return std::nullopt;
        co_return std::move(*std::get<0>(r));
    }
    // The result is dropped: a message that did not get through shows up in what the host returns.
    awaitable<void> send(const ServerMessage& m) { (void)co_await wire::send_message(*writer, m); }

    // The probes that arrive within `window`, with their source.
    awaitable<std::vector<std::pair<Bytes, udp::endpoint>>> probes_within(std::chrono::milliseconds window) {
        std::vector<std::pair<Bytes, udp::endpoint>> got;
        // Made once, before the loop, so `window` limits the whole collection and does not start
        // again with each datagram.
        asio::steady_timer t(co_await asio::this_coro::executor, window);
        // Larger than the 20 bytes of a probe, so a datagram with extra bytes fails the comparison
        // instead of being cut to the right length.
        std::array<std::uint8_t, 64> buf;
        for (;;) {
            udp::endpoint from;
            auto r = co_await (probes.async_receive_from(asio::buffer(buf), from, kNoThrow) ||
                               t.async_wait(kNoThrow));
            if (r.index() == 1) co_return got;
            auto [ec, n] = std::get<0>(r);
            // A receive error is skipped and the loop goes on; only the timer ends it.
            if (!ec) got.emplace_back(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)), from);
        }
    }
};

// Token and nonce get different fill bytes, so a test can see which of them a datagram carries:
// probes end in 0x70 bytes, punches and their replies in 0x4e bytes.
P2pTicket ticket_for(const FakeServer& server) {
    P2pTicket t;
    t.token.fill(0x70);
    t.nonce.fill(0x4e);
    t.udp_port = server.probes.local_endpoint().port();
    return t;
}

class DirectPrepTest : public ::testing::Test {
protected:
    std::vector<std::string> lines() { return logs_->lines("telvano_app::p2p"); }

    // Runs `prepare_direct` for a host connected to a fake server, beside `server_side`.
    template <class ServerSide>
    app::p2p::Prepared prepare(ServerSide server_side, bool no_p2p = false,
                               app::p2p::PrepTiming timing = fast(),
                               std::optional<std::uint16_t> udp_port = std::nullopt) {
        asio::io_context& ctx = ctx_;
        // A run() that ran out of work leaves the context stopped, and a later run() would return
        // at once. A test may already have used ctx_, so it is restarted here and again before the
        // second run.
        ctx.restart();
        tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        tcp::socket host_sock(ctx);
        // The accept is started first, then the blocking connect completes through the listen
        // queue. The run() below finishes the accept and returns for lack of other work, so
        // accepted.get() does not wait.
        auto accepted = acceptor.async_accept(asio::use_future);
        host_sock.connect(acceptor.local_endpoint());
        ctx.run();
        ctx.restart();
        tcp::socket server_sock = accepted.get();
        auto [host_reader, host_writer] = relay::split_link(std::move(host_sock));
        auto [sr, sw] = wire::split(std::move(server_sock));
        FakeServer server{udp::socket(ctx, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
                          ServerReader(std::move(sr)), ServerWriter(std::move(sw))};
        P2pTicket ticket = ticket_for(server);
        // Replaces the fake server's real port; port 0 is how a test makes the probe fail.
        if (udp_port) ticket.udp_port = *udp_port;
        const SocketAddr server_addr = SocketAddr::ipv4({127, 0, 0, 1}, acceptor.local_endpoint().port());

        // Stays empty if the host coroutine throws, since `detached` drops the exception; the
        // expectation after run() reports that.
        std::optional<app::p2p::Prepared> result;
        // A named local, because the coroutine reads its captures through this closure, which must
        // therefore outlive ctx.run().
        auto host = [&]() -> awaitable<void> {
            result = co_await app::p2p::prepare_direct(ticket, server_addr, host_reader, host_writer, no_p2p,
                                                       timing);
        };
        // `&&` waits for both sides, so the server's part may go on after prepare_direct has
        // returned. The late-candidates test relies on that to read from host_reader again.
        asio::co_spawn(ctx, (host() && server_side(server, ticket, host_reader)), asio::detached);
        ctx.run();
        EXPECT_TRUE(result.has_value());
        // The fallback keeps a failed run from reading an empty optional; the test has already
        // been marked as failed.
        return result ? std::move(*result) : app::p2p::Prepared(NoDirectPath{});
    }

    // The 2 s wait is ample for an exchange on loopback, while the 20 ms period lets short windows
    // see several probes.
    static app::p2p::PrepTiming fast() {
        app::p2p::PrepTiming t;
        t.candidate_wait = 2000ms;
        t.probe_period = 20ms;
        return t;
    }

    // Outlives what prepare() returns: a prepared socket belongs to it.
    asio::io_context ctx_;
    // Made anew for each case of a table.
    std::optional<telvano::test::LogCapture> logs_{std::in_place};
};

// The normal course: the host announces its own address, probes while it waits, and takes the
// peer's list when it comes.
TEST_F(DirectPrepTest, CandidatesOutProbesMeanwhileThenTheTechniciansList) {
    const SocketAddr tech_local = SocketAddr::ipv4({10, 1, 2, 3}, 5000);
    const SocketAddr tech_public = SocketAddr::ipv4({198, 51, 100, 4}, 61000);
    std::optional<SocketAddr> announced;
    std::vector<std::pair<Bytes, udp::endpoint>> probes;
    auto prepared =
        prepare([&](FakeServer& server, const P2pTicket& ticket, relay::LinkReader&) -> awaitable<void> {
            auto first = co_await server.next();
            // ASSERT macros return with a plain `return`, which a coroutine does not allow, so the
            // failure is recorded and the coroutine left by hand.
            if (!first || !std::holds_alternative<client::Candidates>(*first)) {
                ADD_FAILURE() << "no Candidates first";
                co_return;
            }
            const auto& local = std::get<client::Candidates>(*first).local;
            EXPECT_EQ(local.size(), 1u);
            if (!local.empty()) announced = local[0];
            // The answer is held back for 70 ms to prove that probing does not wait for it. With a
            // 20 ms period, sends fall at about 0, 20, 40 and 60 ms; the check below asks for
            // three, which leaves room for a slow machine.
            probes = co_await server.probes_within(70ms);
            // The public address is given twice, on its own and in the list; the result must hold
            // it once.
            auto m = ServerMessage(server::PeerCandidates{tech_public, {tech_local, tech_public}});
            co_await server.send(m);
            (void)ticket;
        });
    auto* prep = std::get_if<DirectPrep>(&prepared);
    ASSERT_NE(prep, nullptr);
    // The candidate is the interface toward the server with the session socket's port.
    ASSERT_TRUE(announced.has_value());
    EXPECT_EQ(announced->to_string(), "127.0.0.1:" + std::to_string(prep->socket.local_endpoint().port()));
    EXPECT_EQ(prep->candidates, (std::vector<SocketAddr>{tech_local, tech_public}));
    // A probe is 20 bytes: the four-byte tag and then the 16 bytes of the ticket's token, which
    // resize fills in here.
    Bytes probe_bytes{'T', 'V', 'P', '1'};
    probe_bytes.resize(20, 0x70);
    // At once, then every 20 ms, to the UDP port, from the session socket.
    ASSERT_GE(probes.size(), 3u);
    for (const auto& [bytes, from] : probes) {
        EXPECT_EQ(bytes, probe_bytes);
        EXPECT_EQ(from.port(), prep->socket.local_endpoint().port());
    }
    punch::Token nonce;
    nonce.fill(0x4e);
    EXPECT_EQ(prep->nonce, nonce);
    const auto logged = lines();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0], "debug candidatos do outro par candidates=\"[10.1.2.3:5000, 198.51.100.4:61000]\"");
}

// Covers the cap of 16 candidates, the place kept for the public address and the separate count of
// the other family.
TEST_F(DirectPrepTest, AHugeCandidateListIsPunchedSixteenAtATime) {
    // Every candidate names one socket of the test, so it counts the punches of one tick.
    udp::socket sink(ctx_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const SocketAddr at_sink = SocketAddr::ipv4({127, 0, 0, 1}, sink.local_endpoint().port());
    // Differs from the sink's address, so the punch sent to it is not counted at the sink.
    const SocketAddr seen = SocketAddr::ipv4({127, 0, 0, 1}, 9);
    std::vector<SocketAddr> list(100'000, at_sink);
    list.push_back(SocketAddr::ipv6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 4000));
    auto prepared = prepare([&](FakeServer& server, const P2pTicket&, relay::LinkReader&) -> awaitable<void> {
        (void)co_await server.next();
        // The list is moved out here, so the expected candidates below are built from at_sink and
        // not from `list`.
        auto m = ServerMessage(server::PeerCandidates{seen, std::move(list)});
        co_await server.send(m);
    });
    auto* prep = std::get_if<DirectPrep>(&prepared);
    ASSERT_NE(prep, nullptr);
    // The first 15 of the list are kept and the public address takes the sixteenth place. Of
    // 100,001 IPv4 addresses, counting the public one, 16 stay and 99,985 are dropped; the IPv6
    // one is counted apart. Equal entries within the list are not merged.
    std::vector<SocketAddr> want(15, at_sink);
    want.push_back(seen);
    EXPECT_EQ(prep->candidates, want);
    std::string shown;
    for (const SocketAddr& a : want) shown += (shown.empty() ? "" : ", ") + a.to_string();
    const std::vector<std::string> logged{
        "warning candidatos do outro par limitados a 16 descartados=99985 outra_familia=1",
        "debug candidatos do outro par candidates=\"[" + shown + "]\"",
    };
    EXPECT_EQ(lines(), logged);

    // One tick of punching, then a long pause: what reaches the sink meanwhile is that tick.
    std::size_t punches = 0;
    auto collect = [&]() -> awaitable<void> {
        std::array<std::uint8_t, 64> buf;
        asio::steady_timer window(co_await asio::this_coro::executor, 300ms);
        for (;;) {
            auto r =
                co_await (sink.async_receive(asio::buffer(buf), kNoThrow) || window.async_wait(kNoThrow));
            if (r.index() == 1) co_return;
            // The outer get picks the receive from the race, the inner one its error code; only a
            // receive without error counts.
            if (!std::get<0>(std::get<0>(r))) ++punches;
        }
    };
    ctx_.restart();
    // With a pause of one hour a second tick cannot fall inside the 300 ms window. When collect()
    // ends, `||` cancels the punching, and run() can return.
    asio::co_spawn(ctx_, punch::punch(prep->socket, prep->candidates, prep->nonce, 1h) || collect(),
                   asio::detached);
    ctx_.run();
    // One less than the 16 candidates, because one punch went to `seen`.
    EXPECT_EQ(punches, 15u);
}

// The session socket is IPv4 here, so neither IPv6 address can be used. The result must still be a
// DirectPrep, since the peer may reach the host even when the host has nowhere to punch.
TEST_F(DirectPrepTest, CandidatesOfTheOtherFamilyOnlyStillAnswerPunches) {
    const SocketAddr v6_local =
        SocketAddr::ipv6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 4000);
    const SocketAddr v6_public =
        SocketAddr::ipv6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 4001);
    auto prepared = prepare([&](FakeServer& server, const P2pTicket&, relay::LinkReader&) -> awaitable<void> {
        (void)co_await server.next();
        // The public address is filtered like the list: one from each makes the two in the log
        // line.
        auto m = ServerMessage(server::PeerCandidates{v6_public, {v6_local}});
        co_await server.send(m);
    });
    auto* prep = std::get_if<DirectPrep>(&prepared);
    ASSERT_NE(prep, nullptr);
    EXPECT_TRUE(prep->candidates.empty());
    const std::vector<std::string> logged{
        "debug candidatos do outro par de outra família descartados descartados=2",
        "debug candidatos do outro par candidates=[]",
    };
    EXPECT_EQ(lines(), logged);

    // The technician punches from an address of the host's family; the host answers it and sends
    // nothing else.
    udp::socket technician(ctx_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const udp::endpoint host_at(asio::ip::make_address("127.0.0.1"), prep->socket.local_endpoint().port());
    // Punch and reply are both 20 bytes with the ticket's nonce after the tag; only the last
    // character of the tag differs.
    Bytes punch_bytes{'T', 'V', 'P', '2'};
    punch_bytes.resize(20, 0x4e);
    Bytes reply_bytes{'T', 'V', 'P', '3'};
    reply_bytes.resize(20, 0x4e);
    std::vector<Bytes> got;
    auto technician_side = [&]() -> awaitable<void> {
        for (int i = 0; i < 3; ++i) {
            (void)co_await technician.async_send_to(asio::buffer(punch_bytes), host_at, kNoThrow);
            co_await sleep_for(50ms);
        }
        std::array<std::uint8_t, 64> buf;
        // Opened after the third punch. Replies that came earlier wait in the socket's buffer and
        // are read first.
        asio::steady_timer window(co_await asio::this_coro::executor, 200ms);
        for (;;) {
            auto r = co_await (technician.async_receive(asio::buffer(buf), kNoThrow) ||
                               window.async_wait(kNoThrow));
            if (r.index() == 1) co_return;
            auto [ec, n] = std::get<0>(r);
            if (!ec) got.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        }
    };
    ctx_.restart();
    // The 20 ms period gives the host many ticks during the roughly 350 ms of the technician's
    // side, so anything sent without being asked would show up in `got`.
    asio::co_spawn(ctx_, punch::punch(prep->socket, prep->candidates, prep->nonce, 20ms) || technician_side(),
                   asio::detached);
    ctx_.run();
    // Three punches, three replies: an extra datagram or a lost reply both fail here.
    EXPECT_EQ(got, std::vector<Bytes>(3, reply_bytes));
}

TEST_F(DirectPrepTest, EveryOtherOutcomeLeavesNoDirectPath) {
    const Bytes choice{0x00, 0x00};
    // One server behaviour and its full effect: `line` is the only line logged, `early` selects
    // EarlyChoice over NoDirectPath, and `ended` is the error the link is reported to have ended
    // with, or nothing if it can still be used.
    struct Case {
        const char* name;
        std::function<awaitable<void>(FakeServer&)> server;
        std::string line;
        bool early = false;
        std::optional<CoreError> ended = std::nullopt;
    };
    // The vector must outlive each prepare() call, because a running coroutine reads its lambda's
    // captures from the closure stored here.
    const std::vector<Case> cases{
        {"relay first",
         [&](FakeServer& s) -> awaitable<void> {
             auto m = ServerMessage(server::Relay{choice});
             co_await s.send(m);
         },
         "debug outro lado já decidiu pelo relay antes dos candidatos", true},
        {"no candidates",
         [](FakeServer& s) -> awaitable<void> {
             // No public address and an empty list mean that the peer takes no part. This is not a
             // link failure, so `ended` stays empty.
             auto m = ServerMessage(server::PeerCandidates{});
             co_await s.send(m);
         },
         "debug outro lado não participa da conexão direta"},
        {"server hello",
         [](FakeServer& s) -> awaitable<void> {
             auto m = ServerMessage(server::Registered{});
             co_await s.send(m);
         },
         "warning esperava candidatos, veio " + wire::debug_server_message(server::Registered{}) +
             "; sem conexão direta",
         false, CoreError::unexpected()},
        {"technician gone",
         [](FakeServer& s) -> awaitable<void> {
             auto m = ServerMessage(server::PeerGone{});
             co_await s.send(m);
         },
         "warning esperava candidatos, veio PeerGone; sem conexão direta", false, CoreError::closed()},
        {"server error",
         [](FakeServer& s) -> awaitable<void> {
             auto m = ServerMessage(server::Error{ErrorCode::TargetBusy});
             co_await s.send(m);
         },
         "warning esperava candidatos, veio " +
             wire::debug_server_message(server::Error{ErrorCode::TargetBusy}) + "; sem conexão direta",
         false, CoreError::server(std::string(wire::fmt_error_code(ErrorCode::TargetBusy)))},
        {"link closed",
         [](FakeServer& s) -> awaitable<void> {
             // Destroying the write half ends the stream for the host, whose pending read then
             // fails. The error equals the one for PeerGone; only the log line differs.
             s.writer.reset();
             co_return;
         },
         "warning ligação com o servidor falhou durante a preparação: conexão encerrada pelo outro lado",
         false, CoreError::closed()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The log is compared whole for each case, so lines of the previous case must not remain.
        logs_.reset();
        logs_.emplace();
        auto prepared =
            prepare([&](FakeServer& server, const P2pTicket&, relay::LinkReader&) -> awaitable<void> {
                (void)co_await server.next();  // the host's candidates
                co_await c.server(server);
            });
        if (c.early) {
            auto* early = std::get_if<EarlyChoice>(&prepared);
            ASSERT_NE(early, nullptr);
            EXPECT_EQ(early->payload, choice);
        } else {
            auto* none = std::get_if<NoDirectPath>(&prepared);
            ASSERT_NE(none, nullptr);
            // Also checks the empty value, so a peer that merely declines must not be reported as
            // a broken link.
            EXPECT_EQ(none->link_ended, c.ended);
        }
        EXPECT_EQ(lines(), std::vector<std::string>{c.line});
    }
}

// Giving up on the wait must cancel the read without losing or damaging the link: the late message
// has to arrive whole at the next reader.
TEST_F(DirectPrepTest, CandidatesWithheldPastTheLimit) {
    auto timing = fast();
    timing.candidate_wait = 300ms;
    std::optional<ServerMessage> late;
    const auto start = std::chrono::steady_clock::now();
    auto prepared = prepare(
        [&](FakeServer& server, const P2pTicket&, relay::LinkReader& host_reader) -> awaitable<void> {
            (void)co_await server.next();
            // 150 ms past the 300 ms limit, so the host has given up before anything is sent.
            co_await sleep_for(450ms);
            // Too late for the preparation, which left it on the link for the next reader.
            auto m =
                ServerMessage(server::PeerCandidates{std::nullopt, {SocketAddr::ipv4({10, 0, 0, 1}, 1)}});
            co_await server.send(m);
            // Reads through the very reader that prepare_direct was using when its time ran out.
            auto r = co_await relay::recv_from_server(host_reader);
            if (r) late = std::move(*r);
        },
        false, timing);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_TRUE(std::holds_alternative<NoDirectPath>(prepared));
    EXPECT_EQ(lines(), std::vector<std::string>{"warning servidor não devolveu candidatos a tempo"});
    ASSERT_TRUE(late.has_value());
    EXPECT_TRUE(std::holds_alternative<server::PeerCandidates>(*late));
}

TEST_F(DirectPrepTest, AFailedProbeEndsTheWaitAtOnce) {
    auto timing = fast();
    // Far above the 2 s checked below, so a host that merely waited out its limit would fail the
    // test.
    timing.candidate_wait = 5000ms;
    const auto start = std::chrono::steady_clock::now();
    // UDP port 0 cannot be sent to.
    auto prepared = prepare([&](FakeServer& server, const P2pTicket&,
                                relay::LinkReader&) -> awaitable<void> { (void)co_await server.next(); },
                            false, timing, std::uint16_t{0});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);
    EXPECT_TRUE(std::holds_alternative<NoDirectPath>(prepared));
    const auto logged = lines();
    ASSERT_EQ(logged.size(), 1u);
    // rfind from position 0 tests for a prefix. The rest of the line is the system's error text,
    // which is not compared.
    EXPECT_EQ(logged[0].rfind("warning sonda UDP falhou: Some(P2p(\"sonda UDP: ", 0), 0u) << logged[0];
}

// With no_p2p set the host still sends its Candidates message, only empty, and then returns
// without waiting for an answer.
TEST_F(DirectPrepTest, NoP2pSendsOneEmptyCandidatesAndNothingElse) {
    std::optional<ClientMessage> first, second;
    std::vector<std::pair<Bytes, udp::endpoint>> probes;
    auto prepared = prepare(
        [&](FakeServer& server, const P2pTicket&, relay::LinkReader&) -> awaitable<void> {
            first = co_await server.next();
            // More than seven probe periods of 20 ms, so a host that probed at all would be
            // noticed.
            probes = co_await server.probes_within(150ms);
            second = co_await server.next(100ms);
        },
        true);
    EXPECT_TRUE(std::holds_alternative<NoDirectPath>(prepared));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, ClientMessage(client::Candidates{}));
    EXPECT_FALSE(second.has_value());
    EXPECT_TRUE(probes.empty());
    EXPECT_TRUE(lines().empty());
}

}  // namespace
