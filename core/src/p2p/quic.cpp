/*
 * Joins the public QUIC handles and functions to detail::Core, which runs the protocol.
 * make_endpoint prepares a UDP socket and starts a Core on it; accept and connect hand that Core a
 * ChannelOp and wait for a QuicChannel; send_frame and recv_frame then carry whole frames over the
 * channel's two streams. Handles reach the Core through a shared token, and the accessors of a
 * handle without one return empty values instead of failing.
 */
#include "telvano/core/p2p/quic.hpp"

#include <asio/use_awaitable.hpp>
#include <optional>

#include "quic_core.hpp"
#include "telvano/core/log.hpp"
#include "telvano/core/log_fields.hpp"
#include "telvano/core/wire/transport.hpp"

namespace telvano::core::quic {

std::weak_ptr<detail::Core> endpoint_core(const Endpoint& endpoint);

namespace {

using asio::ip::udp;

// An integer socket option given by level and name.
template <int Level, int Name>
struct IntOption {
    // Asio hands data() and size() to setsockopt as they are, so this has to stay a plain int.
    int value = 0;
    template <class Protocol>
    int level(const Protocol&) const {
        return Level;
    }
    template <class Protocol>
    int name(const Protocol&) const {
        return Name;
    }
    template <class Protocol>
    const int* data(const Protocol&) const {
        return &value;
    }
    template <class Protocol>
    std::size_t size(const Protocol&) const {
        return sizeof(value);
    }
};

// Don't-fragment on every datagram, without the kernel's path-MTU cache: QUIC probes the path
// itself and must see its large probes dropped rather than split. A dual-stack IPv6 socket takes
// the IPv4 setting as well.
bool prepare_for_quic(udp::socket& s) {
    std::error_code ec;
    // If the local endpoint cannot be read, Asio returns a default one, which is IPv4; the error
    // therefore skips this branch and is caught by the check after it.
    if (s.local_endpoint(ec).address().is_v6()) {
        s.set_option(IntOption<IPPROTO_IPV6, IPV6_MTU_DISCOVER>{IPV6_PMTUDISC_PROBE}, ec);
        if (ec) return false;
        // The IPv6 option alone decides the result, so a socket that refuses the IPv4 one still
        // counts as prepared.
        std::error_code ignored;
        s.set_option(IntOption<IPPROTO_IP, IP_MTU_DISCOVER>{IP_PMTUDISC_PROBE}, ignored);
        return true;
    }
    if (ec) return false;
    s.set_option(IntOption<IPPROTO_IP, IP_MTU_DISCOVER>{IP_PMTUDISC_PROBE}, ec);
    return !ec;
}

void raise_buffers(udp::socket& s) {
    // Best effort: a refused size leaves the socket usable, so neither error is looked at.
    std::error_code ignored;
    s.set_option(asio::socket_base::receive_buffer_size(kSocketBufferSize), ignored);
    s.set_option(asio::socket_base::send_buffer_size(kSocketBufferSize), ignored);
    const auto log = log::get("telvano_core::p2p::quic");
    if (!log->should_log(spdlog::level::debug)) return;
    log->debug("buffers do socket UDP{}{}", log::field("recv", detail::buffer_size(s, true)),
               log::field("send", detail::buffer_size(s, false)));
}

template <class Handler>
class ChannelOp final : public telvano::core::detail::AsyncOp<ChannelOp<Handler>, Handler>,
                        public detail::PendingChannel {
public:
    // The weak reference keeps a waiting accept or connect from holding the Core alive.
    ChannelOp(std::weak_ptr<detail::Core> core, Handler&& h)
        : telvano::core::detail::AsyncOp<ChannelOp, Handler>(std::move(h)), core_(std::move(core)) {}

    // An empty "to" means waiting for a peer, a filled one means connecting to it. If the Core is
    // already gone, the operation finishes with an error at once, since nobody else would ever
    // complete it.
    void start(std::optional<udp::endpoint> to, std::chrono::steady_clock::duration limit) {
        if (!this->template arm<true>()) return;
        if (auto c = core_.lock()) {
            c->submit_channel(this->shared_from_this(), to, limit);
        } else {
            finish(fail(CoreError::p2p("endpoint fechado")));
        }
    }
    void on_cancel() {
        if (auto c = core_.lock()) c->cancel_channel(this->shared_from_this());
    }
    // The result is moved twice, into the lambda and then out to complete, which is why the lambda
    // is mutable.
    void finish(Result<QuicChannel> r) override {
        this->post_step([r = std::move(r)](ChannelOp& op) mutable { op.complete(std::move(r)); });
    }

private:
    std::weak_ptr<detail::Core> core_;
};

// Not a coroutine: g++ 12 destroys an owning lambda built inside a co_await expression twice.
asio::awaitable<Result<QuicChannel>> wait_channel(const Endpoint& endpoint, std::optional<udp::endpoint> to,
                                                  std::chrono::steady_clock::duration limit) {
    // The core is looked up here, before the awaitable first runs, and Asio keeps its own copies
    // of the arguments. The endpoint reference is therefore not used after this function returns.
    return asio::async_initiate<decltype(asio::use_awaitable), void(Result<QuicChannel>)>(
        [](auto handler, std::weak_ptr<detail::Core> core, std::optional<udp::endpoint> to,
           std::chrono::steady_clock::duration limit) {
            using Op = ChannelOp<std::decay_t<decltype(handler)>>;
            // The local shared_ptr dies with this statement; from then on the operation lives
            // through the references that start gave out.
            std::make_shared<Op>(std::move(core), std::move(handler))->start(to, limit);
        },
        asio::use_awaitable, endpoint_core(endpoint), to, limit);
}

// Owns the channel and offers it as a SessionTransport. Both calls work on references to its
// streams, so the transport must outlive any send or recv still being awaited.
class ChannelTransport final : public SessionTransport {
public:
    explicit ChannelTransport(QuicChannel ch) : ch_(std::move(ch)) {}

    asio::awaitable<Status> send(Bytes payload) override {
        co_return co_await send_frame(ch_.send_stream, std::move(payload));
    }
    asio::awaitable<Result<Bytes>> recv() override { return recv_frame(ch_.recv_stream); }

private:
    QuicChannel ch_;
};

// The core() accessors return a reference, so an empty stream handle needs a lasting null pointer
// to refer to.
const std::shared_ptr<detail::Core> kNoCore;

}  // namespace

// An endpoint without a token gives an expired reference, which ChannelOp::start turns into the
// closed-endpoint error.
std::weak_ptr<detail::Core> endpoint_core(const Endpoint& endpoint) {
    return endpoint.token_ ? std::weak_ptr<detail::Core>(endpoint.token_->core)
                           : std::weak_ptr<detail::Core>();
}

namespace detail {

// The core must not be null here, whereas cancel_io accepts one that is gone: then there is
// nothing left to cancel.
void submit_io(const std::shared_ptr<Core>& core, IoKind kind, std::shared_ptr<PendingIo> op) {
    core->submit_io(kind, std::move(op));
}

void cancel_io(const std::weak_ptr<Core>& core, IoKind kind, std::shared_ptr<PendingIo> op) {
    if (auto c = core.lock()) c->cancel_io(kind, std::move(op));
}

void finish_stream(const std::shared_ptr<Core>& core) {
    core->finish_stream();
}

asio::any_io_executor core_executor(const Core& core) {
    return core.executor();
}

}  // namespace detail

asio::ip::udp::endpoint Connection::remote_endpoint() const {
    return token_ ? token_->remote : udp::endpoint();
}

const Bytes& Connection::peer_certificate() const {
    // Static because the caller receives a reference that must remain valid after the return.
    static const Bytes none;
    return token_ ? token_->peer_certificate : none;
}

SendStream::executor_type SendStream::get_executor() const {
    return token_ ? token_->core->executor() : executor_type();
}

void SendStream::finish() {
    if (token_) detail::finish_stream(token_->core);
}

const std::shared_ptr<detail::Core>& SendStream::core() const {
    return token_ ? token_->core : kNoCore;
}

RecvStream::executor_type RecvStream::get_executor() const {
    return token_ ? token_->core->executor() : executor_type();
}

const std::shared_ptr<detail::Core>& RecvStream::core() const {
    return token_ ? token_->core : kNoCore;
}

asio::ip::udp::endpoint Endpoint::local_endpoint() const {
    return token_ ? token_->core->local_endpoint() : udp::endpoint();
}

asio::any_io_executor Endpoint::get_executor() const {
    return token_ ? token_->core->executor() : asio::any_io_executor();
}

void Endpoint::close() {
    if (token_) token_->core->close_endpoint();
}

// Takes over the socket, whatever the outcome. The socket is prepared before it moves into the
// Core, and start runs last, once a shared_ptr owns the Core, because its timer and socket
// callbacks call shared_from_this.
Result<Endpoint> make_endpoint(udp::socket socket, EndpointOptions options) {
    if (!socket.is_open()) return fail(CoreError::p2p("socket UDP fechado"));
    // A socket that cannot be prepared still serves; only its buffers stay as they are.
    if (prepare_for_quic(socket)) raise_buffers(socket);
    auto creds = detail::Credentials::generate();
    if (!creds) {
        std::error_code ignored;
        socket.close(ignored);
        return fail(std::move(creds.error()));
    }
    auto core = std::make_shared<detail::Core>(std::move(socket), std::move(*creds), std::move(options));
    if (!core->ready()) return fail(CoreError::p2p("não foi possível criar o temporizador do QUIC"));
    core->start();
    auto token = std::make_shared<detail::EndpointToken>();
    token->core = std::move(core);
    return Endpoint(std::move(token));
}

asio::awaitable<Result<QuicChannel>> accept(Endpoint& endpoint, std::chrono::steady_clock::duration limit) {
    return wait_channel(endpoint, std::nullopt, limit);
}

asio::awaitable<Result<QuicChannel>> connect(Endpoint& endpoint, const udp::endpoint& remote,
                                             std::chrono::steady_clock::duration limit) {
    return wait_channel(endpoint, remote, limit);
}

asio::awaitable<Status> send_frame(SendStream& s, Bytes payload) {
    // Checked before anything is submitted: a payload of exactly kMaxFrame bytes passes, one byte
    // more fails and leaves the stream untouched.
    if (payload.size() > wire::kMaxFrame) co_return fail(CoreError::frame_too_large(payload.size()));
    // A cancellation that arrived earlier is reported here as an aborted write, before the payload
    // is handed over.
    if (wire::detail::is_cancelled(co_await asio::this_coro::cancellation_state)) {
        co_return fail(wire::detail::write_error(asio::error::operation_aborted));
    }
    // The connection keeps the payload's own buffer until the peer has acknowledged it, so the
    // frame is taken whole, never in part.
    auto [ec, n] =
        co_await detail::async_frame_write(s.token_, s.core(), std::move(payload), wire::detail::kNoThrow);
    if (ec) co_return fail(wire::detail::write_error(ec));
    // Zero bytes without an error also counts as failure, so an empty Status means that the
    // connection took the frame, not that the peer has received it.
    if (n == 0) co_return fail(wire::detail::write_zero());
    co_return Status();
}

asio::awaitable<Result<Bytes>> recv_frame(RecvStream& s) {
    // The progress record belongs to the stream and outlasts this call, so two reads at once on
    // the same stream would share it.
    co_return co_await wire::detail::read_frame_with(s, s.progress_);
}

std::unique_ptr<SessionTransport> make_transport(QuicChannel channel) {
    return std::make_unique<ChannelTransport>(std::move(channel));
}

}  // namespace telvano::core::quic
