#pragma once
// What runs on the host each time a technician connects: the direct path prepared when the
// server offers one, the technician's choice of transport, the password handshake on it, and the
// session loop until the session ends.

#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "p2p/direct_prep.hpp"
#include "base/error.hpp"
#include "host/host.hpp"
#include "host/session.hpp"
#include "telvano/core/error.hpp"
#include "telvano/core/wire/link.hpp"
#include "telvano/core/p2p/quic.hpp"
#include "telvano/core/crypto/secret.hpp"

namespace telvano::app::p2p {

// The waits of one attempt. The choice and the handshake are bounded so that a technician who
// connects and goes silent gives the host back; none means no bound.
struct SetupLimits {
    std::optional<std::chrono::steady_clock::duration> choice;     // for the transport choice
    std::optional<std::chrono::steady_clock::duration> handshake;  // then for the handshake
    PrepTiming prep;                                               // the direct path's preparation
    std::chrono::steady_clock::duration accept = core::quic::kAcceptLimit;
    core::quic::TransportConfig quic = core::quic::transport_config();
};

// The server link of the attempt, borrowed: the server's address as connected and the two halves.
struct SetupLink {
    const core::SocketAddr& server_addr;
    core::relay::LinkReader& reader;
    core::relay::LinkWriter& writer;
};

// One attempt. Success once a session has run, however it ended; an error whose CoreError is
// BadPassword when the technician proved another password; any other error when the attempt
// failed before the session started. With a ticket a direct path is prepared (unless `no_p2p`)
// and punched while the technician chooses; a direct choice without one is refused (Unexpected).
// `proof_checked`, when given, is set once the technician's proof has been checked.
asio::awaitable<Status> establish_on_link(std::optional<core::P2pTicket> ticket, SetupLink link,
                                          std::shared_ptr<const core::PasswordKey> password_key, bool no_p2p,
                                          const host::SessionConfig& config, host::SessionFlags shared,
                                          host::StatusPublisher status, SetupLimits limits = {},
                                          bool* proof_checked = nullptr);

// What the host's waiting cycle runs for each technician: establish_on_link with the request's
// link, key, configuration, shared state and status, the waits from the host's durations.
asio::awaitable<Status> establish_session(host::SetupRequest& request);

}  // namespace telvano::app::p2p
