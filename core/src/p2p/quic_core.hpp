#pragma once
// The QUIC driver: one UDP socket, at most one ngtcp2 connection on it, and the one stream of
// that connection. The same code serves the host's accepting endpoint and the technician's
// connecting one; only the way the connection starts differs.
//
// ngtcp2 does no I/O. This driver feeds it the socket's datagrams, sends what it writes, runs
// its timers, keeps sent stream bytes until the peer acknowledges them, and extends the peer's
// flow-control windows as the reader consumes. Everything it owns is touched only on its strand.

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <array>
#include <asio/error.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "quic_tls.hpp"
#include "telvano/core/p2p/quic.hpp"
#include "udp_io.hpp"
#include "wake_timer.hpp"

namespace telvano::core::quic::detail {

inline constexpr std::size_t kCidLen = 18;

inline std::error_code not_connected() {
    return make_error_code(asio::error::not_connected);
}

// Stream bytes from the user's writes until the peer has acknowledged them: copies in blocks,
// and whole frame buffers taken over as they are. Neither ever moves nor grows once ngtcp2 was
// handed bytes of it, so what it holds stays valid for its retransmissions.
class SendBuffer {
public:
    static constexpr std::size_t kBlock = 64 * 1024;

    // Copies up to `n` bytes; returns how many.
    std::size_t append(const std::uint8_t* p, std::size_t n, std::size_t limit);
    // Takes `b` after the bytes already written, without a copy.
    void adopt(Bytes b);
    // The bytes not yet handed to ngtcp2, as at most `max` vectors; their total in `total`.
    std::size_t unsent(ngtcp2_vec* out, std::size_t max, std::size_t& total);
    void mark_sent(std::size_t n) { sent_ += n; }
    void acked(std::uint64_t offset, std::uint64_t len);

    std::uint64_t buffered() const { return end_ - acked_; }
    bool all_acked() const { return acked_ == end_; }
    // The memory its blocks and kept buffers take (their capacity), beside one spare block.
    std::size_t held() const { return held_; }

private:
    struct Segment {
        Bytes data;
        bool open;  // a copy block that appends may still fill (it has kBlock reserved)
    };
    std::deque<Segment> segments_;
    std::uint64_t base_ = 0;       // stream offset of the first byte of segments_.front()
    std::size_t cursor_ = 0;       // the segment where the unsent bytes start, or before it
    std::uint64_t cursor_at_ = 0;  // stream offset of that segment's first byte
    std::uint64_t acked_ = 0;      // everything below is acknowledged
    std::uint64_t sent_ = 0;       // everything below was handed to ngtcp2
    std::uint64_t end_ = 0;        // everything below was written
    std::size_t held_ = 0;
    Bytes spare_;
};

// Stream bytes that arrived before anyone asked for them.
class RecvBuffer {
public:
    void append(const std::uint8_t* p, std::size_t n);
    // Copies into the read's buffers after the `skip` bytes already there; returns how many.
    std::size_t read(const IoChunks& into, std::size_t skip);
    bool empty() const { return size_ == 0; }

private:
    std::deque<Bytes> chunks_;
    std::size_t front_pos_ = 0;
    std::size_t size_ = 0;
};

// An accept or connect waiting for its channel.
class PendingChannel {
public:
    virtual ~PendingChannel() = default;
    virtual void finish(Result<QuicChannel> r) = 0;
};

class Core : public std::enable_shared_from_this<Core> {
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

    asio::any_io_executor executor() const { return executor_; }
    // Whether the driver has the timer it needs.
    bool ready() const { return timer_.is_open(); }
    const asio::ip::udp::endpoint& local_endpoint() const { return local_; }

    // ngtcp2 and GnuTLS callbacks.
    ngtcp2_conn* conn() const { return conn_; }
    int on_recv_stream_data(std::uint32_t flags, std::int64_t stream_id, const std::uint8_t* data,
                            std::size_t len);
    int on_acked_stream_data(std::int64_t stream_id, std::uint64_t offset, std::uint64_t len);
    int on_stream_open(std::int64_t stream_id);
    int on_stream_close(std::int64_t stream_id);
    int on_stream_reset(std::int64_t stream_id);
    int on_stream_stop_sending(std::int64_t stream_id);
    int on_handshake_completed();
    void on_peer_heard() { peer_heard_ = true; }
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

    void receive();
    void on_readable(std::error_code ec);
    void handle_datagram(const asio::ip::udp::endpoint& from, ByteView d);
    bool owns_packet(ByteView d) const;
    bool create_connection(const asio::ip::udp::endpoint& remote, const ngtcp2_pkt_hd* client_initial);
    void discard_connection();
    void read_packet(const asio::ip::udp::endpoint& from, ByteView d);
    void on_read_error(int rv);
    void after_events();

    void flush();
    // A flush at the end of the current entry, or a posted one outside entries.
    void schedule_flush();
    void post_flush();
    void post_expiry();
    // Whether it stopped at the send quantum with more to send.
    bool write_packets();
    // Sends runs of packets in one call, or keeps what the socket cannot take yet.
    bool transmit(std::span<const OutgoingRun> runs);
    void keep_blocked(std::span<const OutgoingRun> runs, std::size_t skip);
    bool retry_blocked();
    void wait_writable();
    void arm_timer();
    void wait_timer();
    void on_expiry();

    void serve_read();
    void complete_read();
    // Hands a stream operation its result: inside an entry, after the entry's work is done.
    void complete_io(std::shared_ptr<PendingIo> op, std::error_code ec, std::size_t n);
    // Runs one piece of the driver's work, then what it left for the end of the entry: the
    // readers and writers it completed go on (on this thread, when they run on the driver's
    // context), then one flush and the timers that are due, all without a hop through the
    // strand's queue.
    template <class F>
    void in_entry(F&& f) {
        ++entry_depth_;
        f();
        --entry_depth_;
        settle();
    }
    void settle();
    bool deferring() const { return entry_depth_ > 0 || settling_; }
    void serve_write();
    void apply_credit();
    void maybe_deliver_channel();
    void fail_channel(CoreError e);
    void on_deadline(std::uint64_t generation);

    void begin_linger();
    void check_linger();
    void close_now(CoreError reason);
    // Sends the connection's CONNECTION_CLOSE; when the socket is full, waits at most
    // `room_wait` for room.
    void send_close(const ngtcp2_connection_close_error& ccerr,
                    std::chrono::milliseconds room_wait = std::chrono::milliseconds(0));
    // Closes a connection that is still open when the driver goes.
    void close_abandoned();
    void fail_connection(int liberr, CoreError reason);
    void terminate(CoreError reason, std::error_code read_end, std::error_code write_end);
    void maybe_close_socket();

    asio::any_io_executor executor_;
    const asio::execution_context* context_ = nullptr;
    asio::strand<asio::any_io_executor> strand_;
    asio::ip::udp::socket socket_;
    asio::ip::udp::endpoint local_;
    WakeTimer timer_;
    asio::steady_timer deadline_;
    std::shared_ptr<Credentials> creds_;
    EndpointOptions options_;

    // Datagram I/O.
    static constexpr std::size_t kRunsPerRead = 8;
    std::vector<std::uint8_t> rxbuf_;  // kRunsPerRead slots
    std::array<ReceivedRun, kRunsPerRead> runs_;
    UdpReceiver receiver_;
    bool receiving_ = false;
    // The packets of one write, gathered in runs that leave in one call.
    static constexpr std::size_t kMaxRunsPerSend = 16;
    std::vector<std::uint8_t> txbuf_;
    UdpSender sender_;
    // Runs of packets the socket could not take yet, in order.
    struct BlockedRun {
        std::size_t len;
        std::size_t seg;
        asio::ip::udp::endpoint to;
    };
    Bytes blocked_;
    std::vector<BlockedRun> blocked_parts_;
    bool send_blocked_ = false;
    bool write_wait_ = false;
    bool flush_posted_ = false;
    bool expiry_posted_ = false;
    // Work left for the end of the current entry.
    bool flush_wanted_ = false;
    bool expiry_due_ = false;
    ngtcp2_tstamp timer_at_ = UINT64_MAX;
    bool timer_waiting_ = false;
    std::uint64_t deadline_generation_ = 0;

    // The connection.
    State state_ = State::Idle;
    bool server_side_ = false;
    bool endpoint_user_ = true;  // an Endpoint handle exists
    bool endpoint_closed_ = false;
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

    // The stream.
    std::int64_t stream_id_ = -1;
    RecvBuffer rx_;
    bool rx_fin_ = false;
    std::uint64_t credit_ = 0;  // consumed bytes not yet given back as window
    SendBuffer tx_;
    bool fin_requested_ = false;
    bool fin_sent_ = false;
    std::error_code read_end_;
    std::error_code write_end_;
    std::shared_ptr<PendingIo> read_op_;
    std::size_t read_filled_ = 0;  // bytes already in read_op_'s buffers
    std::size_t read_want_ = 0;    // the size of read_op_'s buffers
    std::shared_ptr<PendingIo> write_op_;
    // Stream operations completed during the current entry, in order.
    struct Completed {
        std::shared_ptr<PendingIo> op;
        std::error_code ec;
        std::size_t n;
    };
    std::deque<Completed> completed_;
    int entry_depth_ = 0;
    bool settling_ = false;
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
