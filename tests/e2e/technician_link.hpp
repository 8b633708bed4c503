#pragma once
// A technician's link to the test server, driven step by step from the test thread: what a
// technician client of one's own sends and reads, faults included.

#include <asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "host/relay.hpp"
#include "host/server_key.hpp"
#include "support/async_run.hpp"
#include "support/rendezvous.hpp"
#include "telvano/core/crypto/crypto.hpp"
#include "telvano/core/crypto/key_exchange.hpp"
#include "telvano/core/wire/link.hpp"
#include "telvano/core/wire/transport.hpp"
#include "telvano/core/wire/wire.hpp"

namespace telvano::test {

struct TechnicianLink {
    explicit TechnicianLink(const Rendezvous& server) {
        auto l = run_for(ctx, app::relay::connect(server.address(),
                                                  *app::host::parse_server_key(server_public_key_hex())));
        if (!l) throw std::runtime_error(l.error().message());
        link.emplace(std::move(*l));
    }
    void send(const core::ClientMessage& m) {
        if (auto r = run_for(ctx, core::relay::send_to_server(link->writer, m)); !r) {
            throw std::runtime_error(r.error().message());
        }
    }
    core::ServerMessage next() {
        auto m = run_for(ctx, core::relay::recv_from_server(link->reader));
        if (!m) throw std::runtime_error(m.error().message());
        return std::move(*m);
    }
    // Connects to the device and waits for the pairing.
    void connect(core::DeviceId target) {
        send(core::client::Connect{target});
        expect_paired(next());
    }
    // Connects once the device is free: while it waits after an attempt, the server answers
    // that it is busy.
    void connect_when_free(core::DeviceId target) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            send(core::client::Connect{target});
            core::ServerMessage m = next();
            const auto* e = std::get_if<core::server::Error>(&m);
            if (!e || e->code != core::ErrorCode::TargetBusy || std::chrono::steady_clock::now() > deadline)
                return expect_paired(m);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    // Sends a payload to the paired device.
    void relay(core::Bytes payload) {
        if (auto r = run_for(ctx, core::relay::send(link->writer, std::move(payload))); !r) {
            throw std::runtime_error(r.error().message());
        }
    }
    // The relay choice and the technician's hello, with a random key: a proof never follows.
    void choose_relay_and_say_hello() {
        relay(core::Bytes{0, 0});
        core::handshake::Hello hello;
        hello.version = core::kSessionVersion;
        core::crypto::random_bytes(hello.public_key);
        core::crypto::random_bytes(hello.nonce);
        const core::HandshakeMessage m = hello;
        core::RelayTransport transport(link->reader, link->writer);
        if (auto r = run_for(ctx, core::session::send_handshake(transport, m)); !r)
            throw std::runtime_error(r.error().message());
    }
    // The next handshake message of the host.
    core::HandshakeMessage host_says() {
        core::RelayTransport transport(link->reader, link->writer);
        auto m = run_for(ctx, core::session::recv_handshake(transport));
        if (!m) throw std::runtime_error(m.error().message());
        return std::move(*m);
    }

    asio::io_context ctx;
    std::optional<app::relay::ServerLink> link;

private:
    static void expect_paired(const core::ServerMessage& m) {
        if (!std::holds_alternative<core::server::PeerConnected>(m)) {
            throw std::runtime_error("esperava PeerConnected, veio " + core::wire::debug_server_message(m));
        }
    }
};

}  // namespace telvano::test
