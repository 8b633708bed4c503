// The wait for technicians on a registered link: a password per pass, the ID box and Ready,
// the server's messages until a technician connects, the set-up raced against the window's
// forced end, the wait after a wrong password, and Available.

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdio>

#include "host/host.hpp"
#include "telvano/core/crypto/crypto.hpp"
#include "telvano/core/log.hpp"
#include "telvano/core/runtime/blocking.hpp"

namespace telvano::app::host {
namespace {

constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::string_view kRule = "==========================================";

std::shared_ptr<spdlog::logger> logger() {
    static const auto l = core::log::get("telvano_app::host");
    return l;
}

asio::awaitable<void> sleep_for(Clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(kNoThrow);
}

// Completes once the counter exceeds `start`; never while the counter stays put.
asio::awaitable<void> cancel_raised(core::WatchReceiver<std::uint64_t>& cancel, std::uint64_t start) {
    const auto raised = co_await cancel.wait_for([start](std::uint64_t v) { return v > start; });
    if (raised) co_return;
    // The counter cannot rise any more: wait until the race is decided elsewhere.
    asio::steady_timer never(co_await asio::this_coro::executor, Clock::duration::max());
    co_await never.async_wait(kNoThrow);
}

// The server messages between technicians: the ticket of the next PeerConnected, or the error
// that ends the link.
asio::awaitable<std::expected<std::optional<core::P2pTicket>, Error>> next_technician(
    relay::ServerLink& link) {
    for (;;) {
        auto m = co_await core::relay::recv_from_server(link.reader);
        if (!m) co_return fail(Error(std::move(m.error())));
        if (auto* connected = std::get_if<core::server::PeerConnected>(&*m)) co_return connected->p2p;
        if (const auto* e = std::get_if<core::server::Error>(&*m)) {
            co_return fail(Error::message(fmt::format("servidor: {}", core::wire::fmt_error_code(e->code))));
        }
        if (std::holds_alternative<core::server::Hello>(*m) ||
            std::holds_alternative<core::server::Registered>(*m)) {
            co_return fail(Error(core::CoreError::unexpected()));
        }
        // PeerCandidates, PeerGone and Relay of an attempt that is over.
    }
}

// Whether the fixed password in force is no longer the one the pass's password was drawn under:
// a change made while waiting applies from the next attempt on, whatever became of it.
bool drawn_under_other_fixed(const SessionPassword& password, SharedHostState& shared) {
    std::shared_ptr<const core::PasswordKey> now;
    {
        std::lock_guard lock(shared.unattended_mu);
        now = shared.unattended;
    }
    if (const auto* fixed = std::get_if<Fixed>(&password)) return fixed->key != now;
    return now != nullptr;
}

// Whether the server has closed the link or it failed, seen without reading from it: what the
// server sent stays for the next read.
std::optional<core::CoreError> link_gone(relay::ServerLink& link) {
    pollfd p{link.reader.stream().socket().native_handle(), POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return std::nullopt;
    if (p.revents & POLLERR) {
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0)
            return core::CoreError::io_errno(err);
    }
    if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return core::CoreError::closed();
    return std::nullopt;
}

// The wait after an attempt. A server that goes away meanwhile is shown at once, as the wait
// before the next connection, which still comes only after this wait; the link's end is then
// the error.
asio::awaitable<std::optional<Error>> wait_after_attempt(relay::ServerLink& link, Clock::duration wait,
                                                         core::WatchSender<HostStatus>& status) {
    // Looked at this often; the wait itself is never cut short.
    constexpr Clock::duration kLook = std::chrono::milliseconds(100);
    const auto until = Clock::now() + wait;
    std::optional<core::CoreError> ended;
    for (Clock::duration left = wait; left > Clock::duration::zero() && !(ended = link_gone(link));
         left = until - Clock::now()) {
        co_await sleep_for(std::min(left, kLook));
    }
    if (!ended) co_return std::nullopt;
    Error gone(std::move(*ended));
    const Clock::duration left = std::max<Clock::duration>(until - Clock::now(), Clock::duration::zero());
    logger()->warn("ligação com o servidor caiu durante a espera ({})", gone.chain().front());
    status.send(status::Stopped{gone.chain().front(),
                                std::chrono::duration_cast<std::chrono::nanoseconds>(left), gone.text()});
    co_await sleep_for(left);
    co_return gone;
}

}  // namespace

std::chrono::seconds wrong_password_wait(std::uint32_t attempts) {
    return std::min(std::chrono::seconds(1LL << std::min<std::uint32_t>(attempts, 6)),
                    std::chrono::seconds(60));
}

asio::awaitable<core::Result<SessionPassword>> new_session_password(SharedHostState& shared,
                                                                    const core::DeviceIdentity& identity) {
    std::shared_ptr<const core::PasswordKey> fixed;
    {
        std::lock_guard lock(shared.unattended_mu);
        fixed = shared.unattended;
    }
    if (fixed) co_return SessionPassword(Fixed{std::move(fixed)});

    std::string password = core::id::generate_session_password();
    const core::DeviceId device = core::id::device_id(identity.public_key());
    auto derive = [text = password, device]() mutable {
        auto key = core::crypto::hash_password(text, device);
        core::wipe_string(text);
        return key;
    };
    auto key = co_await core::spawn_blocking(std::move(derive));
    if (!key) {
        core::wipe_string(password);
        co_return core::fail(std::move(key.error()));
    }
    co_return SessionPassword(
        OneTime(std::move(password), std::make_shared<const core::PasswordKey>(std::move(*key))));
}

std::string id_box(const core::DeviceIdentity& identity, const SessionPassword& password,
                   bool control_allowed) {
    std::string box =
        fmt::format("\n{}\n  Seu ID:    {}\n", kRule, core::id::fmt_device_id(identity.device_id()));
    if (const auto* once = std::get_if<OneTime>(&password)) {
        box += fmt::format("  Senha:     {}\n  (senha de sessão: muda a cada atendimento)\n", once->password);
    } else {
        box += "  Senha:     (fixa, guardada no cofre)\n  (acesso não supervisionado ATIVO)\n";
    }
    if (!control_allowed) box += "  (somente visualização: mouse e teclado desligados)\n";
    box += fmt::format("{}\n\n", kRule);
    return box;
}

void print_id_box(const core::DeviceIdentity& identity, const SessionPassword& password,
                  bool control_allowed) {
    std::string box = id_box(identity, password, control_allowed);
    std::fwrite(box.data(), 1, box.size(), stdout);
    std::fflush(stdout);
    core::wipe_string(box);
}

asio::awaitable<Error> wait_for_technicians(relay::ServerLink& link, const HostConfig& config,
                                            const std::shared_ptr<SharedHostState>& shared,
                                            core::WatchSender<HostStatus>& status, AttemptCounts& attempts) {
    using namespace asio::experimental::awaitable_operators;
    std::optional<SessionPassword> password;
    // A password that was tried, rightly or not, is never offered again.
    bool spent = true;
    bool wrong_try = false;  // the last attempt gave a wrong password
    for (;;) {
        if (spent || drawn_under_other_fixed(*password, *shared)) {
            auto drawn = co_await new_session_password(*shared, *config.identity);
            if (!drawn) co_return Error(std::move(drawn.error())).context("derivando a senha de sessão");
            spent = false;
            password = std::move(*drawn);
            print_id_box(*config.identity, *password, shared->control_allowed);
            const auto* once = std::get_if<OneTime>(&*password);
            HostStatus ready = status::Ready{once ? std::optional(once->password) : std::nullopt,
                                             config.no_screen, once != nullptr && wrong_try};
            status.send(std::move(ready));
        }

        auto ticket = co_await next_technician(link);
        if (!ticket) co_return std::move(ticket.error());

        logger()->info("suporte conectou; preparando a sessão...");
        if (config.report_attempts) {
            const AttemptCounts wrong{attempts.wrong_passwords + 1, attempts.without_proof};
            if (!config.report_attempts(AttemptReport{wrong, wrong_password_wait(wrong.wrong_passwords)}))
                co_return Error::message("o serviço não confirmou a contagem de tentativas");
        }
        const std::uint64_t session = shared->session_seq.fetch_add(1) + 1;
        core::WatchReceiver<std::uint64_t> cancel = shared->session_cancel.subscribe();
        const std::uint64_t cancel_start = cancel.get();

        SetupRequest request{
            std::move(*ticket),
            link,
            std::visit([](const auto& p) { return p.key; }, *password),
            config,
            shared,
            status,
        };
        auto outcome = co_await (config.setup(request) || cancel_raised(cancel, cancel_start));

        if (outcome.index() == 1) {
            shared->in_session = false;
            std::optional<core::Sender<core::SessionMessage>> taken;
            {
                std::lock_guard lock(shared->session_sender_mu);
                taken = std::exchange(shared->session_sender, std::nullopt);
            }
            // No Available: the link is given up instead.
            co_return Error::message(fmt::format("sessão {} derrubada a pedido da interface", session));
        }

        const Status& result = std::get<0>(outcome);
        spent = true;
        wrong_try = false;
        std::optional<std::chrono::seconds> wait;
        if (result) {
            attempts = AttemptCounts{};
        } else if (result.error().core() && result.error().core()->is(core::CoreError::Kind::BadPassword)) {
            ++attempts.wrong_passwords;
            wrong_try = true;
            wait = wrong_password_wait(attempts.wrong_passwords);
            logger()->warn("senha incorreta (tentativa {}); aguardando {}s antes de aceitar outra",
                           attempts.wrong_passwords, wait->count());
        } else {
            logger()->warn("falha ao estabelecer a sessão: {}", result.error().chain().front());
            // Whoever knows the ID can connect and leave at once: such attempts cost the host no
            // new derivation, and they come no faster than wrong passwords. A link that ended
            // meanwhile is connected again after its own back-off.
            spent = request.proof_checked;
            if (!spent) {
                ++attempts.without_proof;
                if (!link.reader.ended()) {
                    wait = wrong_password_wait(attempts.without_proof);
                    logger()->warn(
                        "conexão sem prova de senha (tentativa {}); aguardando {}s antes de aceitar outra",
                        attempts.without_proof, wait->count());
                }
            }
        }
        if (config.report_attempts)
            (void)config.report_attempts(AttemptReport{attempts, wait.value_or(std::chrono::seconds(0))});
        if (wait) {
            const Clock::duration real = config.durations.real(*wait);
            // The spent password no longer shows: a new one comes after the wait.
            if (wrong_try) {
                const bool one_time = std::holds_alternative<OneTime>(*password);
                status.send(status::Ready{std::nullopt, config.no_screen, true,
                                          std::chrono::duration_cast<std::chrono::nanoseconds>(real),
                                          one_time});
            }
            if (auto gone = co_await wait_after_attempt(link, real, status)) co_return std::move(*gone);
        }

        // A link that ended or failed during the attempt is given up here; no later read on it
        // could tell more.
        if (const std::optional<core::CoreError>& ended = link.reader.ended()) co_return Error(*ended);
        const core::ClientMessage available = core::client::Available{};
        if (auto sent = co_await core::relay::send_to_server(link.writer, available); !sent) {
            co_return Error(std::move(sent.error()));
        }
    }
}

}  // namespace telvano::app::host
