#pragma once
// Packets of the connection's 1-RTT space put back in packet-number order before ngtcp2 reads
// them. ngtcp2 acknowledges a packet that arrives ahead of others at once, and its sender counts
// the packets it passed as lost from three behind on: on a path that reorders, most of what it
// retransmits then was never lost. A packet that arrives ahead waits here, a fraction of the
// round trip at most, for those before it; a packet still missing when the wait is over is taken
// for lost, and what waited goes on without it.

#include <algorithm>
#include <asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "telvano/core/wire/codec.hpp"

namespace telvano::core::quic::detail {

class PacketOrder {
public:
    static constexpr std::uint64_t kNever = UINT64_MAX;
    // Packets kept at most; beyond, the oldest in order goes on.
    static constexpr std::size_t kMaxHeld = 1024;
    // The largest packet kept: the datagram size the connection allows its peer.
    static constexpr std::size_t kMaxPacket = 1500;
    // What opening a kept packet gave, kept beside it so that it need not be opened again: its
    // plaintext and what tells the key and nonce it opened with. Beyond this, only the packet is
    // kept.
    static constexpr std::size_t kMaxOpened = kMaxPacket + 96;
    // A kept packet's buffer never grows beyond both.
    static constexpr std::size_t kBufferBytes = kMaxPacket + kMaxOpened;
    // Buffers kept for the next gap once none has waited for a whole wait; the rest of the memory
    // goes back. A lossy path empties the hold between gaps a few milliseconds apart: giving the
    // buffers back at each of them cost an allocation per packet kept.
    static constexpr std::size_t kSpareKept = 32;

    // The full packet number of one whose last `len` bytes (1 to 4) are `truncated`, the one
    // nearest to the largest of those that opened (RFC 9000, A.3).
    std::uint64_t expand(std::uint64_t truncated, std::size_t len) const;

    // The first packet that opened: the order starts behind it.
    void start(std::uint64_t pn);

    // A packet numbered `pn`. `feed(from, bytes, opened)` reads it and says whether it opened;
    // `opens()` opens it before it is kept and gives what that gave (empty when it does not open),
    // which goes to `feed` with the kept packet. Its number is only what its header claims until
    // then, and the header is anybody's to write: only a packet that opened moves the order, and
    // only one that opens is kept (copied) until those before it have come or `now + wait`.
    template <class Feed, class Opens>
    void take(std::uint64_t pn, const asio::ip::udp::endpoint& from, ByteView d, std::uint64_t now,
              std::uint64_t wait, Feed&& feed, Opens&& opens) {
        now_ = std::max(now_, now);
        if (idle_since_ <= now && now - idle_since_ >= wait) give_back_spares();
        if (!started_) {
            if (feed(from, d, ByteView())) start(pn);
            return;
        }
        if (pn == next_) {
            if (!feed(from, d, ByteView())) return;
            opened(pn);
            ++next_;
            drain(feed);
            return;
        }
        // Late, too large to be the peer's, or not opening here: read at once, as if there were
        // no order to keep.
        if (pn < next_ || d.size() > kMaxPacket) {
            if (feed(from, d, ByteView())) opened(pn);
            return;
        }
        const ByteView what = opens();
        if (what.empty()) {
            if (feed(from, d, ByteView())) opened(pn);
            return;
        }
        opened(pn);
        keep(pn, from, d, what, now + wait);
        if (held_.size() > kMaxHeld) release_through(held_.front().pn, feed);
    }

    // What waited past its time goes on, and everything in order behind it.
    template <class Feed>
    void release(std::uint64_t now, Feed&& feed) {
        now_ = std::max(now_, now);
        if (deadline_ > now) return;
        std::uint64_t last = 0;
        while (!waits_.empty() && waits_.front().deadline <= now) {
            last = std::max(last, waits_.front().pn);
            waits_.pop_front();
        }
        release_through(last, feed);
    }

    // When the first kept packet's wait ends; kNever when none waits.
    std::uint64_t deadline() const { return deadline_; }
    bool empty() const { return held_.empty(); }
    // The bytes its buffers take, kept packets and spares.
    std::size_t buffer_bytes() const;
    void clear();

private:
    // Kept in order by number, small so that one arriving ahead of others moves little; its
    // bytes stay in their slot.
    struct Held {
        std::uint64_t pn;
        std::uint32_t slot;
    };
    struct Slot {
        asio::ip::udp::endpoint from;
        Bytes data;  // the packet, then what opening it gave
        std::size_t packet = 0;
    };
    // A kept packet's deadline, in the order they came: the first not yet fed ends the wait.
    struct Wait {
        std::uint64_t deadline;
        std::uint64_t pn;
    };

    void opened(std::uint64_t pn) { largest_ = std::max(largest_, pn); }
    void keep(std::uint64_t pn, const asio::ip::udp::endpoint& from, ByteView d, ByteView opened,
              std::uint64_t deadline);
    // The deadline again; once none waits, since when.
    void update_deadline();
    // The spare slots down to kSpareKept; none waits (idle_since_ is set).
    void give_back_spares();

    // Feeds the kept packets up to `pn` in order, then those that follow without a gap.
    template <class Feed>
    void release_through(std::uint64_t pn, Feed& feed) {
        while (!held_.empty() && held_.front().pn <= pn) {
            next_ = held_.front().pn + 1;
            feed_front(feed);
        }
        drain(feed);
        update_deadline();
    }
    template <class Feed>
    void drain(Feed& feed) {
        bool fed = false;
        while (!held_.empty() && held_.front().pn == next_) {
            ++next_;
            feed_front(feed);
            fed = true;
        }
        if (fed) update_deadline();
    }
    // Every kept packet opened once already. Reading it may end the connection, which clears
    // the order and its slots.
    template <class Feed>
    void feed_front(Feed& feed) {
        const std::uint32_t i = held_.front().slot;
        held_.pop_front();
        Bytes data = std::move(slots_[i].data);
        const std::size_t packet = slots_[i].packet;
        const asio::ip::udp::endpoint from = slots_[i].from;
        const ByteView all(data);
        (void)feed(from, all.first(packet), all.subspan(packet));
        if (i >= slots_.size()) return;
        data.clear();
        slots_[i].data = std::move(data);
        free_.push_back(i);
    }

    bool started_ = false;
    std::uint64_t next_ = 0;     // the packet number the connection reads next
    std::uint64_t largest_ = 0;  // the largest that opened
    std::deque<Held> held_;      // in packet-number order
    // In the order they came, those fed dropped as they reach the front. Where the wait shrinks
    // (the round trip did), a later packet's end waits behind an earlier one's.
    std::deque<Wait> waits_;
    std::uint64_t deadline_ = kNever;
    std::uint64_t now_ = 0;              // the latest time taken or released at
    std::uint64_t idle_since_ = kNever;  // none has waited since
    std::vector<Slot> slots_;            // the kept packets' bytes, and buffers for the next ones
    std::vector<std::uint32_t> free_;    // slots that hold no packet
};

}  // namespace telvano::core::quic::detail
