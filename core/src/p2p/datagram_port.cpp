#include "datagram_port.hpp"

#include <poll.h>

namespace telvano::core::quic::detail {
namespace {

// Room for the packets of one write, so that they leave in one call.
constexpr std::size_t kTxBuffer = 128 * 1024;

}  // namespace

DatagramPort::DatagramPort(asio::ip::udp::socket socket)
    : socket_(std::move(socket)),
      rxbuf_(kRunsPerRead * UdpReceiver::kSlot),
      receiver_(socket_),
      out_(kTxBuffer) {
    std::error_code ec;
    local_ = socket_.local_endpoint(ec);
    // The driver's own reads and writes never wait; Asio's waits tell it when to go on.
    socket_.non_blocking(true, ec);
}

void DatagramPort::send_now(ByteView packet, const asio::ip::udp::endpoint& to,
                            std::chrono::milliseconds room_wait) {
    if (!socket_.is_open()) return;
    const auto b = asio::buffer(packet.data(), packet.size());
    std::error_code ec;
    socket_.send_to(b, to, 0, ec);
    if (ec != asio::error::would_block || room_wait.count() <= 0) return;
    pollfd p{socket_.native_handle(), POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(room_wait.count())) > 0) socket_.send_to(b, to, 0, ec);
}

void DatagramPort::close() {
    std::error_code ec;
    socket_.close(ec);
}

}  // namespace telvano::core::quic::detail
