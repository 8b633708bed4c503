#pragma once
// The host: one server link at a time, the registration of the device on it, and the rule that
// tells a final link error from one worth another attempt.

#include <asio/awaitable.hpp>
#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "relay.hpp"
#include "server_key.hpp"
#include "telvano/core/id.hpp"

namespace telvano::app::host {

// The outermost sentence of every failure of relay::connect.
std::string connect_context(std::string_view server);

// relay::connect under the connect context.
asio::awaitable<Result<relay::ServerLink>> open_link(std::string_view server,
                                                     std::optional<ServerKey> server_key);

// Registers the device on an open link: Register with its ID, public key and the signature over
// the server's nonce, answered by Registered (which sets `registered`). Failures: the send's or
// read's CoreError alone, Unexpected alone, or "registro recusado: <code text>".
asio::awaitable<Status> register_device(relay::ServerLink& link, const core::DeviceIdentity& identity,
                                        std::atomic<bool>& registered);

// Whether a link error ends the host for good: another protocol version or a server key other
// than the pinned one anywhere in the chain, or the server's word that it refused our proof of
// the ID or that another instance took the ID over. Words of a server that had not yet proved
// its identity (everything under the connect context) never end the host.
bool is_fatal(const Error& error);

}  // namespace telvano::app::host
