// Segmentation and receive offload have no Asio interface, so this one file speaks to the
// socket itself.
#include "udp_io.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <asio/error.hpp>
#include <cerrno>
#include <cstring>

namespace telvano::core::quic::detail {
namespace {

// A full buffer rather than a refusal: send() stops on these and keeps the message for a later
// try. ENOBUFS counts too, so a shortage of kernel buffers drops no packet.
bool blocked_errno(int e) {
    return e == EAGAIN || e == EWOULDBLOCK || e == ENOBUFS;
}

// Refusals that mean this socket or route cannot segment.
bool no_segmentation_errno(int e) {
    return e == EIO || e == EINVAL || e == EOPNOTSUPP || e == ENOPROTOOPT || e == EMSGSIZE;
}

}  // namespace

unsigned buffer_size(asio::ip::udp::socket& socket, bool receive) {
    int size = 0;
    socklen_t len = sizeof(size);
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, receive ? SO_RCVBUF : SO_SNDBUF, &size, &len) != 0)
        return 0;
    return size < 0 ? 0u : static_cast<unsigned>(size);
}

// Each pass builds a batch from (`run`, `off`), hands it to sendmmsg and moves that position past
// the messages done with, so a partly accepted batch resumes at its first unsent message.
std::size_t UdpSender::send(asio::ip::udp::socket& socket, std::span<const OutgoingRun> runs,
                            std::size_t& partial, bool& would_block) {
    would_block = false;
    const int fd = socket.native_handle();
    std::array<mmsghdr, kMaxMessages> msgs;
    std::array<iovec, kMaxMessages> iov;
    alignas(cmsghdr) std::uint8_t control[kMaxMessages][CMSG_SPACE(sizeof(std::uint16_t))];
    std::size_t run = 0;  // the first run not done with
    std::size_t off = 0;  // bytes of it gone
    while (run < runs.size()) {
        // A message per run where the kernel segments, else one per datagram.
        std::size_t n = 0;
        // `r` and `at` look ahead while the batch is built; `run` and `off` move only after the
        // call. A 3000-byte run with `seg` 1200 becomes one message of 3000 bytes with
        // segmentation, or three of 1200, 1200 and 600 without. A run no longer than `seg` goes
        // out plain either way.
        for (std::size_t r = run, at = off; r < runs.size() && n < kMaxMessages;) {
            const OutgoingRun& o = runs[r];
            const bool segmented = segmentation_ && o.len - at > o.seg;
            const std::size_t len = segmented ? o.len - at : std::min(o.seg, o.len - at);
            iov[n] = {const_cast<std::uint8_t*>(o.p + at), len};
            msghdr& m = msgs[n].msg_hdr;
            // The array starts uninitialised and is reused by each pass; a stale control length
            // would mislead the fallback test after the call.
            m = msghdr{};
            m.msg_name = const_cast<void*>(static_cast<const void*>(o.to->data()));
            m.msg_namelen = static_cast<socklen_t>(o.to->size());
            m.msg_iov = &iov[n];
            m.msg_iovlen = 1;
            if (segmented) {
                m.msg_control = control[n];
                m.msg_controllen = sizeof(control[n]);
                cmsghdr* cm = CMSG_FIRSTHDR(&m);
                cm->cmsg_level = SOL_UDP;
                cm->cmsg_type = UDP_SEGMENT;
                cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
                const auto size = static_cast<std::uint16_t>(o.seg);
                std::memcpy(CMSG_DATA(cm), &size, sizeof(size));
            }
            ++n;
            at += len;
            if (at == o.len) {
                ++r;
                at = 0;
            }
        }
        const int rc = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT);
        std::size_t gone = 0;  // messages done with
        if (rc > 0) {
            gone = static_cast<std::size_t>(rc);
        } else {
            const int e = errno;
            if (blocked_errno(e)) {
                would_block = true;
                break;
            }
            // sendmmsg reports an error only when its first message fails, so msgs[0] is the one
            // refused; a failure further on shows as a short count and comes first in the next
            // pass. A plain message refused with the same errno is not blamed on segmentation.
            if (segmentation_ && msgs[0].msg_hdr.msg_controllen > 0 && no_segmentation_errno(e)) {
                segmentation_ = false;
                continue;  // the same again, a datagram per message
            }
            gone = 1;  // lost, like on the wire
        }
        // A message never spans two runs, so `off` meets a run's length exactly.
        for (std::size_t i = 0; i < gone; ++i) {
            off += iov[i].iov_len;
            if (off == runs[run].len) {
                ++run;
                off = 0;
            }
        }
    }
    partial = off;
    return run;
}

void PacketRuns::add(std::size_t n, const asio::ip::udp::endpoint& to) {
    // The first packet of a run fixes its `seg`; a longer one, or another address, starts the next
    // run. That takes another array slot, so has_room() must have held before the packet was
    // written.
    if (count_ > 0 && (to != to_[open_] || n > runs_[open_].seg)) close_run();
    OutgoingRun& r = runs_[open_];
    if (count_ == 0) {
        to_[open_] = to;
        r = OutgoingRun{buf_.data() + used_, 0, n, &to_[open_]};
    }
    r.len += n;
    used_ += n;
    // Packets of 1200, 1200 and 700 bytes close as one run of 3100. With 1200-byte packets alone
    // the byte limit closes a run at 54 of them: 64800 + 1200 exceeds 65507.
    ++count_;
    // A shorter packet ends its run; so do the kernel's limits.
    if (n < r.seg || count_ == kMaxSegments || r.len + r.seg > kMaxSegmentedBytes) close_run();
}

void PacketRuns::close_run() {
    if (count_ == 0) return;
    ++open_;
    count_ = 0;
}

bool PacketRuns::send(UdpSender& sender, asio::ip::udp::socket& socket) {
    close_run();
    if (first_ < open_) {
        std::size_t partial = 0;
        bool would_block = false;
        first_ += sender.send(socket, std::span<const OutgoingRun>(runs_.data() + first_, open_ - first_),
                              partial, would_block);
        if (would_block) {
            // `seg` stays, so the rest still splits on datagram boundaries: 3000 bytes with 1200
            // gone become 1800, starting at the second datagram.
            runs_[first_].p += partial;
            runs_[first_].len -= partial;
            return false;
        }
    }
    // Only now may the buffer be filled from its start again: until the last run has gone, the
    // kept runs point into it.
    first_ = open_ = used_ = 0;
    return true;
}

UdpReceiver::UdpReceiver(asio::ip::udp::socket& socket) {
    const int on = 1;
    coalescing_ = ::setsockopt(socket.native_handle(), SOL_UDP, UDP_GRO, &on, sizeof(on)) == 0;
}

std::size_t UdpReceiver::receive(asio::ip::udp::socket& socket, std::uint8_t* buf,
                                 std::span<ReceivedRun> runs, std::error_code& ec) {
    ec.clear();
    constexpr std::size_t kMaxRuns = 16;
    const std::size_t n = std::min(runs.size(), kMaxRuns);
    std::array<mmsghdr, kMaxRuns> msgs{};
    std::array<iovec, kMaxRuns> iov{};
    alignas(cmsghdr) std::uint8_t control[kMaxRuns][CMSG_SPACE(sizeof(int))] = {};
    for (std::size_t i = 0; i < n; ++i) {
        // `buf` must hold kSlot bytes for each run asked for.
        iov[i] = {buf + i * kSlot, kSlot};
        msghdr& m = msgs[i].msg_hdr;
        m.msg_name = runs[i].from.data();
        m.msg_namelen = static_cast<socklen_t>(runs[i].from.capacity());
        m.msg_iov = &iov[i];
        m.msg_iovlen = 1;
        if (coalescing_) {
            m.msg_control = control[i];
            m.msg_controllen = sizeof(control[i]);
        }
    }
    const int got =
        ::recvmmsg(socket.native_handle(), msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
    if (got < 0) {
        const int e = errno;
        ec = e == EAGAIN || e == EWOULDBLOCK ? make_error_code(asio::error::would_block)
                                             : std::error_code(e, std::system_category());
        return 0;
    }
    for (int i = 0; i < got; ++i) {
        msghdr& m = msgs[i].msg_hdr;
        ReceivedRun& r = runs[i];
        // The kernel wrote the address straight into the endpoint's storage, so its size has to be
        // set from the length returned.
        r.from.resize(m.msg_namelen);
        r.len = msgs[i].msg_len;
        // Right for a lone datagram. A coalesced read of 3000 bytes whose control message says
        // 1200 holds datagrams of 1200, 1200 and 600.
        r.seg = r.len;
        for (cmsghdr* cm = CMSG_FIRSTHDR(&m); coalescing_ && cm; cm = CMSG_NXTHDR(&m, cm)) {
            if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
                // UDP_GRO reports the size as an int, unlike the 16 bits that UDP_SEGMENT takes.
                int size = 0;
                std::memcpy(&size, CMSG_DATA(cm), sizeof(size));
                if (size > 0) r.seg = static_cast<std::size_t>(size);
            }
        }
    }
    return static_cast<std::size_t>(got);
}

}  // namespace telvano::core::quic::detail
