#pragma once
// Preparing a direct path when a technician connects with a ticket: the session UDP socket, the
// host's candidate to the server, the wait for the technician's candidates with UDP probes to
// the server meanwhile. It never fails the set-up: every failure means no direct path, after
// its log line (target telvano_app::p2p).

#include <array>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "telvano/core/p2p/punch.hpp"
#include "telvano/core/wire/codec.hpp"
#include "telvano/core/wire/link.hpp"

namespace telvano::app::p2p {

// The wait for the technician's candidates, counted from the moment the host's were written.
inline constexpr std::chrono::milliseconds kCandidateWait{6000};

struct PrepTiming {
    std::chrono::milliseconds candidate_wait = kCandidateWait;
    std::chrono::milliseconds probe_period = core::punch::kProbePeriod;
};

// A prepared direct path: punch (core::punch::punch) on `socket` toward `candidates` while the
// technician chooses; on a direct choice the socket goes to the QUIC endpoint.
struct DirectPrep {
    asio::ip::udp::socket socket;
    // Empty when the technician sent only candidates of the other address family: the punching
    // then only answers.
    std::vector<core::SocketAddr> candidates;
    core::punch::Token nonce{};
};

// A relayed payload that came before the technician's candidates: the technician's choice.
struct EarlyChoice {
    core::Bytes payload;
};

// No direct path; the choice comes through the link. When the wait for candidates took a
// message that ends the attempt (the technician gone, a server error, another message) or the
// link failed, `link_ended` says so, as relay::recv would have: the set-up then ends with it
// instead of waiting on the link for a choice that cannot come.
struct NoDirectPath {
    std::optional<core::CoreError> link_ended;
};

using Prepared = std::variant<NoDirectPath, DirectPrep, EarlyChoice>;

// Binds the session socket to the unspecified address of `server_addr`'s family, sends the
// host's candidate (the local address toward the server, with the socket's port) in
// ClientMessage::Candidates, then waits for PeerCandidates while probing the server's UDP port
// (`ticket.udp_port` at the server's IP). With `no_p2p` it sends one empty Candidates and
// nothing else. Reads the link and writes it between its frames; the link stays the caller's.
asio::awaitable<Prepared> prepare_direct(const core::P2pTicket& ticket, const core::SocketAddr& server_addr,
                                         core::relay::LinkReader& reader, core::relay::LinkWriter& writer,
                                         bool no_p2p, PrepTiming timing = {});

}  // namespace telvano::app::p2p
