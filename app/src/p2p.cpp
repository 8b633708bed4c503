#include "p2p.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "telvano/core/key_exchange.hpp"
#include "telvano/core/log.hpp"
#include "telvano/core/records.hpp"
#include "telvano/core/transport.hpp"
#include "telvano/core/wire.hpp"

namespace telvano::app::p2p {
namespace {

std::shared_ptr<spdlog::logger> logger() {
    static const auto l = core::log::get("telvano_app::host");
    return l;
}

// The operation's result, or none when the limit passed first (the operation is then cancelled).
template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> op, host::Clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto r = co_await (std::move(op) || timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    if (r.index() == 0) co_return std::move(std::get<0>(r));
    co_return std::nullopt;
}

}  // namespace

core::Result<P2pChoice> decode_choice(core::ByteView payload) {
    std::size_t i = 0;
    std::uint64_t tag = 0;
    for (;; ++i) {
        if (i >= payload.size() || i >= 5) return core::fail(core::CoreError::malformed());
        const std::uint8_t b = payload[i];
        if (i == 4 && b > 0x0F) return core::fail(core::CoreError::malformed());
        tag |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
        if ((b & 0x80) == 0) break;
    }
    ++i;
    if (tag != 0 || payload.size() != i + 1 || payload[i] > 1)
        return core::fail(core::CoreError::malformed());
    return P2pChoice{payload[i] == 1};
}

asio::awaitable<Status> establish_session(host::SetupRequest& request) {
    const host::Durations& durations = request.config.durations;
    auto payload =
        co_await within(core::relay::recv(request.link.reader), durations.real(durations.choice_wait));
    if (!payload) co_return fail(Error::message("o suporte não escolheu o transporte a tempo"));
    if (!*payload) co_return fail(Error(std::move(payload->error())));
    auto choice = decode_choice(**payload);
    if (!choice) co_return fail(Error(std::move(choice.error())));
    if (choice->direct) {
        logger()->warn("suporte pediu conexão direta sem preparação; recusando");
        co_return fail(Error(core::CoreError::unexpected()));
    }

    core::RelayTransport transport(request.link.reader, request.link.writer);
    core::session::PasswordInput password = request.key;
    auto ciphers =
        co_await within(core::session::handshake(transport, core::session::Role::Host, std::move(password)),
                        durations.real(durations.handshake_limit));
    if (!ciphers) co_return fail(Error::message("o suporte não concluiu a autenticação a tempo"));
    if (!*ciphers) co_return fail(Error(std::move(ciphers->error())));
    logger()->info("sessão autenticada (via relay); canal cifrado ativo");

    // Without a session loop the technician is let go at once, politely.
    const core::SessionMessage bye = core::msg::Bye{};
    auto plain = core::wire::encode_message(bye);
    if (plain) {
        if (auto record = core::session::seal((*ciphers)->sending, *plain)) {
            co_await core::relay::send(request.link.writer, std::move(*record));
        }
    }
    co_return fail(Error::message("sessão autenticada, mas esta versão ainda não conduz o atendimento"));
}

}  // namespace telvano::app::p2p
