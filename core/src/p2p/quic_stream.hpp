#pragma once
// The connection's one stream: the bytes on their way each direction, the read and the write
// that wait on it, and how far each direction has ended. It speaks to ngtcp2 only through the
// connection, which hands it what arrives and takes what it has to send.

#include <ngtcp2/ngtcp2.h>

#include <array>
#include <asio/error.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <system_error>

#include "quic_scheduler.hpp"
#include "telvano/core/p2p/quic_types.hpp"

namespace telvano::core::quic::detail {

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
    bool all_sent() const { return sent_ == end_; }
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

inline std::error_code not_connected() {
    return make_error_code(asio::error::not_connected);
}

// The bytes of one ngtcp2 write: vectors of the unsent bytes, and whether the end goes along.
struct StreamOffer {
    static constexpr std::size_t kMaxVecs = 16;
    std::array<ngtcp2_vec, kMaxVecs> vec{};
    std::size_t count = 0;
    std::size_t total = 0;
    bool fin = false;
    bool empty() const { return count == 0 && !fin; }
};

class Stream {
public:
    // Every operation completes through `scheduler`.
    explicit Stream(Scheduler& scheduler) : scheduler_(scheduler) {}

    std::int64_t id() const { return id_; }
    bool is_open() const { return id_ >= 0; }
    void open(std::int64_t id) { id_ = id; }

    // The caller's requests. Each returns whether the connection has something new to send.
    bool submit(IoKind kind, std::shared_ptr<PendingIo> op, bool ended);
    void cancel(IoKind kind, const std::shared_ptr<PendingIo>& op);
    bool finish(bool ended);

    // Bytes from ngtcp2: straight into a waiting read, the rest kept; dropped once nobody reads
    // (`discard`). Completes the read once its buffers are full; the reads of one batch of
    // datagrams end with `batch_done`.
    void on_data(const std::uint8_t* data, std::size_t len, bool fin, bool discard);
    void batch_done() { complete_read(); }
    void on_acked(std::uint64_t offset, std::uint64_t len) { tx_.acked(offset, len); }
    // The peer reset it, asked it to stop, or it closed: the directions end so.
    void on_reset();
    void on_stop_sending();
    void on_close();

    // Hands the waiting read and write what they can have; `ended` means the connection can
    // carry nothing more. Each returns whether something new is to be sent (window, bytes).
    bool serve_read(bool ended);
    bool serve_write(bool ended);
    // Ends both directions that are still open, as `read_end` and `write_end`.
    void end(std::error_code read_end, std::error_code write_end);

    // Consumed bytes not yet given back to the peer as window.
    std::uint64_t take_credit();
    // What to offer the next ngtcp2 write, and how much of it went.
    StreamOffer offer();
    void sent(const StreamOffer& o, std::size_t n);
    // Everything written and the end are acknowledged, or the stream can carry nothing more.
    bool delivered() const;
    bool fin_requested() const { return fin_requested_; }

private:
    void complete_read();
    void complete(std::shared_ptr<PendingIo> op, std::error_code ec, std::size_t n) {
        scheduler_.complete(std::move(op), ec, n);
    }

    Scheduler& scheduler_;
    std::int64_t id_ = -1;
    RecvBuffer rx_;
    bool rx_fin_ = false;
    std::uint64_t credit_ = 0;
    SendBuffer tx_;
    bool fin_requested_ = false;
    bool fin_sent_ = false;
    std::error_code read_end_;
    std::error_code write_end_;
    std::shared_ptr<PendingIo> read_op_;
    std::size_t read_filled_ = 0;  // bytes already in read_op_'s buffers
    std::size_t read_want_ = 0;    // the size of read_op_'s buffers
    std::shared_ptr<PendingIo> write_op_;
};

}  // namespace telvano::core::quic::detail
