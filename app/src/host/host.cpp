/*
 * Keeps the device registered by running one link after another. run calls serve_link, which
 * chains connection, registration and the technician wait and hands back the error that ended
 * them. run then sorts that error: a final one ends the task, a takeover may park it until a
 * request, and others wait out a growing delay. One SharedHostState spans all links and is also
 * held by the command listener. The sorting reads texts in the error chain, so wording and context
 * order matter as data.
 */
#include "host/host.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "telvano/core/log.hpp"
#include "telvano/core/log_fields.hpp"
#include "telvano/core/wire/link.hpp"

namespace telvano::app::host {
namespace {

// Both written by connect_context and recognised by under_connect_context, so the two must keep
// using this one constant.
constexpr std::string_view kConnectContext = "conectando ao servidor ";
// Searched for inside error texts; if their wording drifts from it, a takeover is retried like an
// ordinary failure.
constexpr std::string_view kTakeoverText = "outra instância deste dispositivo assumiu o ID";

std::shared_ptr<spdlog::logger> logger() {
    static const auto l = core::log::get("telvano_app::host");
    return l;
}

// Looks only at the outermost cause, where open_link puts the context.
bool under_connect_context(const Error& error) {
    return !error.chain().empty() && error.chain().front().starts_with(kConnectContext);
}

// Matches part of a cause too, so a text behind a prefix such as "registro recusado: " is still
// found.
bool chain_contains(const Error& error, std::string_view text) {
    for (const std::string& cause : error.chain()) {
        if (cause.find(text) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

// From 1 s the delays run 2, 4, 8, 16, then min(32, 30) = 30, where they stay.
std::chrono::seconds next_retry_delay(std::chrono::seconds delay) {
    return std::min(delay * 2, kMaxRetry);
}

SharedHostState::SharedHostState(const HostConfig& config)
    : session_cancel(core::make_watch<std::uint64_t>(0).first),
      take_id_back(core::make_watch<std::uint64_t>(0).first),
      unattended(config.unattended),
      control_allowed(config.control_allowed),
      durations(config.durations) {}

asio::awaitable<Error> run(HostConfig config, core::WatchSender<HostStatus> status,
                           core::Receiver<HostCommand> commands) {
    // Filled before the loop, so every link works on the same list.
    if (!config.transfer_list) config.transfer_list = core::make_transfer_list();
    auto shared = std::make_shared<SharedHostState>(config);
    // The listener outlives this task while its queue stays open.
    asio::co_spawn(co_await asio::this_coro::executor, ui_commands(std::move(commands), shared),
                   asio::detached);
    std::chrono::seconds delay = kFirstRetry;
    // Lives outside the loop and goes down by reference, so a reconnection does not reset the
    // counts.
    AttemptCounts attempts = config.attempts;
    for (;;) {
        status.send(status::Connecting{});
        // Cleared before each link, so the back-off test below speaks of this link and not an
        // earlier one.
        shared->registered = false;
        Error error = co_await serve_link(config, shared, status, attempts);
        const std::string reason = error.chain().front();
        // Must come before the general fatal test, which a takeover also meets.
        if (is_fatal(error) && config.wait_to_take_id_back && chain_contains(error, kTakeoverText)) {
            // Only a request seen after the stop counts: one made before it was for an earlier one.
            core::WatchReceiver<std::uint64_t> wish = shared->take_id_back.subscribe();
            // The subscription already exists here, so a request prompted by this status is not
            // missed.
            status.send(status::Stopped{reason, std::chrono::nanoseconds(0), error.text()});
            logger()->info("o ID foi assumido por outra instância; aguardando o pedido para retomá-lo");
            if (!co_await wish.changed()) co_return error;
            logger()->info("retomando o ID deste dispositivo");
            // The retry is immediate, and a later failure starts the back-off at 1 s again.
            delay = kFirstRetry;
            continue;
        }
        if (is_fatal(error)) {
            status.send(status::Stopped{reason, std::chrono::nanoseconds(0), error.text()});
            // Drops only this task's reference; the listener keeps its own.
            shared.reset();
            // The channel closes here, before the error is handed back.
            { const core::WatchSender<HostStatus> closing = std::move(status); }
            co_return error;
        }
        // After delays had grown to 30 s, a link that registered and then dropped is retried after
        // 1 s.
        if (shared->registered) delay = kFirstRetry;
        logger()->warn("ligação com o servidor caiu ({}); tentando de novo em {}s", reason, delay.count());
        status.send(status::Stopped{reason, delay, error.text()});
        // Only the timer is scaled: with scale 0.01 a reported 1 s lasts 10 ms.
        asio::steady_timer timer(co_await asio::this_coro::executor, config.durations.real(delay));
        co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        delay = next_retry_delay(delay);
    }
}

// The link lives in this coroutine's frame, so it is released before run decides on a retry.
asio::awaitable<Error> serve_link(const HostConfig& config, const std::shared_ptr<SharedHostState>& shared,
                                  core::WatchSender<HostStatus>& status, AttemptCounts& attempts) {
    auto link = co_await open_link(config.server, config.server_key);
    if (!link) co_return std::move(link.error());
    if (auto r = co_await register_device(*link, *config.identity, shared->registered); !r) {
        co_return std::move(r.error());
    }
    co_return co_await wait_for_technicians(*link, config, shared, status, attempts);
}

std::string connect_context(std::string_view server) {
    return fmt::format("{}{}", kConnectContext, server);
}

asio::awaitable<Result<relay::ServerLink>> open_link(std::string_view server,
                                                     std::optional<ServerKey> server_key) {
    auto link = co_await relay::connect(server, server_key);
    if (!link) co_return fail(Error(std::move(link.error())).context(connect_context(server)));
    co_return std::move(*link);
}

asio::awaitable<Status> register_device(relay::ServerLink& link, const core::DeviceIdentity& identity,
                                        std::atomic<bool>& registered) {
    // The nonce comes from this link, so the signature must be made anew for each one.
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
        // The code's text is kept because is_fatal recognises a refused proof by its words.
        co_return fail(
            Error::message(fmt::format("registro recusado: {}", core::wire::fmt_error_code(e->code))));
    }
    co_return fail(Error(core::CoreError::unexpected()));
}

// The CoreError kinds are tested first so that they count even under the connect context. A cause
// containing "prova de posse" is final from register_device but retried when open_link wrapped it.
bool is_fatal(const Error& error) {
    if (const auto& core = error.core()) {
        if (core->is(core::CoreError::Kind::Version) || core->is(core::CoreError::Kind::ServerKeyMismatch)) {
            return true;
        }
    }
    if (under_connect_context(error)) return false;
    return chain_contains(error, "prova de posse") || chain_contains(error, kTakeoverText);
}

// Whatever passes here is also fatal, since is_fatal ends with the same tests.
bool is_takeover(const Error& error) {
    return !under_connect_context(error) && chain_contains(error, kTakeoverText);
}

}  // namespace telvano::app::host
