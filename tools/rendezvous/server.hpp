#pragma once
// A small rendezvous server: it proves its identity with its Ed25519 key, registers devices,
// pairs a technician with a registered device, relays their bytes, and learns each side's
// public UDP address from its probes. Runs on one thread.

#include <array>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "faults.hpp"
#include "telvano/core/crypto/secret.hpp"

namespace telvano::rendezvous {

struct Options {
    asio::ip::tcp::endpoint listen;
    std::uint16_t udp_port = 0;
    // The 32-byte Ed25519 seed of the server key.
    core::Secret<32> seed;
    std::uint16_t hello_version = core::kLinkVersion;
    SignatureFault signature = SignatureFault::Good;
    std::vector<Injection> injections;
    bool no_ticket = false;
    bool withhold_candidates = false;
    std::chrono::milliseconds candidates_delay{0};
};

class Server {
public:
    Server(asio::io_context& ctx, Options options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds both sockets and starts serving; the error text when a socket cannot be bound.
    std::optional<std::string> start();

    asio::ip::tcp::endpoint tcp_endpoint() const;
    std::uint16_t udp_port() const;

    // Shared with the server's tasks, which may outlive a call.
    struct State;

private:
    std::shared_ptr<State> st_;
};

}  // namespace telvano::rendezvous
