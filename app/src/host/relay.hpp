#pragma once
// The connection to the rendezvous server: resolution, the TCP connection and its settings, and
// the hello in which the server proves that it holds its key.

#include <array>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "telvano/core/error.hpp"
#include "telvano/core/wire/codec.hpp"
#include "telvano/core/wire/link.hpp"

namespace telvano::app::relay {

using ServerKey = std::array<std::uint8_t, 32>;

// Keep-alive of the server link: idle time before the first probe and time between probes.
inline constexpr std::chrono::milliseconds kKeepAliveIdle{20'000};
inline constexpr std::chrono::milliseconds kKeepAliveInterval{5'000};

// One open link to the server. Releasing it shuts the sending direction down and closes the
// socket.
struct ServerLink {
    // The server as connected, read from the socket's peer address.
    core::SocketAddr server_addr;
    core::relay::LinkReader reader;
    core::relay::LinkWriter writer;
    // The nonce of the server's Hello, which the registration signs.
    std::array<std::uint8_t, 32> server_nonce{};
};

// Resolves `server` ("host:port", "a.b.c.d:port", "[v6]:port"; no default port), connects to
// the resolved addresses in order and runs the hello. With a pinned key the server must present
// exactly that key and its signature is checked against it; without one any key whose signature
// verifies is accepted, with a warning. Fails with the CoreError of the first step that failed.
asio::awaitable<core::Result<ServerLink>> connect(std::string_view server,
                                                  std::optional<ServerKey> server_key);

}  // namespace telvano::app::relay
