#pragma once
// The rendezvous server link: its messages and their codec, and the operations that move one
// message, or one relayed payload, over the link's two halves.

#include <array>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "telvano/core/crypto/id.hpp"
#include "telvano/core/error.hpp"
#include "telvano/core/wire/codec.hpp"
#include "telvano/core/wire/framing.hpp"

namespace telvano::core {

// The protocol version of the server link.
inline constexpr std::uint16_t kLinkVersion = 1;

// Why the server refused or reported; on the wire its index.
enum class ErrorCode : std::uint8_t {
    TargetOffline,
    TargetBusy,
    AlreadyRegistered,
    IdentityMismatch,
    RateLimited,
    Protocol,
    Replaced,
};
inline constexpr std::uint32_t kErrorCodeCount = wire::kEnumCount<ErrorCode>;

// The server's offer of a direct connection.
struct P2pTicket {
    std::array<std::uint8_t, 16> token{};
    std::array<std::uint8_t, 16> nonce{};
    std::uint16_t udp_port = 0;
    bool operator==(const P2pTicket&) const = default;
};

// What this program sends to the server.
namespace client {
struct Hello {
    std::uint16_t version = kLinkVersion;
    std::array<std::uint8_t, 32> nonce{};
    bool operator==(const Hello&) const = default;
};
struct Register {
    DeviceId id;
    std::array<std::uint8_t, 32> public_key{};
    Bytes signature;
    bool operator==(const Register&) const = default;
};
struct Connect {
    DeviceId target;
    bool operator==(const Connect&) const = default;
};
struct Candidates {
    std::vector<SocketAddr> local;
    bool operator==(const Candidates&) const = default;
};
struct Relay {
    Bytes data;
    bool operator==(const Relay&) const = default;
};
struct Available {
    bool operator==(const Available&) const = default;
};
}  // namespace client

using ClientMessage = std::variant<client::Hello, client::Register, client::Connect, client::Candidates,
                                   client::Relay, client::Available>;

// What the server sends to this program.
namespace server {
struct Hello {
    std::uint16_t version = 0;
    std::array<std::uint8_t, 32> public_key{};
    Bytes signature;
    std::array<std::uint8_t, 32> nonce{};
    bool operator==(const Hello&) const = default;
};
struct Registered {
    DeviceId id;
    bool operator==(const Registered&) const = default;
};
struct PeerConnected {
    std::optional<P2pTicket> p2p;
    bool operator==(const PeerConnected&) const = default;
};
struct PeerCandidates {
    std::optional<SocketAddr> public_addr;  // `public` on the wire and in renderings
    std::vector<SocketAddr> local;
    bool operator==(const PeerCandidates&) const = default;
};
struct PeerGone {
    bool operator==(const PeerGone&) const = default;
};
struct Relay {
    Bytes data;
    bool operator==(const Relay&) const = default;
};
struct Error {
    ErrorCode code = ErrorCode::Protocol;
    bool operator==(const Error&) const = default;
};
}  // namespace server

using ServerMessage = std::variant<server::Hello, server::Registered, server::PeerConnected,
                                   server::PeerCandidates, server::PeerGone, server::Relay, server::Error>;

namespace wire {

// The Portuguese text of a server error code; the host tells an ID takeover by these texts.
std::string_view fmt_error_code(ErrorCode code);
// The variant name, as renderings show it.
std::string_view error_code_name(ErrorCode code);

Bytes encode_client_message(const ClientMessage& m);
Result<ClientMessage> decode_client_message(ByteView payload);
Bytes encode_server_message(const ServerMessage& m);
Result<ServerMessage> decode_server_message(ByteView payload);
// The same, taking the frame's buffer: a Relay keeps it for its bytes instead of copying them.
Result<ServerMessage> decode_server_message(Bytes&& payload);

// One-line diagnostic rendering, e.g. Registered { id: DeviceId(123456789) }.
std::string debug_server_message(const ServerMessage& m);

template <>
struct MessageCodec<ClientMessage> {
    static Bytes encode(const ClientMessage& m) { return encode_client_message(m); }
    static Result<ClientMessage> decode(ByteView b) { return decode_client_message(b); }
};
template <>
struct MessageCodec<ServerMessage> {
    static Bytes encode(const ServerMessage& m) { return encode_server_message(m); }
    static Result<ServerMessage> decode(ByteView b) { return decode_server_message(b); }
};

namespace detail {
// The tag and length in front of a relayed payload, as the Relay variant of either side
// encodes them (both use the same tag layout: index, then the byte string's length).
struct RelayPrefix {
    std::array<std::uint8_t, 11> bytes{};
    std::size_t size = 0;
    ByteView view() const { return ByteView(bytes.data(), size); }
};
RelayPrefix relay_prefix(std::uint8_t tag, std::size_t payload_size);
inline constexpr std::uint8_t kClientRelayTag = 4;
inline constexpr std::uint8_t kServerRelayTag = 5;
}  // namespace detail

}  // namespace wire

namespace relay {

// The two halves of the TCP connection to the server. Reading and writing may go on at the same
// time from two tasks; messages written from several tasks never interleave, and a read that
// is abandoned midway keeps its place in the stream.
using LinkReader = wire::FrameReader<wire::ReadHalf<asio::ip::tcp::socket>>;
using LinkWriter = wire::FrameWriter<wire::WriteHalf<asio::ip::tcp::socket>>;

inline std::pair<LinkReader, LinkWriter> split_link(asio::ip::tcp::socket socket) {
    auto [r, w] = wire::split(std::move(socket));
    return {LinkReader(std::move(r)), LinkWriter(std::move(w))};
}

// One ClientMessage as one frame: success, FrameTooLarge(n) with n the encoded size (nothing
// written) or Io. A Relay goes out without copying its bytes into an encoding buffer.
template <class Stream>
asio::awaitable<Status> send_to_server(wire::FrameWriter<Stream>& writer, const ClientMessage& m) {
    if (const auto* r = std::get_if<client::Relay>(&m)) {
        const wire::detail::RelayPrefix prefix =
            wire::detail::relay_prefix(wire::detail::kClientRelayTag, r->data.size());
        co_return co_await writer.write_parts(std::array<ByteView, 2>{prefix.view(), ByteView(r->data)});
    }
    const Bytes bytes = wire::encode_client_message(m);
    co_return co_await writer.write(ByteView(bytes));
}

// The next ServerMessage: the message, Closed, Io, FrameTooLarge(n) or Malformed.
template <class Stream>
asio::awaitable<Result<ServerMessage>> recv_from_server(wire::FrameReader<Stream>& reader) {
    Result<Bytes> payload = co_await reader.read();
    if (!payload) co_return fail(std::move(payload.error()));
    co_return wire::decode_server_message(std::move(*payload));
}

// One payload of the peer session, as the bytes of a ClientMessage::Relay.
template <class Stream>
asio::awaitable<Status> send(wire::FrameWriter<Stream>& writer, Bytes payload) {
    const wire::detail::RelayPrefix prefix =
        wire::detail::relay_prefix(wire::detail::kClientRelayTag, payload.size());
    co_return co_await writer.write_parts(std::array<ByteView, 2>{prefix.view(), ByteView(payload)});
}

// What a server message is to the peer session: a Relay its payload, PeerGone Closed, Error(code)
// Server with the code's text, any other message Unexpected; none for a late PeerCandidates,
// which is skipped.
std::optional<Result<Bytes>> session_payload(ServerMessage&& m);

// The next relayed payload of the peer session, as session_payload makes of the messages; a
// failure to read a message is returned as it is.
template <class Stream>
asio::awaitable<Result<Bytes>> recv(wire::FrameReader<Stream>& reader) {
    for (;;) {
        if (wire::detail::is_cancelled(co_await asio::this_coro::cancellation_state)) {
            co_return fail(wire::detail::read_error(asio::error::operation_aborted));
        }
        Result<ServerMessage> m = co_await recv_from_server(reader);
        if (!m) co_return fail(std::move(m.error()));
        std::optional<Result<Bytes>> payload = session_payload(std::move(*m));
        if (payload) co_return std::move(*payload);
    }
}

}  // namespace relay
}  // namespace telvano::core
