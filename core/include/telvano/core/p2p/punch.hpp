#pragma once
// Opening a direct UDP path on the session socket: the local candidate, the probe that shows the
// server this socket's public address, and the punching toward the peer's candidates, with the
// replies to the peer's own punches. The host answers; the technician's side
// (punch_until_answered) also waits for the answer that proves a path.

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "telvano/core/wire/codec.hpp"
#include "telvano/core/error.hpp"
#include "telvano/core/wire/link.hpp"
#include "telvano/core/p2p/punch_packet.hpp"
#include "telvano/core/socket_addr.hpp"

namespace telvano::core::punch {

inline constexpr std::chrono::milliseconds kProbePeriod{150};
inline constexpr std::chrono::milliseconds kPunchPeriod{100};

using Token = std::array<std::uint8_t, 16>;

inline asio::ip::udp::endpoint to_endpoint(const SocketAddr& a) {
    return core::to_endpoint<asio::ip::udp::endpoint>(a);
}
inline SocketAddr to_socket_addr(const asio::ip::udp::endpoint& ep) {
    return endpoint_addr(ep);
}

// The address this computer sends from toward `target`, with `port`: a list of one, or empty
// when the system has no route or a step fails. Nothing is sent.
std::vector<SocketAddr> local_addr_toward(std::uint16_t port, const SocketAddr& target);

// The peer's candidates: its own list in order, then the address the server saw unless the
// list already holds it.
std::vector<SocketAddr> peer_candidates(const server::PeerCandidates& m);

// At most this many of the peer's candidates are punched: the list comes from the peer before
// any password, and every entry costs a datagram per punch period to an address of its choosing.
inline constexpr std::size_t kMaxPunchCandidates = 16;

struct PunchTargets {
    std::vector<SocketAddr> kept;
    std::size_t other_family = 0;  // left out: the session socket cannot reach them
    std::size_t over_limit = 0;    // left out past kMaxPunchCandidates
};

// The peer's candidates (as peer_candidates lists them) that the session socket punches: those
// of its family (`v6`), the first kMaxPunchCandidates in order; the address the server saw
// keeps its place among them, in the last one when the list is longer.
PunchTargets punch_targets(const server::PeerCandidates& m, bool v6);

// The session socket: a UDP socket bound to the unspecified address of `server`'s family, on a
// port the system picks. Fails with Io.
Result<asio::ip::udp::socket> open_session_socket(const asio::any_io_executor& executor,
                                                  const SocketAddr& server);

// How the wait for the peer's candidates ended, when not with the server's next message (or the
// failure to read one): the probe failed, or the limit passed.
struct ProbeFailed {
    CoreError error;
};
struct CandidateWaitOver {};
using CandidateWait = std::variant<Result<ServerMessage>, ProbeFailed, CandidateWaitOver>;

// This side's part of the exchange: sends its candidate (the local address toward `server`, with
// the socket's port) in Candidates, then waits at most `limit` for the server's next message
// while probing the server's UDP port (`ticket.udp_port` at the server's IP) with the ticket's
// token, so that the server sees the socket's public address. Fails only when the Candidates
// could not be written. Reads the link and writes it between its frames.
asio::awaitable<Result<CandidateWait>> exchange_candidates(
    asio::ip::udp::socket& socket, const P2pTicket& ticket, const SocketAddr& server,
    relay::LinkReader& reader, relay::LinkWriter& writer, std::chrono::milliseconds limit,
    std::chrono::milliseconds probe_period = kProbePeriod);

// Sends "TVP1" + token to `destination` at once and then every `period`. Runs until a send
// fails, then returns P2p "sonda UDP: <the socket's error>"; never reads the socket.
asio::awaitable<CoreError> probe(asio::ip::udp::socket& socket, asio::ip::udp::endpoint destination,
                                 Token token, std::chrono::milliseconds period = kProbePeriod);

// Sends "TVP2" + nonce to every candidate at once and then every `period` (a failing send is
// skipped), and answers every 20-byte "TVP2" with this nonce, from any address, with "TVP3".
// Everything else that arrives is ignored. Runs until the caller drops it; the lists must live
// as long.
asio::awaitable<void> punch(asio::ip::udp::socket& socket, const std::vector<SocketAddr>& candidates,
                            Token nonce, std::chrono::milliseconds period = kPunchPeriod);

// A valid punch packet (this attempt's nonce) that reached the socket.
struct Arrival {
    PunchPacket::Kind kind;
    SocketAddr from;
    bool operator==(const Arrival&) const = default;
};

struct PunchOutcome {
    // The first address that answered a punch: the peer reachable there.
    std::optional<SocketAddr> answered_by;
    // Every valid punch and answer received, in order.
    std::vector<Arrival> arrivals;
};

// The connecting side: punches as `punch` does (answering the peer's punches too) until the
// first "TVP3" with this nonce arrives or `limit` passes.
asio::awaitable<PunchOutcome> punch_until_answered(asio::ip::udp::socket& socket,
                                                   const std::vector<SocketAddr>& candidates, Token nonce,
                                                   std::chrono::steady_clock::duration limit,
                                                   std::chrono::milliseconds period = kPunchPeriod);

}  // namespace telvano::core::punch
