#include "packet_order.hpp"

namespace telvano::core::quic::detail {

std::uint64_t PacketOrder::expand(std::uint64_t truncated, std::size_t len) const {
    const std::uint64_t expected = started_ ? largest_ + 1 : 0;
    const std::uint64_t win = std::uint64_t{1} << (len * 8);
    const std::uint64_t hwin = win / 2;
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
    Bytes data;
    if (!spare_.empty()) {
        data = std::move(spare_.back());
        spare_.pop_back();
    } else {
        data.reserve(kBufferBytes);
    }
    data.assign(d.begin(), d.end());
    if (opened.size() <= kMaxOpened) data.insert(data.end(), opened.begin(), opened.end());
    held_.insert(at, Held{pn, deadline, from, std::move(data), d.size()});
    deadline_ = std::min(deadline_, deadline);
}

void PacketOrder::update_deadline() {
    deadline_ = kNever;
    for (const Held& h : held_) deadline_ = std::min(deadline_, h.deadline);
    if (held_.empty() && spare_.size() > kSpareKept) {
        spare_.resize(kSpareKept);
        spare_.shrink_to_fit();
        held_.shrink_to_fit();
    }
}

std::size_t PacketOrder::buffer_bytes() const {
    std::size_t n = 0;
    for (const Held& h : held_) n += h.data.capacity();
    for (const Bytes& b : spare_) n += b.capacity();
    return n;
}

void PacketOrder::clear() {
    held_.clear();
    held_.shrink_to_fit();
    spare_.clear();
    spare_.shrink_to_fit();
    deadline_ = kNever;
    started_ = false;
    next_ = 0;
    largest_ = 0;
}

}  // namespace telvano::core::quic::detail
