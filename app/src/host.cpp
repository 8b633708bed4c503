/*
 * Opens the server link, registers this device on it and sorts errors into fatal and not.
 * open_link puts a fixed prefix on connection errors, and is_fatal recognises them by it.
 * register_device needs a link that is already open, because it signs the server nonce held there.
 */
#include "host.hpp"

#include <fmt/format.h>

#include "telvano/core/link.hpp"
#include "telvano/core/log.hpp"
#include "telvano/core/log_fields.hpp"

namespace telvano::app::host {
namespace {

constexpr std::string_view kConnectContext = "conectando ao servidor ";

std::shared_ptr<spdlog::logger> logger() {
    static const auto l = core::log::get("telvano_app::host");
    return l;
}

}  // namespace

std::string connect_context(std::string_view server) {
    return fmt::format("{}{}", kConnectContext, server);
}

asio::awaitable<Result<relay::ServerLink>> open_link(std::string_view server,
                                                     std::optional<ServerKey> server_key) {
    auto link = co_await relay::connect(server, server_key);
    if (!link) co_return fail(Error(std::move(link.error())).context(connect_context(server)));
    co_return std::move(*link);
}

// Sends one signed registration and reads one answer. The flag turns true only on the server's
// acceptance; a failure leaves it at its earlier value, since nothing here clears it.
asio::awaitable<Status> register_device(relay::ServerLink& link, const core::DeviceIdentity& identity,
                                        std::atomic<bool>& registered) {
    const auto signature = core::id::sign_registration(identity, link.server_nonce);
    const core::DeviceId own = core::id::device_id(identity.public_key());
    const core::ClientMessage reg =
        core::client::Register{own, identity.public_key(), core::Bytes(signature.begin(), signature.end())};
    if (auto sent = co_await core::relay::send_to_server(link.writer, reg); !sent) {
        co_return fail(Error(std::move(sent.error())));
    }
    auto answer = co_await core::relay::recv_from_server(link.reader);
    if (!answer) co_return fail(Error(std::move(answer.error())));
    if (std::holds_alternative<core::server::Registered>(*answer)) {
        // The ID the server echoes is not ours to check; the log shows our own.
        registered = true;
        logger()->info("registrado no servidor{}", core::log::field("id", core::id::fmt_device_id(own)));
        co_return Status();
    }
    if (const auto* e = std::get_if<core::server::Error>(&*answer)) {
        co_return fail(
            Error::message(fmt::format("registro recusado: {}", core::wire::fmt_error_code(e->code))));
    }
    co_return fail(Error(core::CoreError::unexpected()));
}

// The order of the tests decides. A version or server key mismatch is fatal even while connecting;
// any other error whose chain starts with the connect prefix is not, whatever texts follow it.
bool is_fatal(const Error& error) {
    if (const auto& core = error.core()) {
        if (core->is(core::CoreError::Kind::Version) || core->is(core::CoreError::Kind::ServerKeyMismatch)) {
            return true;
        }
    }
    if (!error.chain().empty() && error.chain().front().starts_with(kConnectContext)) return false;
    // Matches by wording, so these texts must stay equal to those the errors carry; a reworded
    // message would no longer count as fatal.
    for (const std::string& text : error.chain()) {
        if (text.find("prova de posse") != std::string::npos ||
            text.find("outra instância deste dispositivo assumiu o ID") != std::string::npos) {
            return true;
        }
    }
    return false;
}

}  // namespace telvano::app::host
