#pragma once
// Hosts whose code runs in the test's process against the real telvano-rendezvous, each on an
// io_context and a thread of its own, as the host program runs them: what a session leaves to
// finish after it has ended (the direct connection's last packets, its close) still goes out
// while the test waits for the technician.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/host.hpp"
#include "host/relay.hpp"
#include "host/server_key.hpp"
#include "p2p/p2p.hpp"
#include "support/async_run.hpp"
#include "support/rendezvous.hpp"
#include "telvano/core/crypto/crypto.hpp"
#include "telvano/core/crypto/id.hpp"
#include "telvano/core/crypto/identity.hpp"
#include "telvano/core/wire/link.hpp"

namespace telvano::test {

// An io_context run by a thread of its own until stopped. The owner stops it before its own
// members go, which the context's tasks may use, and keeps the context itself (declared first)
// until after them, which have I/O objects on it.
class ContextThread {
public:
    ContextThread() : thread_([this] { ctx_.run(); }) {}
    ContextThread(const ContextThread&) = delete;
    ContextThread& operator=(const ContextThread&) = delete;
    ~ContextThread() { stop(); }

    void stop() {
        ctx_.stop();
        if (thread_.joinable()) thread_.join();
    }

    asio::io_context& context() { return ctx_; }

    // Runs `a` on the context and waits for its result, at most `limit`.
    template <class T>
    T run(asio::awaitable<T> a, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        // Shared with the task, which may still finish after a time-out.
        auto out = std::make_shared<std::optional<T>>();
        std::future<void> f = asio::co_spawn(ctx_, store(std::move(a), out), asio::use_future);
        if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("tempo esgotado");
        f.get();
        return std::move(**out);
    }

private:
    template <class T>
    static asio::awaitable<void> store(asio::awaitable<T> a, std::shared_ptr<std::optional<T>> out) {
        out->emplace(co_await std::move(a));
    }

    asio::io_context ctx_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ctx_);
    std::thread thread_;
};

// host::run on a thread of its own, its waits shortened a hundredfold (or by `scale`), but for
// an attempt's handshake: the technician's password hashing alone can take longer than 300 ms on
// a loaded machine, so the handshake gets 20 s. The server, its key and the identity (a fresh
// one unless `config` has one) are filled in.
class RunningHost {
public:
    RunningHost(const Rendezvous& server, app::host::HostConfig config, double scale = 0.01) {
        if (!config.identity)
            config.identity =
                std::make_shared<const core::DeviceIdentity>(core::identity::generate_device_key());
        identity_ = config.identity;
        config.server = server.address();
        config.server_key = *app::host::parse_server_key(server_public_key_hex());
        config.durations.scale = scale;
        config.durations.handshake_limit = std::chrono::seconds(static_cast<long>(20 / scale));
        auto status = core::make_watch<app::host::HostStatus>(app::host::status::Connecting{});
        status_.emplace(std::move(status.second));
        auto commands = core::make_queue<app::host::HostCommand>(16);
        commands_.emplace(std::move(commands.first));
        asio::co_spawn(ctx_.context(),
                       run(std::move(config), std::move(status.first), std::move(commands.second)),
                       asio::detached);
    }
    RunningHost(const Rendezvous& server, app::host::SessionSetup setup,
                std::shared_ptr<const core::PasswordKey> unattended = nullptr,
                std::shared_ptr<const core::DeviceIdentity> identity = nullptr)
        : RunningHost(server, config_with(std::move(setup), std::move(unattended), std::move(identity))) {}
    RunningHost(const RunningHost&) = delete;
    RunningHost& operator=(const RunningHost&) = delete;
    ~RunningHost() { ctx_.stop(); }

    const core::DeviceIdentity& identity() const { return *identity_; }
    core::DeviceId id() const { return identity_->device_id(); }
    std::string id_text() const { return core::id::fmt_device_id(id()); }
    void command(app::host::HostCommand c) { commands_->try_send(std::move(c)); }

    // The first status, from now on, that satisfies `pred`.
    template <class Pred>
    app::host::HostStatus wait_status(Pred pred) {
        asio::io_context ctx;
        auto v = run_for(ctx, status_->wait_for(pred));
        if (!v) throw std::runtime_error("canal de status fechado");
        return *v;
    }
    // The password of the next Ready other than `previous`.
    std::optional<std::string> next_ready(const std::optional<std::string>& previous = std::nullopt) {
        const app::host::HostStatus s = wait_status([&](const app::host::HostStatus& h) {
            const auto* r = std::get_if<app::host::status::Ready>(&h);
            // The wait after a wrong password shows no password; the next one comes after it.
            return r && r->wait == std::chrono::nanoseconds::zero() && (!previous || r->password != previous);
        });
        return std::get<app::host::status::Ready>(s).password;
    }
    // The host's final error.
    app::Error result() {
        if (end_.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
            throw std::runtime_error("o host não terminou");
        return end_.get();
    }

private:
    static app::host::HostConfig config_with(app::host::SessionSetup setup,
                                             std::shared_ptr<const core::PasswordKey> unattended,
                                             std::shared_ptr<const core::DeviceIdentity> identity) {
        app::host::HostConfig config;
        config.setup = std::move(setup);
        config.unattended = std::move(unattended);
        config.identity = std::move(identity);
        return config;
    }

    asio::awaitable<void> run(app::host::HostConfig config, core::WatchSender<app::host::HostStatus> status,
                              core::Receiver<app::host::HostCommand> commands) {
        app::Error e = co_await app::host::run(std::move(config), std::move(status), std::move(commands));
        done_.set_value(std::move(e));
    }

    ContextThread ctx_;
    std::shared_ptr<const core::DeviceIdentity> identity_;
    std::optional<core::WatchReceiver<app::host::HostStatus>> status_;
    std::optional<core::Sender<app::host::HostCommand>> commands_;
    std::promise<app::Error> done_;
    std::future<app::Error> end_ = done_.get_future();
};

// One registered host with its shared state, serving one technician at a time with `config`:
// the link, the registration and the set-up run here, not host::run's loop.
class SessionHost {
public:
    SessionHost(const Rendezvous& server, app::host::SessionConfig config) : config_(std::move(config)) {
        auto link = ctx_.run(
            app::host::open_link(server.address(), *app::host::parse_server_key(server_public_key_hex())));
        if (!link) throw std::runtime_error(link.error().text());
        link_.emplace(std::move(*link));
        auto r = ctx_.run(register_once());
        if (!r) throw std::runtime_error(r.error().text());
    }
    SessionHost(const SessionHost&) = delete;
    SessionHost& operator=(const SessionHost&) = delete;
    ~SessionHost() { ctx_.stop(); }

    core::DeviceId id() const { return identity_->device_id(); }
    std::string id_text() const { return core::id::fmt_device_id(id()); }

    // Waits for the technician, runs the set-up, then tells the server the host is free again.
    app::Status serve_one(const std::string& password) {
        return ctx_.run(serve(password), std::chrono::seconds(60));
    }

    std::atomic<bool> control_allowed{true};
    std::atomic<bool> in_session{false};
    // What the session published, read once serve_one has returned.
    std::vector<app::host::InSession> published;
    app::p2p::SetupLimits limits;
    bool no_p2p = false;

private:
    asio::awaitable<app::Status> register_once() {
        std::atomic<bool> registered = false;
        co_return co_await app::host::register_device(*link_, *identity_, registered);
    }

    asio::awaitable<app::Status> serve(std::string password) {
        std::optional<core::P2pTicket> ticket;
        for (;;) {
            auto m = co_await core::relay::recv_from_server(link_->reader);
            if (!m) co_return app::fail(std::move(m.error()));
            if (auto* pc = std::get_if<core::server::PeerConnected>(&*m)) {
                ticket = pc->p2p;
                break;
            }
        }
        auto key = core::crypto::hash_password(password, id());
        if (!key) co_return app::fail(std::move(key.error()));
        auto shared_key = std::make_shared<const core::PasswordKey>(std::move(*key));
        app::host::SessionFlags flags{control_allowed, in_session, sender_mutex_, session_sender_};
        const app::p2p::SetupLink link{link_->server_addr, link_->reader, link_->writer};
        app::Status st = co_await app::p2p::establish_on_link(
            ticket, link, std::move(shared_key), no_p2p, config_, flags,
            [this](const app::host::InSession& s) { published.push_back(s); }, limits);
        const core::ClientMessage available = core::client::Available{};
        (void)co_await core::relay::send_to_server(link_->writer, available);
        co_return st;
    }

    ContextThread ctx_;
    std::shared_ptr<const core::DeviceIdentity> identity_ =
        std::make_shared<const core::DeviceIdentity>(core::identity::generate_device_key());
    app::host::SessionConfig config_;
    std::mutex sender_mutex_;
    std::optional<core::Sender<core::SessionMessage>> session_sender_;
    std::optional<app::relay::ServerLink> link_;
};

}  // namespace telvano::test
