// The endpoint: its socket and the datagram loop, the accept or connect that waits for the
// channel, and the endpoint's end. The connection is driven in quic_connection.cpp, its stream
// served in quic_stream.cpp.

#include "quic_core.hpp"

#include <fmt/format.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <algorithm>
#include <asio/bind_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <cstring>

#include "telvano/core/p2p/punch_packet.hpp"

namespace telvano::core::quic::detail {
namespace {

using asio::ip::udp;
using namespace std::chrono_literals;

// Reads of up to kRunsPerRead runs each, before the answers go out.
constexpr int kMaxReadsPerWake = 8;
// Room for the packets of one write (at most kMaxPacketsPerWrite), so that they leave in one
// call.
constexpr std::size_t kTxBuffer = 128 * 1024;

}  // namespace

// ---- Construction and the datagram loop.

Core::Core(udp::socket socket, std::shared_ptr<Credentials> creds, EndpointOptions options)
    : executor_(socket.get_executor()),
      strand_(asio::make_strand(executor_)),
      socket_(std::move(socket)),
      timer_(executor_),
      deadline_(strand_),
      creds_(std::move(creds)),
      options_(std::move(options)),
      rxbuf_(kRunsPerRead * UdpReceiver::kSlot),
      receiver_(socket_),
      txbuf_(kTxBuffer) {
    std::error_code ec;
    local_ = socket_.local_endpoint(ec);
    context_ = &asio::query(executor_, asio::execution::context);
    // The driver's own reads and writes never wait; Asio's waits tell it when to go on.
    socket_.non_blocking(true, ec);
    randombytes_buf(reset_secret_.data(), reset_secret_.size());
    conn_ref_.get_conn = cb_get_conn;
    conn_ref_.user_data = this;
}

Core::~Core() {
    // The last handle can go while the connection is still open: when the program ends, its
    // runtime is shut down around whatever the session was doing, and the tasks that would have
    // closed it are dropped. The peer then learns of the end now, not at its idle timeout.
    close_abandoned();
    if (conn_) ngtcp2_conn_del(conn_);
    if (tls_) gnutls_deinit(tls_);
    sodium_memzero(reset_secret_.data(), reset_secret_.size());
}

void Core::start() {
    asio::dispatch(strand_, [self = shared_from_this()] { self->receive(); });
}

void Core::receive() {
    if (!socket_.is_open() || receiving_) return;
    receiving_ = true;
    // Only a wait for the socket to be readable; the reads below take the datagrams, with what
    // the kernel says about how they were coalesced.
    socket_.async_wait(udp::socket::wait_read,
                       asio::bind_executor(strand_, [self = shared_from_this()](std::error_code ec) {
                           self->receiving_ = false;
                           self->in_entry([&] { self->on_readable(ec); });
                       }));
}

void Core::on_readable(std::error_code ec) {
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || !socket_.is_open())
        return;
    // Take what is queued, then answer all of it at once.
    for (int i = 0; i < kMaxReadsPerWake && socket_.is_open(); ++i) {
        std::error_code e;
        const std::size_t got = receiver_.receive(socket_, rxbuf_.data(), runs_, e);
        if (e == asio::error::would_block || e == std::errc::bad_file_descriptor) break;
        if (e) continue;  // a reported ICMP error or the like: the next datagram is still good
        for (std::size_t r = 0; r < got; ++r) {
            const std::uint8_t* slot = rxbuf_.data() + r * UdpReceiver::kSlot;
            const ReceivedRun& run = runs_[r];
            for (std::size_t off = 0; off < run.len && socket_.is_open(); off += run.seg) {
                handle_datagram(run.from, ByteView(slot + off, std::min(run.seg, run.len - off)));
            }
        }
        if (got < runs_.size()) break;  // the queue is empty
    }
    complete_read();
    schedule_flush();
    receive();
}

void Core::handle_datagram(const udp::endpoint& from, ByteView d) {
    if (punch::is_punch_datagram(d)) return;
    if (state_ == State::Closed) return;
    if (conn_ && !owns_packet(d)) {
        // A connection that has never heard its peer (the Initial that made it opened with no
        // key: garbage, or forged) gives way to the next client Initial.
        if (!server_side_ || state_ != State::Handshaking || peer_heard_) return;
        ngtcp2_pkt_hd hd;
        if (ngtcp2_accept(&hd, d.data(), d.size()) != 0) return;
        discard_connection();
    }
    if (!conn_) {
        // The first client Initial makes the one connection of this endpoint.
        if (endpoint_closed_ || !endpoint_user_) return;
        ngtcp2_pkt_hd hd;
        if (ngtcp2_accept(&hd, d.data(), d.size()) != 0) return;
        if (!create_connection(from, &hd)) return;
    }
    read_packet(from, d);
}

bool Core::owns_packet(ByteView d) const {
    ngtcp2_version_cid vc;
    if (ngtcp2_pkt_decode_version_cid(&vc, d.data(), d.size(), kCidLen) != 0) return false;
    for (const ngtcp2_cid& c : cids_) {
        if (c.datalen == vc.dcidlen && std::memcmp(c.data, vc.dcid, vc.dcidlen) == 0) return true;
    }
    return false;
}

// ---- Accept and connect.

void Core::submit_channel(std::shared_ptr<PendingChannel> op, std::optional<udp::endpoint> connect_to,
                          std::chrono::steady_clock::duration limit) {
    asio::dispatch(strand_, [self = shared_from_this(), op = std::move(op), connect_to, limit]() mutable {
        if (self->endpoint_closed_ || !self->socket_.is_open()) {
            op->finish(fail(CoreError::p2p("endpoint fechado")));
            return;
        }
        if (self->channel_op_ || self->channel_delivered_ || (connect_to && self->conn_)) {
            op->finish(fail(CoreError::p2p("o endpoint já tem uma conexão")));
            return;
        }
        if (self->state_ == State::Closed) {
            // The attempt that arrived first has already failed; there is no second one.
            op->finish(fail(self->reason_.value_or(CoreError::p2p("conexão encerrada"))));
            return;
        }
        if (connect_to && !self->create_connection(*connect_to, nullptr)) {
            op->finish(fail(self->reason_.value_or(CoreError::p2p("erro QUIC"))));
            self->reason_.reset();
            return;
        }
        self->channel_op_ = std::move(op);
        const std::uint64_t generation = ++self->deadline_generation_;
        self->deadline_.expires_after(limit);
        self->deadline_.async_wait(asio::bind_executor(
            self->strand_, [self, generation, connecting = connect_to.has_value()](std::error_code ec) {
                if (ec || generation != self->deadline_generation_ || !self->channel_op_) return;
                self->fail_channel(CoreError::p2p(connecting ? "tempo esgotado conectando ao outro lado"
                                                             : "tempo esgotado aguardando o suporte"));
                // The pending attempt goes with the wait.
                if (self->conn_ && self->state_ == State::Handshaking) {
                    self->close_now(CoreError::p2p("tempo esgotado"));
                }
            }));
        self->maybe_deliver_channel();
        if (connect_to) self->flush();
    });
}

void Core::cancel_channel(std::shared_ptr<PendingChannel> op) {
    asio::dispatch(strand_, [self = shared_from_this(), op = std::move(op)] {
        if (self->channel_op_ != op) return;
        self->fail_channel(CoreError::p2p("espera cancelada"));
    });
}

void Core::fail_channel(CoreError e) {
    if (!channel_op_) return;
    ++deadline_generation_;
    deadline_.cancel();
    auto op = std::move(channel_op_);
    op->finish(fail(std::move(e)));
}

void Core::maybe_deliver_channel() {
    if (!channel_op_ || state_ != State::Handshaking || !handshake_done_ || stream_id_ < 0) return;
    state_ = State::Open;
    channel_delivered_ = true;
    ++deadline_generation_;
    deadline_.cancel();
    auto token = std::make_shared<ConnToken>();
    token->core = shared_from_this();
    token->remote = remote_;
    token->peer_certificate = peer_cert_;
    QuicChannel ch{Connection(token), SendStream(token), RecvStream(token)};
    auto op = std::move(channel_op_);
    op->finish(std::move(ch));
}

// ---- The endpoint's end.

void Core::endpoint_released() {
    asio::dispatch(strand_, [self = shared_from_this()] {
        self->endpoint_user_ = false;
        // A connection nobody has taken cannot be taken any more.
        if (self->state_ == State::Handshaking) {
            self->fail_channel(CoreError::p2p("endpoint fechado"));
            self->close_now(CoreError::p2p("endpoint fechado"));
        }
        self->maybe_close_socket();
    });
}

void Core::close_endpoint() {
    asio::dispatch(strand_, [self = shared_from_this()] {
        self->endpoint_closed_ = true;
        self->fail_channel(CoreError::p2p("endpoint fechado"));
        if (self->conn_ && self->state_ != State::Closed) self->close_now(CoreError::p2p("endpoint fechado"));
        std::error_code ec;
        self->socket_.close(ec);
        self->timer_.close();
        self->deadline_.cancel();
    });
}

void Core::maybe_close_socket() {
    if (endpoint_user_ && !endpoint_closed_) return;
    if (state_ != State::Idle && state_ != State::Closed) return;
    std::error_code ec;
    socket_.close(ec);
    timer_.close();
    deadline_.cancel();
}

}  // namespace telvano::core::quic::detail
