/*
 * Takes one technician from a connected server link to a finished session. establish_session turns
 * the host's request into the session's configuration, shared flags and limits, then hands them to
 * establish_on_link. That coroutine reads the transport choice, runs the password handshake over
 * the relay and passes the resulting ciphers to the session loop. The order is fixed, since each
 * step consumes what the previous one left on the same link.
 */
#include "p2p.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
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

// The operation's result, or none when the limit passed first (the operation is then cancelled).
template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> op,
                                         std::optional<std::chrono::steady_clock::duration> limit) {
    using namespace asio::experimental::awaitable_operators;
    // Without a limit no timer is created, so the wait lasts as long as the operation does.
    if (!limit) co_return co_await std::move(op);
    asio::steady_timer timer(co_await asio::this_coro::executor, *limit);
    // The first to finish cancels the other. as_tuple turns the timer's cancellation into a value
    // instead of an exception; index 0 means the operation won.
    auto r = co_await (std::move(op) || timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    if (r.index() == 0) co_return std::move(std::get<0>(r));
    co_return std::nullopt;
}

}  // namespace

asio::awaitable<Status> establish_on_link(std::optional<core::P2pTicket> ticket,
                                          core::relay::LinkReader& reader, core::relay::LinkWriter& writer,
                                          std::shared_ptr<const core::PasswordKey> password_key,
                                          const host::SessionConfig& config, host::SessionFlags shared,
                                          host::StatusPublisher status, SetupLimits limits) {
    // No direct path is prepared: with a ticket the server still waits for this side's
    // candidates, so it hears that there are none.
    if (ticket) {
        // The send result is dropped on purpose: a failure here does not end the attempt, which
        // goes on to the receive below.
        core::ClientMessage none = core::client::Candidates{};
        (void)co_await core::relay::send_to_server(writer, none);
    }

    // Two layers: an empty optional means the time ran out, while a Result holding an error means
    // the receive itself failed. The outer one must be checked first.
    std::optional<core::Result<core::Bytes>> payload =
        co_await within(core::relay::recv(reader), limits.choice);
    if (!payload) co_return fail(Error::message("o suporte não escolheu o transporte a tempo"));
    if (!*payload) co_return fail(Error(std::move(payload->error())));
    const core::Result<core::P2pChoice> choice = core::p2p::decode_choice(core::ByteView(**payload));
    // Frees the received bytes now; otherwise the coroutine frame would keep them for the whole
    // session.
    payload.reset();
    if (!choice) co_return fail(Error(choice.error()));
    if (choice->direct) {
        logger()->warn("suporte pediu conexão direta sem preparação; recusando");
        co_return fail(Error(core::CoreError::unexpected()));
    }

    // Lives in this coroutine's frame because run_session only borrows it; it must outlast that
    // await.
    core::RelayTransport transport(reader, writer);
    core::session::PasswordInput password = std::move(password_key);
    // This limit starts only after the choice has arrived, so the two add up: 10 s and 20 s allow
    // up to 30 s before the session.
    std::optional<core::Result<core::session::CipherPair>> ciphers =
        co_await within(core::session::handshake(transport, core::session::Role::Host, std::move(password)),
                        limits.handshake);
    if (!ciphers) co_return fail(Error::message("o suporte não concluiu a autenticação a tempo"));
    if (!*ciphers) co_return fail(Error(std::move(ciphers->error())));
    logger()->info("sessão autenticada (via relay); canal cifrado ativo");

    co_await host::run_session(transport, std::move((*ciphers)->receiving), std::move((*ciphers)->sending),
                               false, config, shared, std::move(status));
    logger()->info("sessão encerrada");
    // run_session returns nothing and logs its own failures, so an attempt that got this far
    // counts as a success.
    co_return Status();
}

asio::awaitable<Status> establish_session(host::SetupRequest& request) {
    const host::HostConfig& hc = request.config;
    host::SessionConfig config;
    config.capture_factory = hc.capture_factory;
    config.input_factory = hc.input_factory;
    // The dispatch holds the call state by reference, so a host without one gets a fresh object
    // for this session.
    config.call = hc.call ? hc.call : std::make_shared<call::CallState>(true);
    config.lossy = hc.lossy;
    host::SharedHostState& shared = *request.shared;
    host::SessionFlags flags{shared.control_allowed, shared.in_session, shared.session_sender_mu,
                             shared.session_sender};
    core::WatchSender<host::HostStatus>& status = request.status;
    // Captures the request's status sender by reference, so the request must outlive the session.
    host::StatusPublisher publish = [&status](const host::InSession& s) {
        status.send(host::status::InSession{s.since, s.direct});
    };
    const host::Durations& d = hc.durations;
    const SetupLimits limits{d.real(d.choice_wait), d.real(d.handshake_limit)};
    co_return co_await establish_on_link(request.ticket, request.link.reader, request.link.writer,
                                         request.key, config, flags, std::move(publish), limits);
}

}  // namespace telvano::app::p2p
