// The endpoint: its socket and the datagram loop, the accept or connect that waits for the
// channel, and the endpoint's end. The connection is driven in quic_connection.cpp, its stream
// served in quic_stream.cpp.

#include "quic_core.hpp"

#include <fmt/format.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "telvano/core/p2p/punch_packet.hpp"

namespace telvano::core::quic::detail {
namespace {

using asio::ip::udp;
using namespace std::chrono_literals;

// How long a 1-RTT packet that arrived ahead of others waits for them: half the round trip, 50 ms
// at most. A path that reorders passes packets by 20-40 ms at a 60 ms round trip; a quarter of
// it, or the 25 ms of an acknowledgement's usual delay, left most of them to count as lost and be
// sent again. The wait delays the acknowledgements of what waits, which the peer takes for a
// longer round trip: its loss timers grow with it rather than firing.
constexpr std::uint64_t kOrderWaitFraction = 2;
constexpr std::uint64_t kMaxOrderWait = 50'000'000;

}  // namespace

// ---- Construction and the datagram loop.

// The one thread that drives the endpoints of an execution context: their sockets, timers and
// connections, so that a datagram, its answer and the expiry never pass between threads; only the
// stream's completions go on to the callers' executors. When the context shuts down around open
// connections, their peers learn of the end: the context shuts its services down newest first,
// this one before the scheduler that destroys the handlers holding the drivers, so each driver is
// still whole here.
class DriverService final : public asio::execution_context::service {
public:
    static asio::execution_context::id id;

    explicit DriverService(asio::execution_context& ctx)
        : service(ctx), work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}

    asio::io_context& context() { return io_; }
    bool running() const { return thread_.joinable(); }

    void add(const std::shared_ptr<Core>& core) {
        std::lock_guard lock(mutex_);
        std::erase_if(cores_, [](const std::weak_ptr<Core>& c) { return c.expired(); });
        cores_.push_back(core);
    }

private:
    void shutdown() override {
        std::vector<std::weak_ptr<Core>> cores;
        {
            std::lock_guard lock(mutex_);
            cores.swap(cores_);
        }
        for (const auto& c : cores) {
            if (auto core = c.lock()) core->shutdown();
        }
        work_.reset();
        io_.stop();
        thread_.join();
    }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::weak_ptr<Core>> cores_;
};

asio::execution_context::id DriverService::id;

namespace {

DriverService& driver_service(const asio::any_io_executor& ex) {
    return asio::use_service<DriverService>(asio::query(ex, asio::execution::context));
}

// The socket, moved onto the driver's thread.
udp::socket rehome(udp::socket s, asio::io_context& io) {
    if (!s.is_open()) return udp::socket(io);
    std::error_code ec;
    const udp::endpoint local = s.local_endpoint(ec);
    const udp protocol = local.address().is_v6() ? udp::v6() : udp::v4();
    const int fd = s.release(ec);
    if (ec) return udp::socket(io);
    return udp::socket(io, protocol, fd);
}

}  // namespace

Core::Core(udp::socket socket, std::shared_ptr<Credentials> creds, EndpointOptions options)
    : executor_(socket.get_executor()),
      driver_(&driver_service(executor_)),
      strand_(asio::make_strand(asio::any_io_executor(driver_->context().get_executor()))),
      port_(rehome(std::move(socket), driver_->context())),
      timer_(strand_),
      scheduler_(*this),
      deadline_(strand_),
      creds_(std::move(creds)),
      options_(std::move(options)),
      stream_(scheduler_) {
    randombytes_buf(reset_secret_.data(), reset_secret_.size());
    conn_ref_.get_conn = cb_get_conn;
    conn_ref_.user_data = this;
}

Core::~Core() {
    if (conn_) ngtcp2_conn_del(conn_);
    if (tls_) gnutls_deinit(tls_);
    sodium_memzero(reset_secret_.data(), reset_secret_.size());
}

void Core::start() {
    driver_->add(shared_from_this());
    enter([](Core& c) { c.receive(); });
}

void Core::run(Work w) {
    if (w == Work::Expiry) {
        on_expiry();
    } else {
        flush();
    }
}

void Core::post(Work w) {
    asio::post(strand_, [self = shared_from_this(), w] { self->scheduler_.run_posted(w); });
}

void Core::receive() {
    // Only a wait for the socket to be readable; the reads take the datagrams, with what the
    // kernel says about how they were coalesced.
    port_.wait_readable(strand_, [self = shared_from_this()](std::error_code ec) {
        self->scheduler_.entry([&] { self->on_readable(ec); });
    });
}

void Core::on_readable(std::error_code ec) {
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || !port_.is_open()) return;
    if (state_ == State::Open && conn_) {
        ngtcp2_conn_stat stat;
        ngtcp2_conn_get_conn_stat(conn_, &stat);
        order_wait_ = std::min<std::uint64_t>(stat.smoothed_rtt / kOrderWaitFraction, kMaxOrderWait);
    }
    // Take what is queued, then answer all of it at once.
    port_.read_queued([this](const udp::endpoint& from, ByteView d) { handle_datagram(from, d); });
    stream_.batch_done();
    scheduler_.want(Work::Flush);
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
    read_in_order(from, d);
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
    enter([op = std::move(op), connect_to, limit](Core& c) mutable {
        if (c.endpoint_closed_ || !c.port_.is_open()) {
            op->finish(fail(CoreError::p2p("endpoint fechado")));
            return;
        }
        if (c.channel_op_ || c.channel_delivered_ || (connect_to && c.conn_)) {
            op->finish(fail(CoreError::p2p("o endpoint já tem uma conexão")));
            return;
        }
        if (c.state_ == State::Closed) {
            // The attempt that arrived first has already failed; there is no second one.
            op->finish(fail(c.reason_.value_or(CoreError::p2p("conexão encerrada"))));
            return;
        }
        if (connect_to && !c.create_connection(*connect_to, nullptr)) {
            op->finish(fail(c.reason_.value_or(CoreError::p2p("erro QUIC"))));
            c.reason_.reset();
            return;
        }
        c.channel_op_ = std::move(op);
        const std::uint64_t generation = ++c.deadline_generation_;
        c.deadline_.expires_after(limit);
        c.deadline_.async_wait(
            c.entered([generation, connecting = connect_to.has_value()](Core& c, std::error_code ec) {
                if (ec || generation != c.deadline_generation_ || !c.channel_op_) return;
                c.fail_channel(CoreError::p2p(connecting ? "tempo esgotado conectando ao outro lado"
                                                         : "tempo esgotado aguardando o suporte"));
                // The pending attempt goes with the wait.
                if (c.conn_ && c.state_ == State::Handshaking) c.close_now(CoreError::p2p("tempo esgotado"));
            }));
        c.maybe_deliver_channel();
        if (connect_to) c.scheduler_.want(Work::Flush);
    });
}

void Core::cancel_channel(std::shared_ptr<PendingChannel> op) {
    enter([op = std::move(op)](Core& c) {
        if (c.channel_op_ != op) return;
        c.fail_channel(CoreError::p2p("espera cancelada"));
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
    if (!channel_op_ || state_ != State::Handshaking || !handshake_done_ || !stream_.is_open()) return;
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
    enter([](Core& c) {
        c.endpoint_user_ = false;
        // A connection nobody has taken cannot be taken any more.
        if (c.state_ == State::Handshaking) {
            c.fail_channel(CoreError::p2p("endpoint fechado"));
            c.close_now(CoreError::p2p("endpoint fechado"));
        }
        c.maybe_close_socket();
    });
}

void Core::close_endpoint() {
    enter([](Core& c) {
        c.endpoint_closed_ = true;
        c.fail_channel(CoreError::p2p("endpoint fechado"));
        if (c.conn_ && c.state_ != State::Closed) c.close_now(CoreError::p2p("endpoint fechado"));
        c.close_socket();
    });
}

void Core::maybe_close_socket() {
    if (endpoint_user_ && !endpoint_closed_) return;
    if (state_ != State::Idle && state_ != State::Closed) return;
    close_socket();
}

void Core::close_socket() {
    port_.close();
    timer_.close();
    deadline_.cancel();
}

void Core::shutdown() {
    if (!strand_.running_in_this_thread() && driver_->running()) {
        // The driver's thread runs on: the last step goes there, and this thread waits for it.
        std::promise<void> done;
        asio::post(strand_, [this, &done] {
            shutdown();
            done.set_value();
        });
        done.get_future().wait();
        return;
    }
    // The one way in that waits for its entry to end, so not through enter().
    scheduler_.entry([this] {
        if (live()) {
            ngtcp2_connection_close_error ccerr;
            ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
            // Nothing waits on this side any more, and a full send buffer (a busy upload) must not
            // eat the one packet that tells the peer.
            send_close(ccerr, 200ms);
        }
        // The callers' operations go back to their context while it can still take them, and the
        // socket's waits end: nothing of that context stays on the driver's thread.
        terminate(CoreError::p2p("conexão encerrada"), not_connected(), not_connected());
        close_socket();
    });
}

}  // namespace telvano::core::quic::detail
