#pragma once
// The direct transport: a QUIC endpoint on the punched UDP socket, the one connection it carries
// (the host accepts it, the technician makes it) and the one bidirectional stream, opened by the
// connecting side, on which the peer session travels as frames.
//
// TLS inside QUIC encrypts the path but identifies nobody: each endpoint presents a fresh
// self-signed certificate and the connecting side accepts any; the peers authenticate each
// other afterwards by the password handshake on the stream.

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <memory>

#include "telvano/core/error.hpp"
#include "telvano/core/p2p/quic_types.hpp"
#include "telvano/core/wire/codec.hpp"

namespace telvano::core {

class SessionTransport;

namespace quic {

// Takes the bound session socket over: raises its buffers to 2 MiB (DEBUG "buffers do socket
// UDP" shows what the system granted), makes the endpoint's fresh key pair and certificate and
// its TLS 1.3 configurations, and starts reading datagrams. Fails with P2p and the failing
// step's text; the socket is then closed.
Result<Endpoint> make_endpoint(asio::ip::udp::socket socket, EndpointOptions options = {});

// Waits at most `limit` for the first connection attempt to complete its handshake and for the
// first bidirectional stream its peer opens. Fails with P2p: "endpoint fechado", the QUIC or
// TLS failure, or "tempo esgotado aguardando o suporte" (the pending connection is then closed).
asio::awaitable<Result<QuicChannel>> accept(Endpoint& endpoint, std::chrono::steady_clock::duration limit);

// Makes the endpoint's connection to `remote`, accepting any certificate, and opens its stream
// (the peer sees it with the first bytes written). Fails with P2p as accept does, the timeout
// being "tempo esgotado conectando ao outro lado".
asio::awaitable<Result<QuicChannel>> connect(Endpoint& endpoint, const asio::ip::udp::endpoint& remote,
                                             std::chrono::steady_clock::duration limit);

// One frame on the stream, taken whole or not at all: success, FrameTooLarge or Io (nothing
// written either way). The connection keeps the payload's buffer until the peer has it.
asio::awaitable<Status> send_frame(SendStream& s, Bytes payload);
// One frame from the stream: its payload, Closed, FrameTooLarge (payload left unread) or Io. A
// read abandoned midway keeps its place for the next one.
asio::awaitable<Result<Bytes>> recv_frame(RecvStream& s);

// The peer session's transport over the channel: each payload one frame on the stream.
std::unique_ptr<SessionTransport> make_transport(QuicChannel channel);

}  // namespace quic
}  // namespace telvano::core
