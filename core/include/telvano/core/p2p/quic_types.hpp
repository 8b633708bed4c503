#pragma once
// The direct transport's public types: its options, the connection and stream handles, the
// endpoint, and the stream operations the handles hand to the driver. The driver (p2p/quic_core)
// builds on these; the functions that make and use them are in quic.hpp, above the driver.

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "telvano/core/error.hpp"
#include "telvano/core/runtime/async_op.hpp"
#include "telvano/core/wire/codec.hpp"
#include "telvano/core/wire/framing.hpp"

namespace telvano::core::quic {

// The application protocol, offered and required by both sides.
inline constexpr std::string_view kAlpn = "telvano/1";
// The one DNS name of every endpoint's certificate.
inline constexpr std::string_view kCertificateName = "telvano.p2p";
// Requested for both the receive and the send buffer of the UDP socket.
inline constexpr int kSocketBufferSize = 2 * 1024 * 1024;
// The wait for the technician's connection and stream.
inline constexpr std::chrono::seconds kAcceptLimit{8};

struct TransportConfig {
    // A keep-alive packet after this much quiet; zero sends none.
    std::chrono::milliseconds keep_alive{5000};
    // A connection that hears nothing for this long is gone.
    std::chrono::milliseconds idle_timeout{30000};
};

// A new copy of the transport settings.
inline TransportConfig transport_config() {
    return TransportConfig{};
}

struct EndpointOptions {
    TransportConfig transport = transport_config();
    // The application protocol offered and required; empty offers none.
    std::string alpn = std::string(kAlpn);
    // The round-trip time assumed before the first sample, which sets how soon a lost first
    // packet is sent again; none keeps the QUIC default (333 ms).
    std::optional<std::chrono::nanoseconds> initial_rtt;
};

namespace detail {

class Core;
struct ConnToken;
struct EndpointToken;

// The caller's buffers of one stream read or write, at most kMax of them.
struct IoChunks {
    static constexpr std::size_t kMax = 8;
    std::array<std::pair<std::uint8_t*, std::size_t>, kMax> parts{};
    std::size_t count = 0;

    template <class Buffers>
    static IoChunks of(const Buffers& buffers) {
        IoChunks c;
        for (auto it = asio::buffer_sequence_begin(buffers);
             it != asio::buffer_sequence_end(buffers) && c.count < kMax; ++it) {
            auto b = *it;
            if (b.size() == 0) continue;
            // Writes only ever read through these pointers.
            c.parts[c.count++] = {
                static_cast<std::uint8_t*>(const_cast<void*>(static_cast<const void*>(b.data()))), b.size()};
        }
        return c;
    }
    std::size_t total() const {
        std::size_t n = 0;
        for (std::size_t i = 0; i < count; ++i) n += parts[i].second;
        return n;
    }
};

// A stream read or write parked in the connection until it can make progress.
class PendingIo {
public:
    virtual ~PendingIo() = default;
    virtual const IoChunks& chunks() const = 0;
    // A whole frame whose buffer the connection may keep instead of copying it; its chunks are
    // the header and that buffer. Null for an ordinary read or write.
    virtual Bytes* frame() { return nullptr; }
    // Completes the operation on its caller's executor; called once, on the connection's strand,
    // which runs on a thread of its own: the completion is posted.
    virtual void finish(std::error_code ec, std::size_t n) = 0;
};

enum class IoKind { Read, Write };

void submit_io(const std::shared_ptr<Core>& core, IoKind kind, std::shared_ptr<PendingIo> op);
void cancel_io(const std::weak_ptr<Core>& core, IoKind kind, std::shared_ptr<PendingIo> op);
void finish_stream(const std::shared_ptr<Core>& core);
asio::any_io_executor core_executor(const Core& core);

template <class Handler>
class StreamOp final : public telvano::core::detail::AsyncOp<StreamOp<Handler>, Handler>, public PendingIo {
public:
    StreamOp(std::weak_ptr<Core> core, IoKind kind, IoChunks chunks, Handler&& h)
        : telvano::core::detail::AsyncOp<StreamOp, Handler>(std::move(h)),
          core_(std::move(core)),
          kind_(kind),
          chunks_(chunks) {}
    // The write of one whole frame, its payload handed over.
    StreamOp(std::weak_ptr<Core> core, Bytes payload, Handler&& h)
        : telvano::core::detail::AsyncOp<StreamOp, Handler>(std::move(h)),
          core_(std::move(core)),
          kind_(IoKind::Write),
          frame_(std::move(payload)),
          header_(wire::detail::frame_header(static_cast<std::uint32_t>(frame_->size()))) {
        chunks_.parts[chunks_.count++] = {header_.data(), header_.size()};
        if (!frame_->empty()) chunks_.parts[chunks_.count++] = {frame_->data(), frame_->size()};
    }

    void start() {
        if (!this->template arm<true>()) return;
        auto core = core_.lock();
        if (!core || chunks_.count == 0) {
            // An empty request completes at once, as on a socket; a dead core is not connected.
            const std::error_code ec = core ? std::error_code() : make_error_code(asio::error::not_connected);
            this->post_step([ec](StreamOp& op) { op.complete(ec, std::size_t{0}); });
            return;
        }
        submit_io(core, kind_, this->shared_from_this());
    }
    void on_cancel() { cancel_io(core_, kind_, this->shared_from_this()); }

    const IoChunks& chunks() const override { return chunks_; }
    Bytes* frame() override { return frame_ ? &*frame_ : nullptr; }
    void finish(std::error_code ec, std::size_t n) override {
        this->post_step([ec, n](StreamOp& op) { op.complete(ec, n); });
    }

private:
    std::weak_ptr<Core> core_;
    IoKind kind_;
    IoChunks chunks_;
    std::optional<Bytes> frame_;
    std::array<std::uint8_t, 4> header_{};
};

template <class Token, class Buffers>
auto async_stream_io(const std::shared_ptr<ConnToken>& token, const std::shared_ptr<Core>& core, IoKind kind,
                     const Buffers& buffers, Token&& tok) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [](auto handler, std::weak_ptr<Core> c, IoKind k, IoChunks chunks) {
            using Op = StreamOp<std::decay_t<decltype(handler)>>;
            std::make_shared<Op>(std::move(c), k, chunks, std::move(handler))->start();
        },
        tok, std::weak_ptr<Core>(token ? core : nullptr), kind, IoChunks::of(buffers));
}

// Writes one whole frame: all of it is taken, or none.
template <class Token>
auto async_frame_write(const std::shared_ptr<ConnToken>& token, const std::shared_ptr<Core>& core,
                       Bytes payload, Token&& tok) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [](auto handler, std::weak_ptr<Core> c, Bytes p) {
            using Op = StreamOp<std::decay_t<decltype(handler)>>;
            std::make_shared<Op>(std::move(c), std::move(p), std::move(handler))->start();
        },
        tok, std::weak_ptr<Core>(token ? core : nullptr), std::move(payload));
}

}  // namespace detail

// The accepted or made connection. Copies share it; the connection ends (the rest of the sent
// data delivered, then a CONNECTION_CLOSE) once this, the two stream halves and their copies are
// all released.
class Connection {
public:
    Connection() = default;

    // The peer's address when the connection was made.
    asio::ip::udp::endpoint remote_endpoint() const;
    // The certificate the peer presented (DER), for diagnostics; empty when it presented none.
    const Bytes& peer_certificate() const;

private:
    friend class detail::Core;
    explicit Connection(std::shared_ptr<detail::ConnToken> t) : token_(std::move(t)) {}
    std::shared_ptr<detail::ConnToken> token_;
};

// The sending half of the stream: an Asio-style stream for the framing (async_write_some).
class SendStream {
public:
    using executor_type = asio::any_io_executor;

    SendStream() = default;
    executor_type get_executor() const;

    // Accepts some of the bytes once there is room in the send buffer; the connection keeps them
    // until the peer has acknowledged them. Fails with connection_reset once the peer has stopped
    // the stream, with not_connected once the connection is gone or the stream finished.
    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return detail::async_stream_io(token_, core(), detail::IoKind::Write, buffers,
                                       std::forward<Token>(token));
    }

    // Ends this direction after the bytes already written; the peer then reads the end of the
    // stream.
    void finish();

private:
    friend class detail::Core;
    friend asio::awaitable<Status> send_frame(SendStream& s, Bytes payload);
    explicit SendStream(std::shared_ptr<detail::ConnToken> t) : token_(std::move(t)) {}
    const std::shared_ptr<detail::Core>& core() const;

    std::shared_ptr<detail::ConnToken> token_;
};

// The receiving half of the stream: an Asio-style stream for the framing (async_read_some).
class RecvStream {
public:
    using executor_type = asio::any_io_executor;

    RecvStream() = default;
    executor_type get_executor() const;

    // Hands out what has arrived, in order; eof once the peer finished the stream or closed the
    // connection cleanly, connection_reset when the peer reset the stream, not_connected when
    // the connection is gone otherwise. Reading extends the peer's flow-control windows.
    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return detail::async_stream_io(token_, core(), detail::IoKind::Read, buffers,
                                       std::forward<Token>(token));
    }

private:
    friend class detail::Core;
    friend asio::awaitable<Result<Bytes>> recv_frame(RecvStream& s);
    explicit RecvStream(std::shared_ptr<detail::ConnToken> t) : token_(std::move(t)) {}
    const std::shared_ptr<detail::Core>& core() const;

    std::shared_ptr<detail::ConnToken> token_;
    wire::detail::FrameProgress progress_;
};

// The accepted connection with the two halves of its one stream.
struct QuicChannel {
    Connection connection;
    SendStream send_stream;
    RecvStream recv_stream;
};

// A QUIC endpoint on one UDP socket, serving at most one connection: the first that arrives
// (accept) or the one it makes (connect). Copies share it. Releasing every copy closes the
// socket once its connection, if any, has ended too.
class Endpoint {
public:
    Endpoint() = default;

    asio::ip::udp::endpoint local_endpoint() const;
    asio::any_io_executor get_executor() const;
    // Closes the endpoint now: a waiting accept fails with "endpoint fechado", a connection on
    // it ends at once and the socket closes.
    void close();

private:
    friend Result<Endpoint> make_endpoint(asio::ip::udp::socket socket, EndpointOptions options);
    friend std::weak_ptr<detail::Core> endpoint_core(const Endpoint& endpoint);
    explicit Endpoint(std::shared_ptr<detail::EndpointToken> t) : token_(std::move(t)) {}

    std::shared_ptr<detail::EndpointToken> token_;
};

}  // namespace telvano::core::quic
