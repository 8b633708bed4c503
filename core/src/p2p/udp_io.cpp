// Segmentation and receive offload have no Asio interface, so this one file speaks to the
// socket itself.
#include "udp_io.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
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

std::size_t UdpReceiver::receive(asio::ip::udp::socket& socket, std::uint8_t* buf, std::size_t cap,
                                 asio::ip::udp::endpoint& from, std::size_t& seg, bool& would_block,
                                 std::error_code& ec) {
    would_block = false;
    ec.clear();
    iovec iov{buf, cap};
    alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_name = from.data();
    msg.msg_namelen = static_cast<socklen_t>(from.capacity());
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (coalescing_) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
    }
    const ssize_t n = ::recvmsg(socket.native_handle(), &msg, MSG_DONTWAIT);
    if (n < 0) {
        const int e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK) {
            would_block = true;
        } else {
            ec = std::error_code(e, std::system_category());
        }
        return 0;
    }
    from.resize(msg.msg_namelen);
    seg = static_cast<std::size_t>(n);
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); coalescing_ && cm; cm = CMSG_NXTHDR(&msg, cm)) {
        if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
            int size = 0;
            std::memcpy(&size, CMSG_DATA(cm), sizeof(size));
            if (size > 0) seg = static_cast<std::size_t>(size);
        }
    }
    return static_cast<std::size_t>(n);
}

}  // namespace telvano::core::quic::detail
