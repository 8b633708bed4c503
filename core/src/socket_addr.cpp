/*
 * Converts between asio addresses and SocketAddr. An IPv6 scope id is dropped on the way in, and
 * the way back gives the IP without the port, which the caller must take from the SocketAddr.
 */
#include "telvano/core/socket_addr.hpp"

#include <cstring>

namespace telvano::core {

SocketAddr to_socket_addr(const asio::ip::address& address, std::uint16_t port) {
    if (address.is_v4()) return SocketAddr::ipv4(address.to_v4().to_bytes(), port);
    const asio::ip::address_v6::bytes_type b = address.to_v6().to_bytes();
    std::array<std::uint8_t, 16> a{};
    std::memcpy(a.data(), b.data(), 16);
    return SocketAddr::ipv6(a, port);
}

asio::ip::address to_address(const SocketAddr& addr) {
    if (!addr.v6) return asio::ip::address_v4({addr.ip[0], addr.ip[1], addr.ip[2], addr.ip[3]});
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), addr.ip.data(), 16);
    return asio::ip::address_v6(b);
}

}  // namespace telvano::core
