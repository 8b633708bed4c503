#pragma once
// The messages of the peer session's handshake, sent in the clear before any record, and the
// session channel that moves one of them over a SessionTransport.

#include <array>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <variant>

#include "telvano/core/wire/codec.hpp"
#include "telvano/core/error.hpp"

namespace telvano::core {

class SessionTransport;

// The protocol version of the peer session, sent and required.
inline constexpr std::uint16_t kSessionVersion = 1;

namespace handshake {
struct Hello {
    std::uint16_t version = kSessionVersion;
    std::array<std::uint8_t, 32> public_key{};  // ephemeral X25519
    std::array<std::uint8_t, 32> nonce{};
    bool operator==(const Hello&) const = default;
};
// The key-confirmation tag.
struct Proof {
    std::array<std::uint8_t, 32> tag{};
    bool operator==(const Proof&) const = default;
};
struct Rejected {
    bool operator==(const Rejected&) const = default;
};
}  // namespace handshake

using HandshakeMessage = std::variant<handshake::Hello, handshake::Proof, handshake::Rejected>;

namespace session {

Bytes encode_handshake(const HandshakeMessage& m);
// One whole payload; anything but exactly one message is Malformed.
Result<HandshakeMessage> decode_handshake(ByteView payload);

// Encodes and sends one message: the transport's result.
asio::awaitable<Status> send_handshake(SessionTransport& transport, const HandshakeMessage& m);
// Receives one payload and decodes it: the message of whatever kind arrived, the transport's
// failure, or Malformed.
asio::awaitable<Result<HandshakeMessage>> recv_handshake(SessionTransport& transport);

}  // namespace session
}  // namespace telvano::core
