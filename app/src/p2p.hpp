#pragma once
// What runs when a technician connects: the technician's choice of transport, then the
// authentication on it.

#include <asio/awaitable.hpp>

#include "error.hpp"
#include "host.hpp"
#include "telvano/core/codec.hpp"
#include "telvano/core/error.hpp"

namespace telvano::app::p2p {

// The technician's choice: the whole payload of the first relayed message of an attempt.
struct P2pChoice {
    bool direct = false;
    bool operator==(const P2pChoice&) const = default;
};

// Tag 0 as an unsigned LEB128 number of at most 5 bytes, then one byte 0 or 1, then nothing.
core::Result<P2pChoice> decode_choice(core::ByteView payload);

// One technician attempt on the link: it waits for the choice, refuses a direct one (no direct
// path is prepared by this build), and authenticates the technician on the relay with the
// request's key. Both waits are bounded by the host's durations, so a technician who goes
// silent gives the host back. No session loop exists in this build: an authenticated
// technician is told Bye and the attempt ends with an error, never as a session that ran.
asio::awaitable<Status> establish_session(host::SetupRequest& request);

}  // namespace telvano::app::p2p
