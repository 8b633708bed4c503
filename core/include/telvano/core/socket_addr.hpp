#pragma once
// Conversions between the wire's SocketAddr and Asio's addresses and endpoints.

#include <asio/ip/address.hpp>
#include <cstdint>

#include "telvano/core/wire/codec.hpp"

namespace telvano::core {

SocketAddr to_socket_addr(const asio::ip::address& address, std::uint16_t port);
asio::ip::address to_address(const SocketAddr& addr);

template <class Endpoint>
SocketAddr endpoint_addr(const Endpoint& ep) {
    return to_socket_addr(ep.address(), ep.port());
}

template <class Endpoint>
Endpoint to_endpoint(const SocketAddr& addr) {
    return Endpoint(to_address(addr), addr.port);
}

}  // namespace telvano::core
