#include "session_setup.hpp"

#include <utility>

#include "telvano/core/key_exchange.hpp"
#include "telvano/core/log.hpp"
#include "telvano/core/p2p_choice.hpp"
#include "telvano/core/transport.hpp"

// GCC 12 pairs the inlined operator new of Asio's recycling frame allocator with the frame's
// own operator delete and reports a mismatch that is not there (fixed in GCC 13).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace telvano::app::p2p {

namespace {

std::shared_ptr<spdlog::logger> logger() {
    static const auto log = core::log::get("telvano_app::host");
    return log;
}

}  // namespace

asio::awaitable<core::Status> establish_session(std::optional<core::P2pTicket> ticket,
                                                core::relay::LinkReader& reader,
                                                core::relay::LinkWriter& writer,
                                                std::shared_ptr<const core::PasswordKey> password_key,
                                                const host::SessionConfig& config, host::SessionFlags shared,
                                                host::StatusPublisher status) {
    // No direct path is prepared: with a ticket the server still waits for this side's
    // candidates, so it hears that there are none.
    if (ticket) {
        core::ClientMessage none = core::client::Candidates{};
        (void)co_await core::relay::send_to_server(writer, none);
    }

    core::Result<core::Bytes> payload = co_await core::relay::recv(reader);
    if (!payload) co_return core::fail(std::move(payload.error()));
    const core::Result<core::P2pChoice> choice = core::p2p::decode_choice(core::ByteView(*payload));
    payload = core::Bytes();
    if (!choice) co_return core::fail(choice.error());
    if (choice->direct) {
        logger()->warn("suporte pediu conexão direta sem preparação; recusando");
        co_return core::fail(core::CoreError::unexpected());
    }

    core::RelayTransport transport(reader, writer);
    core::Result<core::session::CipherPair> ciphers =
        co_await core::session::handshake(transport, core::session::Role::Host, std::move(password_key));
    if (!ciphers) co_return core::fail(std::move(ciphers.error()));
    logger()->info("sessão autenticada (via relay); canal cifrado ativo");

    co_await host::run_session(transport, std::move(ciphers->receiving), std::move(ciphers->sending), false,
                               config, shared, std::move(status));
    logger()->info("sessão encerrada");
    co_return core::Status();
}

}  // namespace telvano::app::p2p
