#pragma once
// The QUIC driver: one UDP socket, at most one ngtcp2 connection on it, and the one stream of
// that connection. The same code serves the host's accepting endpoint and the technician's
// connecting one; only the way the connection starts differs.
//
// ngtcp2 does no I/O. This driver feeds it the socket's datagrams, sends what it writes, runs
// its timers, keeps sent stream bytes until the peer acknowledges them, and extends the peer's
// flow-control windows as the reader consumes. Everything it owns is touched only on its strand,
// which runs on the driver thread of the socket's execution context, one per context, that
// drives every endpoint made on it (their sockets and timers live there too); the handles keep
// the executor of the socket they were made with, and the stream's completions go on there.
// Its parts: the socket (DatagramPort), the stream (Stream), when work runs (Scheduler), the
// wake-up for ngtcp2's expiry (WakeTimer); the connection itself is the Core.

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <array>
#include <asio/bind_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/error.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "datagram_port.hpp"
#include "packet_order.hpp"
#include "quic_scheduler.hpp"
#include "quic_stream.hpp"
#include "quic_tls.hpp"
#include "telvano/core/p2p/quic_types.hpp"
#include "wake_timer.hpp"

namespace telvano::core::quic::detail {

inline constexpr std::size_t kCidLen = 18;

class DriverService;

// An accept or connect waiting for its channel.
class PendingChannel {
public:
    virtual ~PendingChannel() = default;
    virtual void finish(Result<QuicChannel> r) = 0;
};

class Core : public std::enable_shared_from_this<Core>, private Scheduler::Driver {
public:
    Core(asio::ip::udp::socket socket, std::shared_ptr<Credentials> creds, EndpointOptions options);
    ~Core();
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    // Starts reading datagrams.
    void start();

    // Called from the handles on any thread; each goes on on the strand.
    void submit_io(IoKind kind, std::shared_ptr<PendingIo> op);
    void cancel_io(IoKind kind, std::shared_ptr<PendingIo> op);
    void finish_stream();
    void submit_channel(std::shared_ptr<PendingChannel> op, std::optional<asio::ip::udp::endpoint> connect_to,
                        std::chrono::steady_clock::duration limit);
    void cancel_channel(std::shared_ptr<PendingChannel> op);
    void endpoint_released();
    void connection_released();
    void close_endpoint();
    // The last step when the execution context shuts down around an open connection (the
    // program's runtime ending mid-session, the tasks that would have closed it dropped): the
    // peer learns of the end now, not at its idle timeout; the waiting operations end and the
    // socket closes. Called on the thread that shuts the context down, which waits while the
    // driver's thread does it.
    void shutdown();

    // The executor of the socket it was made with: the handles' and their callers'.
    asio::any_io_executor executor() const { return executor_; }
    // Whether the driver has the timer it needs.
    bool ready() const { return timer_.is_open(); }
    const asio::ip::udp::endpoint& local_endpoint() const { return port_.local(); }

    // ngtcp2 and GnuTLS callbacks.
    ngtcp2_conn* conn() const { return conn_; }
    int on_recv_stream_data(std::uint32_t flags, std::int64_t stream_id, const std::uint8_t* data,
                            std::size_t len);
    int on_acked_stream_data(std::int64_t stream_id, std::uint64_t offset, std::uint64_t len);
    int on_stream_open(std::int64_t stream_id);
    // The stream closed, reset or stopped by the peer: `event` on it, then what it can serve.
    int on_stream_event(std::int64_t stream_id, void (Stream::*event)());
    int on_handshake_completed();
    void on_peer_heard() { peer_heard_ = true; }
    // The header protection ngtcp2 removes from the peer's 1-RTT packets, seen once as it reads
    // one.
    void on_hp_mask(const ngtcp2_crypto_cipher* hp, const ngtcp2_crypto_cipher_ctx* hp_ctx);
    // A packet of the read opened with `aead_ctx`; a 1-RTT one (its header `aad`) makes that the
    // key the packets kept for order are opened with first.
    void on_opened(const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aead_ctx,
                   const std::uint8_t* nonce, std::size_t noncelen, const std::uint8_t* aad,
                   std::size_t aadlen);
    void on_aead_ctx_deleted(const ngtcp2_crypto_aead_ctx* aead_ctx);
    // ngtcp2 opening the packet being fed that was opened already as it was kept: the plaintext
    // it gave then goes to `dest`, when the key, nonce, header and bytes are the same. False when
    // the packet has to be opened.
    bool reuse_opened(std::uint8_t* dest, const ngtcp2_crypto_aead* aead,
                      const ngtcp2_crypto_aead_ctx* aead_ctx, const std::uint8_t* ciphertext,
                      std::size_t ciphertextlen, const std::uint8_t* nonce, std::size_t noncelen,
                      const std::uint8_t* aad, std::size_t aadlen);
    int on_new_connection_id(ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen);
    int on_remove_connection_id(const ngtcp2_cid* cid);

private:
    enum class State {
        Idle,         // no connection yet
        Handshaking,  // a connection whose channel is not handed out yet
        Open,         // the channel is out
        Lingering,    // released: delivering the rest before closing
        Closed,
    };

    // A connection that ngtcp2 drives.
    bool live() const { return conn_ && state_ != State::Idle && state_ != State::Closed; }
    // The stream can carry nothing more.
    bool ended() const { return state_ == State::Closed || state_ == State::Lingering; }

    // Scheduler::Driver
    void run(Work w) override;
    void post(Work w) override;

    // A handler that runs `f(core, args...)` on the strand as an entry of the scheduler: the way
    // in of every caller and every deadline.
    template <class F>
    auto entered(F&& f) {
        return asio::bind_executor(strand_,
                                   [self = shared_from_this(), f = std::forward<F>(f)](auto... args) mutable {
                                       self->scheduler_.entry([&] { f(*self, args...); });
                                   });
    }
    template <class F>
    void enter(F&& f) {
        asio::dispatch(entered(std::forward<F>(f)));
    }

    void receive();
    void on_readable(std::error_code ec);
    void handle_datagram(const asio::ip::udp::endpoint& from, ByteView d);
    bool owns_packet(ByteView d) const;
    bool create_connection(const asio::ip::udp::endpoint& remote, const ngtcp2_pkt_hd* client_initial);
    void discard_connection();
    // Whether a packet of the datagram opened. `opened` is what opens() gave for it, if anything.
    bool read_packet(const asio::ip::udp::endpoint& from, ByteView d, ByteView opened = {});
    // A 1-RTT packet read in packet-number order, once its header protection is known.
    void read_in_order(const asio::ip::udp::endpoint& from, ByteView d);
    // A 1-RTT packet's header without its protection.
    struct ShortHeader {
        std::uint64_t pn;
        std::uint8_t first;  // the first byte
        std::size_t pn_len;
    };
    std::optional<ShortHeader> short_header(ByteView d);
    // Opens the packet with the key last seen, leaving it as it is: its plaintext after an
    // Opened, or empty when it does not open. Valid until the next call.
    ByteView opens(ByteView d, const ShortHeader& h);
    // The kept packets whose wait ended by `now` go on to ngtcp2.
    void release_held(std::uint64_t now);
    void on_read_error(int rv);
    void after_events();

    void flush();
    // Whether it stopped at the send quantum with more to send.
    bool write_packets();
    ngtcp2_ssize write_packet(std::uint8_t* dest, std::size_t max, ngtcp2_path_storage& ps,
                              const StreamOffer& offer, ngtcp2_tstamp ts, bool& stream_bytes);
    // Sends the write's runs; false when the socket is full (it flushes again once writable).
    bool send_runs();
    void arm_timer();
    void on_expiry();

    // The stream's waiting read and write served; a flush when that gave something to send.
    void serve_stream();
    void apply_credit();
    void maybe_deliver_channel();
    void fail_channel(CoreError e);

    void begin_linger();
    void check_linger();
    void close_now(CoreError reason);
    // Sends the connection's CONNECTION_CLOSE; when the socket is full, waits at most
    // `room_wait` for room.
    void send_close(const ngtcp2_connection_close_error& ccerr,
                    std::chrono::milliseconds room_wait = std::chrono::milliseconds(0));
    void fail_connection(int liberr, CoreError reason);
    void terminate(CoreError reason, std::error_code read_end, std::error_code write_end);
    void maybe_close_socket();
    void close_socket();

    asio::any_io_executor executor_;
    DriverService* driver_;  // the thread that runs the strand, a service of the socket's context
    asio::strand<asio::any_io_executor> strand_;
    DatagramPort port_;
    WakeTimer timer_;
    Scheduler scheduler_;
    // The wait for the channel, then the lingering's limit; a generation tells a stale wake.
    asio::steady_timer deadline_;
    std::uint64_t deadline_generation_ = 0;
    std::shared_ptr<Credentials> creds_;
    EndpointOptions options_;
    bool endpoint_user_ = true;  // an Endpoint handle exists
    bool endpoint_closed_ = false;

    // The connection.
    State state_ = State::Idle;
    bool server_side_ = false;
    bool channel_delivered_ = false;
    ngtcp2_conn* conn_ = nullptr;
    gnutls_session_t tls_ = nullptr;
    ngtcp2_crypto_conn_ref conn_ref_{};
    asio::ip::udp::endpoint remote_;
    std::vector<ngtcp2_cid> cids_;  // destination IDs that are ours
    std::array<std::uint8_t, 32> reset_secret_{};
    bool handshake_done_ = false;
    bool peer_heard_ = false;  // a packet from the peer opened
    Bytes peer_cert_;
    std::optional<CoreError> reason_;  // why it closed
    std::optional<ngtcp2_connection_close_error> callback_close_;
    std::optional<CoreError> callback_reason_;
    std::shared_ptr<PendingChannel> channel_op_;
    // The order of the peer's 1-RTT packets, and the key that reveals their numbers.
    PacketOrder order_;
    std::uint64_t order_wait_ = 0;  // how long a packet ahead of others waits, in ns
    bool seeking_hp_ = false;       // ngtcp2 is reading a 1-RTT packet whose key is not yet known
    const ngtcp2_crypto_cipher* rx_hp_ = nullptr;
    const ngtcp2_crypto_cipher_ctx* rx_hp_ctx_ = nullptr;
    // The peer's 1-RTT key of the last packet that opened, and its key phase.
    bool opened_ = false;  // a packet of the datagram being read opened
    ngtcp2_crypto_aead rx_aead_{};
    const ngtcp2_crypto_aead_ctx* rx_aead_ctx_ = nullptr;
    std::array<std::uint8_t, 32> rx_iv_{};
    std::size_t rx_iv_len_ = 0;
    std::uint8_t rx_key_phase_ = 0;
    // Counts the keys ngtcp2 let go of: what a kept packet opened with must still be the key it
    // names, not a later one at the same address.
    std::uint64_t rx_key_generation_ = 0;
    // How a kept packet opened, before its plaintext.
    struct Opened {
        const ngtcp2_crypto_aead_ctx* aead_ctx;
        std::uint64_t generation;
        std::size_t nonce_len;
        std::size_t aad_len;
        std::array<std::uint8_t, 32> nonce;
        std::array<std::uint8_t, 1 + kCidLen + 4> aad;
    };
    static_assert(sizeof(Opened) + PacketOrder::kMaxPacket <= PacketOrder::kMaxOpened);
    std::array<std::uint8_t, sizeof(Opened) + PacketOrder::kMaxPacket> opened_scratch_{};
    // The kept packet being fed, and what opening it gave.
    ByteView feeding_;
    ByteView feeding_opened_;

    Stream stream_;
};

// The crypto helper's way from a TLS session back to its connection.
ngtcp2_conn* cb_get_conn(ngtcp2_crypto_conn_ref* ref);

struct ConnToken {
    std::shared_ptr<Core> core;
    asio::ip::udp::endpoint remote;
    Bytes peer_certificate;
    ~ConnToken() {
        if (core) core->connection_released();
    }
};

struct EndpointToken {
    std::shared_ptr<Core> core;
    ~EndpointToken() {
        if (core) core->endpoint_released();
    }
};

}  // namespace telvano::core::quic::detail
