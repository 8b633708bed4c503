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

std::size_t UdpSender::send(asio::ip::udp::socket& socket, const asio::ip::udp::endpoint& to,
                            const std::uint8_t* p, std::size_t len, std::size_t seg, bool& would_block) {
    would_block = false;
    const int fd = socket.native_handle();
    std::size_t done = 0;
    if (segmentation_ && len > seg) {
        iovec iov{const_cast<std::uint8_t*>(p), len};
        alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
        msghdr msg{};
        msg.msg_name = const_cast<void*>(static_cast<const void*>(to.data()));
        msg.msg_namelen = static_cast<socklen_t>(to.size());
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        cmsghdr* cm = CMSG_FIRSTHDR(&msg);
        cm->cmsg_level = SOL_UDP;
        cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto size = static_cast<std::uint16_t>(seg);
        std::memcpy(CMSG_DATA(cm), &size, sizeof(size));
        if (::sendmsg(fd, &msg, MSG_DONTWAIT) >= 0) return len;
        const int e = errno;
        if (blocked_errno(e)) {
            would_block = true;
            return 0;
        }
        if (!no_segmentation_errno(e)) return len;  // lost, like on the wire
        segmentation_ = false;
    }
    while (done < len) {
        const std::size_t n = std::min(seg, len - done);
        const ssize_t rc =
            ::sendto(fd, p + done, n, MSG_DONTWAIT, to.data(), static_cast<socklen_t>(to.size()));
        if (rc < 0 && blocked_errno(errno)) {
            would_block = true;
            return done;
        }
        done += n;
    }
    return done;
}

UdpReceiver::UdpReceiver(asio::ip::udp::socket& socket) {
    const int on = 1;
    coalescing_ = ::setsockopt(socket.native_handle(), SOL_UDP, UDP_GRO, &on, sizeof(on)) == 0;
}

std::size_t UdpReceiver::receive(asio::ip::udp::socket& socket, std::uint8_t* buf, std::span<ReceivedRun> runs,
                                 std::error_code& ec) {
    ec.clear();
    constexpr std::size_t kMaxRuns = 16;
    const std::size_t n = std::min(runs.size(), kMaxRuns);
    std::array<mmsghdr, kMaxRuns> msgs{};
    std::array<iovec, kMaxRuns> iov{};
    alignas(cmsghdr) std::uint8_t control[kMaxRuns][CMSG_SPACE(sizeof(int))] = {};
    for (std::size_t i = 0; i < n; ++i) {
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
    const int got = ::recvmmsg(socket.native_handle(), msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
    if (got < 0) {
        const int e = errno;
        ec = e == EAGAIN || e == EWOULDBLOCK ? make_error_code(asio::error::would_block)
                                              : std::error_code(e, std::system_category());
        return 0;
    }
    for (int i = 0; i < got; ++i) {
        msghdr& m = msgs[i].msg_hdr;
        ReceivedRun& r = runs[i];
        r.from.resize(m.msg_namelen);
        r.len = msgs[i].msg_len;
        r.seg = r.len;
        for (cmsghdr* cm = CMSG_FIRSTHDR(&m); coalescing_ && cm; cm = CMSG_NXTHDR(&m, cm)) {
            if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
                int size = 0;
                std::memcpy(&size, CMSG_DATA(cm), sizeof(size));
                if (size > 0) r.seg = static_cast<std::size_t>(size);
            }
        }
    }
    return static_cast<std::size_t>(got);
}

}  // namespace telvano::core::quic::detail
