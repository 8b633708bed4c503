// The connection's one stream: its buffers, the reads and writes of the channel, and what
// ngtcp2 reports of it.
#include "quic_stream.hpp"

#include <algorithm>
#include <asio/error.hpp>
#include <cstring>
#include <limits>

namespace telvano::core::quic::detail {
namespace {

// Room for the stream's unacknowledged bytes; a write waits while it is full.
constexpr std::size_t kSendBufferLimit = 8 * 1024 * 1024;
// Frame payloads from this size on are kept rather than copied.
constexpr std::size_t kAdoptFrom = 16 * 1024;

}  // namespace

// ---- Buffers.

std::size_t SendBuffer::append(const std::uint8_t* p, std::size_t n, std::size_t limit) {
    const std::size_t room = buffered() >= limit ? 0 : static_cast<std::size_t>(limit - buffered());
    n = std::min(n, room);
    std::size_t done = 0;
    while (done < n) {
        if (segments_.empty() || !segments_.back().open || segments_.back().data.size() == kBlock) {
            Bytes b = std::move(spare_);
            spare_ = Bytes();
            b.clear();
            b.reserve(kBlock);
            held_ += b.capacity();
            segments_.push_back({std::move(b), true});
        }
        Bytes& last = segments_.back().data;
        const std::size_t k = std::min(n - done, kBlock - last.size());
        last.insert(last.end(), p + done, p + done + k);
        done += k;
    }
    end_ += done;
    return done;
}

void SendBuffer::adopt(Bytes b) {
    if (b.empty()) return;
    // What follows goes after b, and the block before it can go once acknowledged.
    if (!segments_.empty()) segments_.back().open = false;
    end_ += b.size();
    held_ += b.capacity();
    segments_.push_back({std::move(b), false});
}

std::size_t SendBuffer::unsent(ngtcp2_vec* out, std::size_t max, std::size_t& total) {
    // The cursor follows the sent bytes, so each call starts where they end.
    while (cursor_ + 1 < segments_.size() && sent_ >= cursor_at_ + segments_[cursor_].data.size()) {
        cursor_at_ += segments_[cursor_].data.size();
        ++cursor_;
    }
    total = 0;
    std::size_t count = 0;
    std::uint64_t at = cursor_at_;
    for (std::size_t i = cursor_; i < segments_.size() && count < max; ++i) {
        const Bytes& b = segments_[i].data;
        if (sent_ < at + b.size()) {
            const auto pos = static_cast<std::size_t>(sent_ > at ? sent_ - at : 0);
            out[count].base = const_cast<std::uint8_t*>(b.data() + pos);
            out[count].len = b.size() - pos;
            total += out[count].len;
            ++count;
        }
        at += b.size();
    }
    return count;
}

void SendBuffer::acked(std::uint64_t offset, std::uint64_t len) {
    acked_ = std::max(acked_, offset + len);
    // A block still open for appends stays, however much of it is acknowledged.
    while (!segments_.empty() && acked_ >= base_ + segments_.front().data.size() &&
           !(segments_.front().open && segments_.front().data.size() < kBlock)) {
        Segment& front = segments_.front();
        base_ += front.data.size();
        held_ -= front.data.capacity();
        if (front.data.capacity() == kBlock && spare_.capacity() == 0) spare_ = std::move(front.data);
        segments_.pop_front();
        if (cursor_ > 0) {
            --cursor_;
        } else {
            cursor_at_ = base_;
        }
    }
}

void RecvBuffer::append(const std::uint8_t* p, std::size_t n) {
    constexpr std::size_t kChunk = 64 * 1024;
    while (n > 0) {
        if (chunks_.empty() || chunks_.back().size() == chunks_.back().capacity()) {
            Bytes b;
            b.reserve(std::max(kChunk, std::min<std::size_t>(n, 1024 * 1024)));
            chunks_.push_back(std::move(b));
        }
        Bytes& last = chunks_.back();
        const std::size_t k = std::min(n, last.capacity() - last.size());
        last.insert(last.end(), p, p + k);
        p += k;
        n -= k;
        size_ += k;
    }
}

std::size_t RecvBuffer::read(const IoChunks& into, std::size_t skip) {
    std::size_t done = 0;
    for (std::size_t i = 0; i < into.count && size_ > 0; ++i) {
        std::uint8_t* dst = into.parts[i].first;
        std::size_t want = into.parts[i].second;
        if (skip >= want) {
            skip -= want;
            continue;
        }
        dst += skip;
        want -= skip;
        skip = 0;
        while (want > 0 && size_ > 0) {
            Bytes& front = chunks_.front();
            const std::size_t k = std::min(want, front.size() - front_pos_);
            std::memcpy(dst, front.data() + front_pos_, k);
            dst += k;
            want -= k;
            done += k;
            size_ -= k;
            front_pos_ += k;
            if (front_pos_ == front.size()) {
                chunks_.pop_front();
                front_pos_ = 0;
            }
        }
    }
    return done;
}

namespace {

// Copies from the stream bytes in `data` into the read's buffers, after the `skip` bytes
// already there; returns how many bytes.
std::size_t copy_into(const IoChunks& into, std::size_t skip, const std::uint8_t* data, std::size_t len) {
    std::size_t done = 0;
    for (std::size_t i = 0; i < into.count && done < len; ++i) {
        const std::size_t size = into.parts[i].second;
        if (skip >= size) {
            skip -= size;
            continue;
        }
        const std::size_t k = std::min(len - done, size - skip);
        std::memcpy(into.parts[i].first + skip, data + done, k);
        done += k;
        skip = 0;
    }
    return done;
}

}  // namespace

// ---- Stream events.

namespace {

std::error_code reset() {
    return make_error_code(asio::error::connection_reset);
}

}  // namespace

void Stream::on_data(const std::uint8_t* data, std::size_t len, bool fin, bool discard) {
    if (discard) {
        // Nobody reads any more; the window still moves on.
        credit_ += len;
        return;
    }
    if (read_op_ && rx_.empty() && len > 0) {
        // Straight into the waiting read, which completes once its buffers are full or the
        // datagrams read together are all in (batch_done): one completion per batch, not one
        // per packet.
        const std::size_t n = copy_into(read_op_->chunks(), read_filled_, data, len);
        read_filled_ += n;
        credit_ += n;
        if (read_filled_ == read_want_) complete_read();
        data += n;
        len -= n;
    }
    if (len > 0) rx_.append(data, len);
    if (fin) {
        rx_fin_ = true;
        (void)serve_read(false);
    }
}

void Stream::on_reset() {
    if (!read_end_) read_end_ = reset();
}

void Stream::on_stop_sending() {
    if (!write_end_) write_end_ = reset();
}

void Stream::on_close() {
    end(rx_fin_ ? std::error_code() : reset(), not_connected());
}

void Stream::end(std::error_code read_end, std::error_code write_end) {
    if (!read_end_) read_end_ = read_end;
    if (!write_end_) write_end_ = write_end;
}

// ---- Stream operations.

bool Stream::submit(IoKind kind, std::shared_ptr<PendingIo> op, bool ended) {
    auto& slot = kind == IoKind::Read ? read_op_ : write_op_;
    if (slot) {
        complete(std::move(op), make_error_code(asio::error::in_progress), 0);
        return false;
    }
    slot = std::move(op);
    if (kind == IoKind::Write) return serve_write(ended);
    read_filled_ = 0;
    read_want_ = slot->chunks().total();
    return serve_read(ended);
}

void Stream::cancel(IoKind kind, const std::shared_ptr<PendingIo>& op) {
    auto& slot = kind == IoKind::Read ? read_op_ : write_op_;
    if (slot != op) return;
    // Bytes already copied into a read's buffers are its result: they are consumed.
    if (kind == IoKind::Read && read_filled_ > 0) {
        complete_read();
        return;
    }
    complete(std::move(slot), make_error_code(asio::error::operation_aborted), 0);
}

bool Stream::finish(bool ended) {
    if (fin_requested_) return false;
    fin_requested_ = true;
    if (!write_end_) write_end_ = not_connected();
    (void)serve_write(ended);
    return true;
}

void Stream::complete_read() {
    if (!read_op_ || read_filled_ == 0) return;
    const std::size_t n = read_filled_;
    read_filled_ = 0;
    complete(std::move(read_op_), {}, n);
}

bool Stream::serve_read(bool ended) {
    if (!read_op_) return false;
    if (!rx_.empty()) {
        const std::size_t n = rx_.read(read_op_->chunks(), read_filled_);
        read_filled_ += n;
        credit_ += n;
        complete_read();
        return true;  // the window goes back
    }
    // What reached the buffers comes before the stream's end or error.
    if (read_filled_ > 0) {
        complete_read();
        return false;
    }
    std::error_code ec;
    if (rx_fin_) {
        ec = make_error_code(asio::error::eof);
    } else if (read_end_) {
        ec = read_end_;
    } else if (ended) {
        ec = not_connected();
    } else {
        return false;
    }
    complete(std::move(read_op_), ec, 0);
    return false;
}

bool Stream::serve_write(bool ended) {
    if (!write_op_) return false;
    std::error_code ec;
    std::size_t n = 0;
    if (write_end_) {
        ec = write_end_;
    } else if (ended || fin_requested_) {
        ec = not_connected();
    } else if (tx_.buffered() >= kSendBufferLimit) {
        return false;  // full: waits for acknowledgements
    } else if (Bytes* frame = write_op_->frame()) {
        // A whole frame, taken once there is room: its header copied, its payload kept as it is
        // when that saves a copy worth having.
        const IoChunks& c = write_op_->chunks();
        n = c.total();
        constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();
        if (frame->size() >= kAdoptFrom) {
            tx_.append(c.parts[0].first, c.parts[0].second, kNoLimit);
            tx_.adopt(std::move(*frame));
        } else {
            for (std::size_t i = 0; i < c.count; ++i)
                tx_.append(c.parts[i].first, c.parts[i].second, kNoLimit);
        }
    } else {
        const IoChunks& c = write_op_->chunks();
        for (std::size_t i = 0; i < c.count; ++i) {
            const std::size_t k = tx_.append(c.parts[i].first, c.parts[i].second, kSendBufferLimit);
            n += k;
            if (k < c.parts[i].second) break;
        }
    }
    complete(std::move(write_op_), ec, n);
    return n > 0;
}

std::uint64_t Stream::take_credit() {
    return std::exchange(credit_, 0);
}

StreamOffer Stream::offer() {
    StreamOffer o;
    if (!is_open()) return o;
    o.count = tx_.unsent(o.vec.data(), o.vec.size(), o.total);
    // The end goes with the last bytes, once the vectors reach them.
    o.fin = fin_requested_ && !fin_sent_ && o.count < o.vec.size();
    return o;
}

void Stream::sent(const StreamOffer& o, std::size_t n) {
    tx_.mark_sent(n);
    if (o.fin && n == o.total) fin_sent_ = true;
}

bool Stream::delivered() const {
    // A stream that can carry nothing more (reset, stopped) has nothing left to deliver.
    return (fin_sent_ && tx_.all_acked()) || !is_open() || write_end_ == reset();
}

}  // namespace telvano::core::quic::detail
