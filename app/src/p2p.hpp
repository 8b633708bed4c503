#pragma once
// What runs on the host each time a technician connects: the technician's choice of transport,
// the password handshake on it, and the session loop until the session ends.

#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "error.hpp"
#include "host.hpp"
#include "session.hpp"
#include "telvano/core/error.hpp"
#include "telvano/core/link.hpp"
#include "telvano/core/secret.hpp"

namespace telvano::app::p2p {

// Bounds on the waits before the session, so that a technician who connects and goes silent
// gives the host back; none means no bound.
struct SetupLimits {
    std::optional<std::chrono::steady_clock::duration> choice;     // for the transport choice
    std::optional<std::chrono::steady_clock::duration> handshake;  // then for the handshake
};

// One attempt, on the server link that the caller keeps. Success once a session has run, however
// it ended; an error whose CoreError is BadPassword when the technician proved another password;
// any other error when the attempt failed before the session started. A direct choice is refused
// (Unexpected) while no direct path is prepared; with a ticket the host tells the server it has
// no candidates.
asio::awaitable<Status> establish_on_link(std::optional<core::P2pTicket> ticket,
                                          core::relay::LinkReader& reader, core::relay::LinkWriter& writer,
                                          std::shared_ptr<const core::PasswordKey> password_key,
                                          const host::SessionConfig& config, host::SessionFlags shared,
                                          host::StatusPublisher status, SetupLimits limits = {});

// What the host's waiting cycle runs for each technician: establish_on_link with the request's
// link, key, configuration, shared state and status, the waits bounded by the host's durations.
asio::awaitable<Status> establish_session(host::SetupRequest& request);

}  // namespace telvano::app::p2p
