// The window's commands to the running host, and the watchdog that enforces the end of a
// session the technician does not end in time.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "host/host.hpp"
#include "host/session.hpp"
#include "telvano/core/log.hpp"
#include "telvano/core/log_fields.hpp"

namespace telvano::app::host {
namespace {

std::shared_ptr<spdlog::logger> logger() {
    static const auto l = core::log::get("telvano_app::host");
    return l;
}

std::optional<core::Sender<core::SessionMessage>> running_session(SharedHostState& shared) {
    std::lock_guard lock(shared.session_sender_mu);
    return shared.session_sender;
}

// Queues on the running session, waiting for room; dropped when the session has gone.
asio::awaitable<void> queue_on(core::Sender<core::SessionMessage> session, core::SessionMessage message) {
    co_await session.send(std::move(message));
}

asio::awaitable<void> set_control(SharedHostState& shared, bool allowed) {
    shared.control_allowed = allowed;
    if (!allowed) {
        // What was queued under the old permission is not injected after it.
        std::optional<core::Purger<core::InputEvent>> input;
        {
            std::lock_guard lock(shared.session_sender_mu);
            input = shared.session_input;
        }
        if (input) discard_queued_input(*input);
    }
    if (auto session = running_session(shared)) {
        core::SessionMessage info = core::msg::SessionInfo{allowed};
        co_await queue_on(*session, std::move(info));
    }
    logger()->info("controle remoto alterado pela interface{}", core::log::field("allowed", allowed));
}

void set_unattended(SharedHostState& shared, std::shared_ptr<const core::PasswordKey> verifier) {
    std::shared_ptr<const core::PasswordKey> old;
    {
        std::lock_guard lock(shared.unattended_mu);
        old = std::exchange(shared.unattended, std::move(verifier));
    }
    logger()->info("acesso não supervisionado alterado; vale a partir da próxima sessão");
}

}  // namespace

asio::awaitable<void> ui_commands(core::Receiver<HostCommand> commands,
                                  std::shared_ptr<SharedHostState> shared) {
    for (;;) {
        std::optional<HostCommand> next = co_await commands.recv();
        if (!next) co_return;
        if (std::holds_alternative<command::EndSession>(*next)) {
            end_session(shared, co_await asio::this_coro::executor, "interface pediu para encerrar a sessão");
        } else if (const auto* control = std::get_if<command::SetControl>(&*next)) {
            co_await set_control(*shared, control->allowed);
        } else if (auto* unattended = std::get_if<command::SetUnattended>(&*next)) {
            set_unattended(*shared, std::move(unattended->verifier));
        } else if (std::holds_alternative<command::TakeIdBack>(*next)) {
            shared->take_id_back.modify([](std::uint64_t& n) { ++n; });
        }
    }
}

void end_session(const std::shared_ptr<SharedHostState>& shared, const asio::any_io_executor& ex,
                 std::string_view why, std::optional<std::uint64_t> session) {
    const std::uint64_t number = shared->session_seq.load();
    if (session && *session != number) return;
    auto running = running_session(*shared);
    if (!running) return;
    logger()->info("{}", why);
    // The watchdog first, and Bye waits for room in a task of its own: a technician that stops
    // reading fills the outgoing queue, and neither the forced end nor the next command may wait
    // behind it, while one that only reads slowly must still get its Bye. The task ends once Bye
    // is queued or the session loop has let go of the queue.
    asio::co_spawn(ex, end_watchdog(shared, number), asio::detached);
    core::SessionMessage bye = core::msg::Bye{};
    asio::co_spawn(ex, queue_on(std::move(*running), std::move(bye)), asio::detached);
}

asio::awaitable<void> end_watchdog(std::shared_ptr<SharedHostState> shared, std::uint64_t session) {
    asio::steady_timer grace(co_await asio::this_coro::executor,
                             shared->durations.real(shared->durations.end_grace));
    co_await grace.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    // Only the session that was asked to end is cut off: a newer one compares against the
    // counter as it was at its own start.
    if (shared->session_seq.load() == session && shared->in_session.load()) {
        logger()->warn("suporte não encerrou a tempo; derrubando a sessão");
        shared->session_cancel.modify([](std::uint64_t& n) { ++n; });
    }
}

}  // namespace telvano::app::host
