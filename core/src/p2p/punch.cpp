/*
 * Finds a direct UDP path between two peers. Candidate addresses are swapped through the server
 * while probes go to its UDP port; then each side sends punches to the other's candidates and
 * replies to those that carry the shared nonce. The candidates name the local port of the socket
 * given to exchange_candidates, so the punching has to go on over that same socket. The loops turn
 * off throwing on cancellation and test for it themselves, so that a dropped run ends with a plain
 * return.
 */
#include "telvano/core/p2p/punch.hpp"

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "telvano/core/wire/framing.hpp"
#include "telvano/core/log.hpp"
#include "telvano/core/log_fields.hpp"

namespace telvano::core::punch {
namespace {

using asio::ip::udp;
using Clock = std::chrono::steady_clock;
using wire::detail::kNoThrow;

// Whether the caller has dropped the run (an awaitable_operators race that went the other way).
#define DROPPED() wire::detail::is_cancelled(co_await asio::this_coro::cancellation_state)

// The punching of either side: `outcome` is the connecting side's record, which also ends the
// run at the first answer; the host passes none and punches until dropped.
asio::awaitable<void> run_punching(udp::socket& socket, const std::vector<SocketAddr>& candidates,
                                   Token nonce, std::chrono::milliseconds period,
                                   std::optional<Clock::time_point> until, PunchOutcome* outcome) {
    using namespace asio::experimental::awaitable_operators;
    // With throwing off, a co_await begun after the drop would simply wait, as the cancellation
    // signal has already gone by. That is why DROPPED stands before each wait and send below.
    co_await asio::this_coro::throw_if_cancelled(false);
    const auto log = log::get("telvano_core::p2p::punch");
    // Built once for the whole run; the receive buffer is reused for every datagram.
    const auto punch_bytes = PunchPacket{PunchPacket::Kind::Punch, nonce}.encode();
    const auto reply_bytes = PunchPacket{PunchPacket::Kind::Reply, nonce}.encode();
    std::vector<udp::endpoint> targets;
    targets.reserve(candidates.size());
    for (const SocketAddr& c : candidates) targets.push_back(to_endpoint(c));
    std::array<std::uint8_t, 36> buf{};
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::error_code ignored;
    // The inner loop reads until would_block; on a blocking socket that read would hold up the
    // whole thread.
    socket.non_blocking(true, ignored);

    Clock::time_point next = Clock::now();
    for (;;) {
        if (DROPPED()) co_return;
        const Clock::time_point now = Clock::now();
        if (until && now >= *until) co_return;
        if (now >= next) {
            for (const udp::endpoint& t : targets) {
                if (DROPPED()) co_return;
                // A candidate that cannot be reached (another address family, no route) is skipped.
                (void)co_await socket.async_send_to(asio::buffer(punch_bytes), t, kNoThrow);
            }
            // Keeps the beat unless the run fell behind: with a period of 100 ms and next at 1000,
            // a pass at 1020 sets 1100, while one at 1350 sets 1450 and skips the missed rounds.
            next += period;
            if (next <= now) next = now + period;
        }
        // Everything queued, before waiting again; nothing here waits but the replies.
        for (;;) {
            udp::endpoint from;
            std::error_code ec;
            const std::size_t n = socket.receive_from(asio::buffer(buf), from, 0, ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) break;
            if (ec == asio::error::bad_descriptor) co_return;
            // Other errors, such as an ICMP refusal caused by an earlier punch, concern one
            // datagram, so reading goes on. A closed socket has to leave above, or this loop would
            // spin.
            if (ec || n != PunchPacket::kSize) continue;
            const auto p = PunchPacket::parse(ByteView(buf.data(), n));
            if (!p || p->body != nonce) continue;
            // The reply goes to the address the punch came from, which a NAT may have made
            // different from every candidate.
            if (p->kind == PunchPacket::Kind::Punch) {
                log->debug("punch recebido; respondendo{}",
                           log::field("from", to_socket_addr(from).to_string()));
                if (outcome) outcome->arrivals.push_back({p->kind, to_socket_addr(from)});
                if (DROPPED()) co_return;
                (void)co_await socket.async_send_to(asio::buffer(reply_bytes), from, kNoThrow);
            } else if (p->kind == PunchPacket::Kind::Reply && outcome) {
                // A reply ends the run on the connecting side alone; the host has no outcome and
                // passes over it. Datagrams still queued stay in the socket for its next reader.
                outcome->arrivals.push_back({p->kind, to_socket_addr(from)});
                if (!outcome->answered_by) {
                    outcome->answered_by = to_socket_addr(from);
                    co_return;
                }
            }
        }
        // Waking at the limit too lets the test at the top of the loop end the run on time, even
        // when the next punch is later.
        timer.expires_at(until ? std::min(next, *until) : next);
        if (DROPPED()) co_return;
        // Whichever ends first cancels the other. The wait reads nothing itself: the datagram is
        // taken by the loop above on the next pass.
        co_await (socket.async_wait(udp::socket::wait_read, kNoThrow) || timer.async_wait(kNoThrow));
    }
}

}  // namespace

std::vector<SocketAddr> local_addr_toward(std::uint16_t port, const SocketAddr& target) {
    asio::io_context ctx;
    udp::socket s(ctx);
    std::error_code ec;
    s.open(target.v6 ? udp::v6() : udp::v4(), ec);
    if (ec) return {};
    s.bind(udp::endpoint(target.v6 ? udp::v6() : udp::v4(), 0), ec);
    if (ec) return {};
    // A connected UDP socket sends nothing; the system only picks the route and the source.
    s.connect(to_endpoint(target), ec);
    if (ec) return {};
    const udp::endpoint local = s.local_endpoint(ec);
    if (ec) return {};
    SocketAddr a = to_socket_addr(local);
    // The bind gave this short-lived socket a port of its own; the peer needs the caller's.
    a.port = port;
    return {a};
}

std::vector<SocketAddr> peer_candidates(const server::PeerCandidates& m) {
    std::vector<SocketAddr> list = m.local;
    // The public address goes last and once, so in punch_targets it is the first to fall over the
    // limit.
    if (m.public_addr && std::find(list.begin(), list.end(), *m.public_addr) == list.end()) {
        list.push_back(*m.public_addr);
    }
    return list;
}

// Keeps the candidates of the socket's family up to the limit and counts the rest. Were the limit
// 2, local A, B, C and public P of one family would keep A and B, with over_limit at 2; P then
// takes the place of B.
PunchTargets punch_targets(const server::PeerCandidates& m, bool v6) {
    PunchTargets t;
    for (SocketAddr& a : peer_candidates(m)) {
        if (a.v6 != v6) {
            ++t.other_family;
        } else if (t.kept.size() < kMaxPunchCandidates) {
            t.kept.push_back(std::move(a));
        } else {
            ++t.over_limit;
        }
    }
    // The server's view of the peer is the one address not of the peer's own choosing.
    const std::optional<SocketAddr>& seen = m.public_addr;
    if (t.over_limit > 0 && seen && seen->v6 == v6 &&
        std::find(t.kept.begin(), t.kept.end(), *seen) == t.kept.end()) {
        // over_limit is above 0 only once kept is full, so there is a last entry to replace.
        t.kept.back() = *seen;
    }
    return t;
}

Result<udp::socket> open_session_socket(const asio::any_io_executor& executor, const SocketAddr& server) {
    udp::socket socket(executor);
    const udp protocol = server.v6 ? udp::v6() : udp::v4();
    std::error_code ec;
    socket.open(protocol, ec);
    if (!ec) socket.bind(udp::endpoint(protocol, 0), ec);
    if (ec) return fail(CoreError::io_code(ec));
    return socket;
}

asio::awaitable<Result<CandidateWait>> exchange_candidates(
    udp::socket& socket, const P2pTicket& ticket, const SocketAddr& server, relay::LinkReader& reader,
    relay::LinkWriter& writer, std::chrono::milliseconds limit, std::chrono::milliseconds probe_period) {
    using namespace asio::experimental::awaitable_operators;
    std::error_code ec;
    const udp::endpoint local = socket.local_endpoint(ec);
    if (ec) co_return fail(CoreError::io_code(ec));
    const ClientMessage mine = client::Candidates{local_addr_toward(local.port(), server)};
    if (auto st = co_await relay::send_to_server(writer, mine); !st) co_return fail(std::move(st.error()));

    // The limit counts from the moment the candidates are written.
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    SocketAddr probe_to = server;
    probe_to.port = ticket.udp_port;
    // The order of the three operands sets the variant index tested below: 0 is the server's
    // message, 1 the probe's end, 2 the time limit. The losers are cancelled and have finished
    // before this line goes on, so nothing still uses the socket or the reader. probe returns only
    // when it fails or is dropped, so index 1 means failure.
    auto first = co_await (relay::recv_from_server(reader) ||
                           probe(socket, to_endpoint(probe_to), ticket.token, probe_period) ||
                           timer.async_wait(kNoThrow));
    if (auto* message = std::get_if<0>(&first)) {
        CandidateWait got = std::move(*message);
        co_return got;
    }
    if (auto* probe_end = std::get_if<1>(&first)) {
        CandidateWait failed = ProbeFailed{std::move(*probe_end)};
        co_return failed;
    }
    co_return CandidateWait(CandidateWaitOver{});
}

asio::awaitable<CoreError> probe(udp::socket& socket, udp::endpoint destination, Token token,
                                 std::chrono::milliseconds period) {
    co_await asio::this_coro::throw_if_cancelled(false);
    const auto bytes = PunchPacket{PunchPacket::Kind::Probe, token}.encode();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    Clock::time_point next = Clock::now();
    const CoreError dropped = CoreError::p2p("sonda UDP: interrompida");
    for (;;) {
        if (DROPPED()) co_return dropped;
        auto [ec, n] = co_await socket.async_send_to(asio::buffer(bytes), destination, kNoThrow);
        // A drop in the middle of a send shows up as this error; it is not reported as a network
        // failure.
        if (ec == asio::error::operation_aborted) co_return dropped;
        if (ec) co_return CoreError::p2p("sonda UDP: " + IoError::from_error_code(ec).display());
        // After a stall the missed probes are skipped, not sent in a burst: the late one just sent
        // counts for them, and the next comes a period after it.
        next += period;
        if (const auto now = Clock::now(); next <= now) next = now + period;
        timer.expires_at(next);
        if (DROPPED()) co_return dropped;
        co_await timer.async_wait(kNoThrow);
    }
}

asio::awaitable<void> punch(udp::socket& socket, const std::vector<SocketAddr>& candidates, Token nonce,
                            std::chrono::milliseconds period) {
    co_await asio::this_coro::throw_if_cancelled(false);
    // No limit and no outcome: neither time nor a reply ends this run, only a drop or a closed
    // socket.
    co_await run_punching(socket, candidates, nonce, period, std::nullopt, nullptr);
}

asio::awaitable<PunchOutcome> punch_until_answered(udp::socket& socket,
                                                   const std::vector<SocketAddr>& candidates, Token nonce,
                                                   std::chrono::steady_clock::duration limit,
                                                   std::chrono::milliseconds period) {
    co_await asio::this_coro::throw_if_cancelled(false);
    PunchOutcome outcome;
    // The limit becomes one fixed moment here, so punches and replies do not extend it. An outcome
    // without answered_by means that the limit passed, the run was dropped or the socket was
    // closed; its arrivals may still hold punches from the peer.
    co_await run_punching(socket, candidates, nonce, period, Clock::now() + limit, &outcome);
    co_return outcome;
}

#undef DROPPED

}  // namespace telvano::core::punch
