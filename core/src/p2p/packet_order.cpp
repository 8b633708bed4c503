/*
 * Rebuilds full packet numbers and stores the packets that came early, with the times their waits
 * end. held_ is sorted by number and points into slots_, waits_ follows arrival, and free_ names
 * the slots open for reuse; a slot in held_ must not be in free_ as well.
 */
#include "packet_order.hpp"

namespace telvano::core::quic::detail {

std::uint64_t PacketOrder::expand(std::uint64_t truncated, std::size_t len) const {
    const std::uint64_t expected = started_ ? largest_ + 1 : 0;
    const std::uint64_t win = std::uint64_t{1} << (len * 8);
    const std::uint64_t hwin = win / 2;
    // With len 1 the window is 256. If 510 is expected, truncated 3 first gives 259, over 128
    // behind, so it becomes 515; if 514 is expected, 250 gives 762, over 128 ahead, so it becomes
    // 506.
    const std::uint64_t candidate = (expected & ~(win - 1)) | truncated;
    constexpr std::uint64_t kMaxPn = (std::uint64_t{1} << 62) - 1;
    if (candidate + hwin <= expected && candidate + win <= kMaxPn) return candidate + win;
    if (candidate > expected + hwin && candidate >= win) return candidate - win;
    return candidate;
}

void PacketOrder::start(std::uint64_t pn) {
    started_ = true;
    next_ = pn + 1;
    largest_ = std::max(largest_, pn);
}

void PacketOrder::keep(std::uint64_t pn, const asio::ip::udp::endpoint& from, ByteView d, ByteView opened,
                       std::uint64_t deadline) {
    auto at = held_.end();
    while (at != held_.begin() && std::prev(at)->pn > pn) --at;
    // The same packet twice: ngtcp2 would drop the second.
    if (at != held_.begin() && std::prev(at)->pn == pn) return;
    std::uint32_t i;
    if (!free_.empty()) {
        i = free_.back();
        free_.pop_back();
    } else {
        i = static_cast<std::uint32_t>(slots_.size());
        slots_.emplace_back().data.reserve(kBufferBytes);
    }
    Slot& s = slots_[i];
    s.from = from;
    s.packet = d.size();
    s.data.assign(d.begin(), d.end());
    // When this is skipped, feed gets an empty opened view with the packet.
    if (opened.size() <= kMaxOpened) s.data.insert(s.data.end(), opened.begin(), opened.end());
    held_.insert(at, Held{pn, i});
    idle_since_ = kNever;
    waits_.push_back(Wait{deadline, pn});
    deadline_ = std::min(deadline_, deadline);
}

// Fed packets leave waits_ from the front alone: with 7 then 5 in it and next_ at 6, 5 stays
// behind 7 until 7 is fed.
void PacketOrder::update_deadline() {
    while (!waits_.empty() && waits_.front().pn < next_) waits_.pop_front();
    deadline_ = waits_.empty() ? kNever : waits_.front().deadline;
    if (held_.empty() && idle_since_ == kNever) idle_since_ = now_;
}

void PacketOrder::give_back_spares() {
    idle_since_ = kNever;
    if (slots_.size() <= kSpareKept) return;
    // None waits, so every slot is free.
    slots_.resize(kSpareKept);
    slots_.shrink_to_fit();
    // free_ may name slots past the cut, so it is built again from those left.
    free_.clear();
    for (std::uint32_t i = 0; i < kSpareKept; ++i) free_.push_back(i);
    free_.shrink_to_fit();
    held_.shrink_to_fit();
    waits_.shrink_to_fit();
}

std::size_t PacketOrder::buffer_bytes() const {
    std::size_t n = 0;
    for (const Slot& s : slots_) n += s.data.capacity();
    return n;
}

void PacketOrder::clear() {
    held_.clear();
    held_.shrink_to_fit();
    waits_.clear();
    waits_.shrink_to_fit();
    slots_.clear();
    slots_.shrink_to_fit();
    free_.clear();
    free_.shrink_to_fit();
    deadline_ = kNever;
    now_ = 0;
    idle_since_ = kNever;
    started_ = false;
    next_ = 0;
    largest_ = 0;
}

}  // namespace telvano::core::quic::detail
