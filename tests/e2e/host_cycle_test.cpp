// host::run against the real telvano-rendezvous on loopback: reconnection and its delays, the
// server's messages while the host waits, technician attempts and their outcomes, the forced
// end of a session, and the set-up of this build with a real technician handshake.

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "e2e/in_process_host.hpp"
#include "e2e/technician_link.hpp"
#include "host/host.hpp"
#include "p2p/p2p.hpp"
#include "support/async_run.hpp"
#include "support/log_capture.hpp"
#include "support/rendezvous.hpp"
#include "telvano/core/crypto/crypto.hpp"
#include "telvano/core/crypto/identity.hpp"
#include "telvano/core/crypto/key_exchange.hpp"
#include "telvano/core/crypto/records.hpp"
#include "telvano/core/wire/transport.hpp"
#include "telvano/core/wire/wire.hpp"

namespace {

using namespace telvano;
using namespace std::chrono_literals;
using app::host::HostStatus;
using test::Rendezvous;
using test::run_for;
using test::RunningHost;

constexpr const char* kHost = "telvano_app::host";

// A technician on the test server, driven from the test thread.
struct Technician : test::TechnicianLink {
    using TechnicianLink::TechnicianLink;
    // Waits until the device says it is free again, which ends the pairing.
    void expect_released() { EXPECT_EQ(next(), core::ServerMessage(core::server::PeerGone{})); }
};

// What a scripted attempt ends with, and whether the technician's proof was checked on the way.
struct Scripted {
    app::Status status;
    bool proof_checked = false;
};

// The key each attempt was to be checked against, as the host's thread gave them.
struct SeenKeys {
    std::mutex mu;
    std::vector<std::shared_ptr<const core::PasswordKey>> keys;
};

// A set-up that gives the scripted outcomes one per attempt, then successes, and keeps the key
// each attempt was to be checked against.
struct ScriptedSetup {
    std::shared_ptr<std::deque<Scripted>> outcomes;
    std::shared_ptr<SeenKeys> seen = std::make_shared<SeenKeys>();

    asio::awaitable<app::Status> operator()(app::host::SetupRequest& request) const {
        {
            std::lock_guard lock(seen->mu);
            seen->keys.push_back(request.key);
        }
        if (outcomes->empty()) return done(app::Status());
        Scripted s = std::move(outcomes->front());
        outcomes->pop_front();
        request.proof_checked = s.proof_checked;
        return done(std::move(s.status));
    }
    static asio::awaitable<app::Status> done(app::Status s) { co_return s; }
};

app::host::SessionSetup never_called() {
    return [](app::host::SetupRequest&) -> asio::awaitable<app::Status> {
        co_return app::fail(app::Error::message("não devia ter sido chamado"));
    };
}

std::string retry_warning(const std::string& reason, int seconds) {
    return fmt::format("warning ligação com o servidor caiu ({}); tentando de novo em {}s", reason, seconds);
}

std::string registered_line(const RunningHost& host) {
    return "info registrado no servidor id=\"" + core::id::fmt_device_id(host.id()) + "\"";
}

// The host's warnings so far, in order.
std::vector<std::string> warnings(test::LogCapture& logs) {
    std::vector<std::string> out;
    for (const auto& l : logs.lines(kHost)) {
        if (l.starts_with("warning")) out.push_back(l);
    }
    return out;
}

TEST(HostRun, BacksOffWhileLinksFailAndStartsAgainAfterARegisteredOne) {
    test::LogCapture logs;
    // Three links closed before the registration, then one closed right after it.
    Rendezvous server({"--inject", "hello*3=close", "--inject", "registered*1=close"});
    RunningHost host(server, never_called());
    ASSERT_TRUE(logs.wait_for(kHost, registered_line(host), 2));
    host.next_ready();
    const std::string before = "conectando ao servidor " + server.address();
    const std::string after = "conexão encerrada pelo outro lado";
    EXPECT_EQ(warnings(logs), (std::vector<std::string>{retry_warning(before, 1), retry_warning(before, 2),
                                                        retry_warning(before, 4), retry_warning(after, 1)}));
}

// The window's host stays after a takeover of its ID and registers again, taking the ID back,
// when the window asks.
TEST(HostRun, TakesTheIdBackWhenAsked) {
    test::LogCapture logs;
    Rendezvous server({"--inject", "registered*1=error:Replaced"});
    app::host::HostConfig config;
    config.setup = never_called();
    config.wait_to_take_id_back = true;
    RunningHost host(server, std::move(config));
    const std::string reason = "servidor: outra instância deste dispositivo assumiu o ID";
    EXPECT_EQ(host.wait_status(
                  [](const HostStatus& s) { return std::holds_alternative<app::host::status::Stopped>(s); }),
              HostStatus(app::host::status::Stopped{reason, 0s, reason}));
    ASSERT_TRUE(logs.wait_for(
        kHost, "info o ID foi assumido por outra instância; aguardando o pedido para retomá-lo"));
    host.command(app::host::command::TakeIdBack{});
    EXPECT_TRUE(host.next_ready());
    EXPECT_TRUE(logs.wait_for(kHost, "info retomando o ID deste dispositivo"));
    EXPECT_TRUE(logs.wait_for(kHost, registered_line(host), 2));
}

TEST(HostRun, ReactsToEachServerMessageWhileWaiting) {
    struct Row {
        const char* injected;
        std::string reason;
        bool fatal;
    };
    const Row rows[] = {
        // Leftovers of an attempt are dropped; an error code ends the link, which had registered.
        {"registered*1=peer-candidates,peer-gone,relay:01,error:TargetBusy",
         "servidor: o dispositivo de destino já está em outra sessão", false},
        {"registered*1=registered", "mensagem inesperada nesta etapa do protocolo", false},
        {"registered*1=hello", "mensagem inesperada nesta etapa do protocolo", false},
        {"registered*1=error:Replaced", "servidor: outra instância deste dispositivo assumiu o ID", true},
        {"registered*1=error:IdentityMismatch", "servidor: a prova de posse do ID não confere", true},
    };
    for (const Row& row : rows) {
        test::LogCapture logs;
        Rendezvous server({"--inject", row.injected});
        RunningHost host(server, never_called());
        if (row.fatal) {
            const app::Error e = host.result();
            EXPECT_EQ(e.text(), row.reason) << row.injected;
            EXPECT_EQ(host.wait_status([](const HostStatus&) { return true; }),
                      HostStatus(app::host::status::Stopped{row.reason, 0s, row.reason}));
            EXPECT_EQ(warnings(logs), std::vector<std::string>{});
        } else {
            EXPECT_TRUE(logs.wait_for(kHost, retry_warning(row.reason, 1))) << row.injected;
            EXPECT_TRUE(logs.wait_for(kHost, registered_line(host), 2));
        }
    }
}

std::string wrong_password_line(int attempt, int seconds) {
    return fmt::format("warning senha incorreta (tentativa {}); aguardando {}s antes de aceitar outra",
                       attempt, seconds);
}
std::string without_proof_line(int attempt, int seconds) {
    return fmt::format(
        "warning conexão sem prova de senha (tentativa {}); aguardando {}s antes de aceitar outra", attempt,
        seconds);
}

// Wrong passwords and attempts that end before a proof each have a growing wait of their own,
// until a session runs. A password is drawn again only once a proof was checked.
TEST(HostRun, FailedAttemptsWaitLongerUntilASessionRuns) {
    test::LogCapture logs;
    Rendezvous server;
    const Scripted bad{app::fail(app::Error(core::CoreError::bad_password())), true};
    const Scripted closed{app::fail(app::Error(core::CoreError::closed())), false};
    const Scripted closed_after_proof{app::fail(app::Error(core::CoreError::closed())), true};
    const struct {
        Scripted outcome;
        bool new_password;
    } attempts[] = {
        {bad, true},
        {bad, true},
        {closed, false},
        {closed, false},
        {closed_after_proof, true},
        {bad, true},
        {{app::Status()}, true},
        {bad, true},
        {closed, false},
    };
    auto outcomes = std::make_shared<std::deque<Scripted>>();
    for (const auto& a : attempts) outcomes->push_back(a.outcome);
    const ScriptedSetup setup{outcomes};
    RunningHost host(server, setup);
    std::optional<std::string> password = host.next_ready();
    ASSERT_TRUE(password);

    Technician tech(server);
    for (const auto& a : attempts) {
        tech.connect_when_free(host.id());
        tech.expect_released();
        if (a.new_password) password = host.next_ready(password);
    }
    // One more, to see the key the last attempt left.
    tech.connect_when_free(host.id());
    tech.expect_released();

    const std::string failed = "warning falha ao estabelecer a sessão: conexão encerrada pelo outro lado";
    EXPECT_EQ(warnings(logs), (std::vector<std::string>{
                                  wrong_password_line(1, 2),
                                  wrong_password_line(2, 4),
                                  failed,
                                  without_proof_line(1, 2),
                                  failed,
                                  without_proof_line(2, 4),
                                  failed,
                                  wrong_password_line(3, 8),
                                  wrong_password_line(1, 2),
                                  failed,
                                  without_proof_line(1, 2),
                              }));
    const auto lines = logs.lines(kHost);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "info suporte conectou; preparando a sessão..."),
              std::ssize(attempts) + 1);
    // Each attempt was checked against the key of its pass: the same again after an attempt that
    // ended before a proof, a new one after any other.
    std::lock_guard lock(setup.seen->mu);
    const auto& keys = setup.seen->keys;
    ASSERT_EQ(keys.size(), std::size(attempts) + 1);
    for (std::size_t i = 0; i < std::size(attempts); ++i) {
        EXPECT_EQ(keys[i + 1] == keys[i], !attempts[i].new_password) << "tentativa " << i + 1;
    }
}

// The service's agent goes on from the counts of the agent before it and reports each change
// with its wait, and each attempt first as a wrong password, before its outcome is known: an
// agent ended midway still leaves it counted.
TEST(HostRun, ReportsEachAttemptBeforeItsOutcomeAndGoesOnFromTheCountsItWasGiven) {
    test::LogCapture logs;
    Rendezvous server;
    using app::host::AttemptReport;
    struct Reports {
        std::mutex mu;
        std::vector<AttemptReport> all;
        std::vector<std::size_t> at_setup;  // how many had come when each set-up ran
    };
    auto reports = std::make_shared<Reports>();
    auto outcomes = std::make_shared<std::deque<Scripted>>(std::deque<Scripted>{
        {app::fail(app::Error(core::CoreError::bad_password())), true},
        {app::fail(app::Error(core::CoreError::closed())), false},
        {app::Status(), true},
    });
    const ScriptedSetup scripted{outcomes};
    app::host::HostConfig config;
    config.setup = [scripted, reports](app::host::SetupRequest& request) {
        {
            std::lock_guard lock(reports->mu);
            reports->at_setup.push_back(reports->all.size());
        }
        return scripted(request);
    };
    config.attempts = app::host::AttemptCounts{3, 0};
    config.report_attempts = [reports](const AttemptReport& r) {
        std::lock_guard lock(reports->mu);
        reports->all.push_back(r);
        return true;
    };
    RunningHost host(server, std::move(config));
    ASSERT_TRUE(logs.wait_for(kHost, registered_line(host)));
    Technician tech(server);
    for (int i = 0; i < 3; ++i) {
        tech.connect_when_free(host.id());
        tech.expect_released();
    }
    ASSERT_TRUE(logs.wait_for(kHost, wrong_password_line(4, 16)));
    const auto reported = [&] {
        std::lock_guard lock(reports->mu);
        return reports->all.size();
    };
    for (int i = 0; i < 2000 && reported() < 6; ++i) std::this_thread::sleep_for(5ms);
    std::lock_guard lock(reports->mu);
    EXPECT_EQ(reports->all, (std::vector<AttemptReport>{
                                {{4, 0}, 16s},  // connected: counted as wrong
                                {{4, 0}, 16s},  // and it was
                                {{5, 0}, 32s},  // connected
                                {{4, 1}, 2s},   // ended before a proof
                                {{5, 1}, 32s},  // connected
                                {{0, 0}, 0s},   // a session ran
                            }));
    EXPECT_EQ(reports->at_setup, (std::vector<std::size_t>{1, 3, 5}));
}

// The server link has no integrity after its hello: a server that ends the link after every
// attempt must not start the wrong-password waits over.
TEST(HostRun, WrongPasswordsKeepTheirWaitAcrossLinks) {
    test::LogCapture logs;
    Rendezvous server({"--inject", "available*2=error:TargetBusy"});
    const Scripted bad{app::fail(app::Error(core::CoreError::bad_password())), true};
    RunningHost host(server, ScriptedSetup{std::make_shared<std::deque<Scripted>>(3, bad)});
    Technician tech(server);
    for (std::size_t link = 1; link <= 3; ++link) {
        ASSERT_TRUE(logs.wait_for(kHost, registered_line(host), link));
        tech.connect_when_free(host.id());
        tech.expect_released();
    }
    ASSERT_TRUE(logs.wait_for(kHost, wrong_password_line(3, 8)));
    const std::string busy = retry_warning("servidor: o dispositivo de destino já está em outra sessão", 1);
    EXPECT_EQ(warnings(logs),
              (std::vector<std::string>{wrong_password_line(1, 2), busy, wrong_password_line(2, 4), busy,
                                        wrong_password_line(3, 8)}));
}

// During the wait after a wrong password the spent password is not offered, and a server that
// goes away meanwhile is told at once, with the wait that is left.
TEST(HostRun, TheWaitAfterAWrongPasswordShowsNoPasswordAndTheServerAsItIs) {
    test::LogCapture logs;
    // The server closes the link 1.5 s into the wait.
    Rendezvous server({"--inject", "connected=wait:1500,close"});
    const Scripted bad{app::fail(app::Error(core::CoreError::bad_password())), true};
    app::host::HostConfig config;
    config.setup = ScriptedSetup{std::make_shared<std::deque<Scripted>>(1, bad)};
    // The sixth wrong password waits 60 s, here 9 s.
    config.attempts = app::host::AttemptCounts{5, 0};
    RunningHost host(server, std::move(config), 0.15);
    ASSERT_TRUE(host.next_ready());
    Technician tech(server);
    tech.connect_when_free(host.id());
    const HostStatus waiting = host.wait_status([](const HostStatus& h) {
        const auto* r = std::get_if<app::host::status::Ready>(&h);
        return r && r->wait > std::chrono::nanoseconds::zero();
    });
    EXPECT_EQ(waiting, HostStatus(app::host::status::Ready{std::nullopt, std::nullopt, true, 9s, true}));
    const auto stopped_at = std::chrono::steady_clock::now();
    const HostStatus gone = host.wait_status(
        [](const HostStatus& h) { return std::holds_alternative<app::host::status::Stopped>(h); });
    const auto& stopped = std::get<app::host::status::Stopped>(gone);
    EXPECT_EQ(stopped.reason, "conexão encerrada pelo outro lado");
    // What is left of the wait, not the next link's first back-off.
    EXPECT_GT(stopped.retry_in, 3s);
    EXPECT_LE(stopped.retry_in, 9s);
    // Told before the wait is over, which it still runs to its end.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 8s);
    EXPECT_TRUE(logs.wait_for(
        kHost, "warning ligação com o servidor caiu durante a espera (conexão encerrada pelo outro lado)"))
        << ::testing::PrintToString(logs.lines(kHost));
}

// A set-up that stands for a running session the technician never ends: it hands the test the
// receiving end of the session's outgoing queue once the session is in place.
struct StubbornSession {
    using Outgoing = std::promise<core::Receiver<core::SessionMessage>>;
    std::shared_ptr<Outgoing> outgoing;

    asio::awaitable<app::Status> operator()(app::host::SetupRequest& request) const {
        return hold(outgoing, request.shared);
    }
    static asio::awaitable<app::Status> hold(std::shared_ptr<Outgoing> out,
                                             std::shared_ptr<app::host::SharedHostState> shared) {
        auto q = core::make_queue<core::SessionMessage>(16);
        {
            std::lock_guard lock(shared->session_sender_mu);
            shared->session_sender = std::move(q.first);
        }
        shared->in_session = true;
        out->set_value(std::move(q.second));
        asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await forever.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        co_return app::Status();
    }
};

TEST(HostRun, ASessionNotEndedInTimeIsCutOffWithItsLink) {
    test::LogCapture logs;
    Rendezvous server;
    auto outgoing = std::make_shared<StubbornSession::Outgoing>();
    auto session = outgoing->get_future();
    RunningHost host(server, StubbornSession{outgoing});
    host.next_ready();
    Technician tech(server);
    tech.connect(host.id());
    ASSERT_EQ(session.wait_for(20s), std::future_status::ready);
    core::Receiver<core::SessionMessage> out = session.get();
    host.command(app::host::command::EndSession{});

    const std::string reason = "sessão 1 derrubada a pedido da interface";
    ASSERT_TRUE(logs.wait_for(kHost, retry_warning(reason, 1)));
    EXPECT_TRUE(logs.wait_for(kHost, "warning suporte não encerrou a tempo; derrubando a sessão"));
    EXPECT_EQ(out.try_recv(), core::SessionMessage(core::msg::Bye{}));
    // The technician's pairing ended with the link; no Available was sent for it.
    tech.expect_released();
    host.next_ready();
    EXPECT_TRUE(logs.wait_for(kHost, registered_line(host), 2));
}

// The technician's side of an attempt: its choice, then its handshake with `password`.
core::Result<core::session::CipherPair> authenticate(Technician& tech, core::Bytes choice,
                                                     const std::string& password, core::DeviceId host) {
    if (auto r = run_for(tech.ctx, core::relay::send(tech.link->writer, std::move(choice))); !r) {
        return core::fail(r.error());
    }
    core::RelayTransport transport(tech.link->reader, tech.link->writer);
    core::session::PasswordInput input = core::session::PasswordText(password, host);
    return run_for(tech.ctx,
                   core::session::handshake(transport, core::session::Role::Technician, std::move(input)));
}

// The technician's side of a session: sealed messages both ways.
struct TechSession {
    Technician& tech;
    core::session::CipherPair ciphers;

    core::Result<core::SessionMessage> recv() {
        auto record = run_for(tech.ctx, core::relay::recv(tech.link->reader));
        if (!record) return core::fail(record.error());
        auto plain = core::session::open(ciphers.receiving, *record);
        if (!plain) return core::fail(plain.error());
        return core::wire::decode_message(*plain);
    }
    void send(const core::SessionMessage& m) {
        auto plain = core::wire::encode_message(m);
        auto record = core::session::seal(ciphers.sending, *plain);
        ASSERT_TRUE(record);
        ASSERT_TRUE(run_for(tech.ctx, core::relay::send(tech.link->writer, std::move(*record))));
    }
};

// Connects to the host once it is free, chooses the relay and authenticates with `password`.
core::Result<TechSession> open_session(Technician& tech, const RunningHost& host,
                                       const std::string& password) {
    tech.connect_when_free(host.id());
    auto ciphers = authenticate(tech, {0, 0}, password, host.id());
    if (!ciphers) return core::fail(ciphers.error());
    return TechSession{tech, std::move(*ciphers)};
}

// This build's set-up on the test server, ready for the technician there.
class HostSetup : public ::testing::Test {
protected:
    test::LogCapture logs;
    Rendezvous server;
    RunningHost host{server, app::p2p::establish_session};
    std::optional<std::string> password = host.next_ready();
    Technician tech{server};
};

TEST_F(HostSetup, AuthenticatesOnTheRelayAndRunsTheSession) {
    // A wrong password: the handshake refuses it and the host waits.
    tech.connect(host.id());
    auto refused = authenticate(tech, {0, 0}, "errada-0000", host.id());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), core::CoreError::bad_password());
    tech.expect_released();
    ASSERT_TRUE(
        logs.wait_for(kHost, "warning senha incorreta (tentativa 1); aguardando 2s antes de aceitar outra"));
    password = host.next_ready(password);

    // The right one: the session opens with SessionInfo (no injector here, so no control),
    // answers a ping, and ends on Bye with the host free again.
    auto session = open_session(tech, host, *password);
    ASSERT_TRUE(session) << session.error().message();
    EXPECT_EQ(session->recv(), core::SessionMessage(core::msg::SessionInfo{false}));
    host.wait_status([](const HostStatus& s) {
        const auto* in = std::get_if<app::host::status::InSession>(&s);
        return in && !in->direct;
    });
    session->send(core::msg::Ping{5, 6});
    EXPECT_EQ(session->recv(), core::SessionMessage(core::msg::Pong{5, 6}));
    session->send(core::msg::Bye{});
    tech.expect_released();
    EXPECT_TRUE(logs.wait_for(kHost, "info sessão autenticada (via relay); canal cifrado ativo"));
    EXPECT_TRUE(logs.wait_for(kHost, "info sessão encerrada"));
    EXPECT_NE(host.next_ready(password), password);
}

// The window's end request reaches the technician as Bye through the running session; a
// technician that ignores it has the session dropped, the loop cancelled wherever it waits.
TEST_F(HostSetup, TheEndRequestSendsByeAndDropsAnIgnoringTechnician) {
    auto session = open_session(tech, host, *password);
    ASSERT_TRUE(session) << session.error().message();
    EXPECT_EQ(session->recv(), core::SessionMessage(core::msg::SessionInfo{false}));
    host.wait_status(
        [](const HostStatus& s) { return std::holds_alternative<app::host::status::InSession>(s); });
    host.command(app::host::command::EndSession{});
    EXPECT_EQ(session->recv(), core::SessionMessage(core::msg::Bye{}));
    EXPECT_TRUE(logs.wait_for(kHost, "warning suporte não encerrou a tempo; derrubando a sessão"));
    tech.expect_released();
    host.next_ready(password);
}

TEST_F(HostSetup, EndsAttemptsThatCannotGoOn) {
    // A direct choice with nothing prepared for it.
    tech.connect(host.id());
    ASSERT_TRUE(run_for(tech.ctx, core::relay::send(tech.link->writer, core::Bytes{0, 1})));
    tech.expect_released();
    EXPECT_TRUE(logs.wait_for(kHost, "warning suporte pediu conexão direta sem preparação; recusando"));
    EXPECT_TRUE(logs.wait_for(
        kHost, "warning falha ao estabelecer a sessão: mensagem inesperada nesta etapa do protocolo"));

    // A technician who never chooses gives the host back after the bound.
    tech.connect_when_free(host.id());
    tech.expect_released();
    EXPECT_TRUE(logs.wait_for(
        kHost, "warning falha ao estabelecer a sessão: o suporte não escolheu o transporte a tempo"));

    // A technician who leaves during the set-up ends it.
    {
        Technician leaving(server);
        leaving.connect_when_free(host.id());
        ASSERT_TRUE(logs.wait_for(kHost, "info suporte conectou; preparando a sessão...", 3));
    }
    EXPECT_TRUE(
        logs.wait_for(kHost, "warning falha ao estabelecer a sessão: conexão encerrada pelo outro lado"));
    EXPECT_TRUE(logs.wait_for(kHost, without_proof_line(3, 8)));
    // None of them reached a proof: the password stays, and it still opens a session.
    auto session = open_session(tech, host, *password);
    ASSERT_TRUE(session) << session.error().message();
    EXPECT_EQ(session->recv(), core::SessionMessage(core::msg::SessionInfo{false}));
    session->send(core::msg::Bye{});
    tech.expect_released();
}

// One technician attempt whatever becomes of it: a session that opens is ended with Bye; one
// that does not ends when the server says the host let go (PeerGone, which a handshake still
// waiting reads as the end of the session's stream). Whether a session opened.
bool attempt(Technician& tech, const RunningHost& host, const std::string& password) {
    tech.connect(host.id());
    auto ciphers = authenticate(tech, {0, 0}, password, host.id());
    if (!ciphers) {
        if (ciphers.error() != core::CoreError::closed()) tech.expect_released();
        return false;
    }
    TechSession session{tech, std::move(*ciphers)};
    EXPECT_EQ(session.recv(), core::SessionMessage(core::msg::SessionInfo{false}));
    session.send(core::msg::Bye{});
    tech.expect_released();
    return true;
}

// The server misbehaves once at one moment of the link; the host comes back every time, and
// the next technician gets a whole session. A link that the server closed or cut is given up
// and connected again; anything else the server says during a set-up ends that attempt only.
TEST(HostRecovery, EveryServerFaultIsFollowedByACleanSession) {
    struct Row {
        const char* injected;
        bool relinks;
    };
    const Row rows[] = {
        {"hello*1=close", true},
        {"hello*1=cut", true},
        {"register*1=close", true},
        {"register*1=cut", true},
        {"registered*1=close", true},
        {"registered*1=cut", true},
        {"connected*1=close", true},
        {"connected*1=cut", true},
        {"connected*1=malformed", false},
        {"connected*1=oversize", false},
        {"connected*1=wait:20", false},
        {"connected*1=hello", false},
        {"connected*1=registered", false},
        {"connected*1=peer-connected", false},
        {"connected*1=peer-candidates", false},
        {"connected*1=peer-gone", false},
        {"connected*1=relay", false},
        {"connected*1=relay:0000", false},
        {"connected*1=slow-relay:20:0000", false},
        {"connected*1=error:Protocol", false},
        {"available*1=close", true},
        {"available*1=cut", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.injected);
        test::LogCapture logs;
        Rendezvous server({"--inject", row.injected});
        RunningHost host(server, app::p2p::establish_session);
        // The technician's own hello comes once the host has met the faults of the first moments.
        ASSERT_TRUE(logs.wait_for(kHost, registered_line(host)));
        Technician tech(server);
        const std::string_view moment = std::string_view(row.injected).substr(0, 9);
        const bool before_registration = moment.starts_with("hello") || moment.starts_with("register*");
        std::optional<std::string> password;
        bool ran = false;
        if (moment.starts_with("connected") || moment.starts_with("available")) {
            password = host.next_ready();
            ASSERT_TRUE(password);
            ran = attempt(tech, host, *password);
        }
        // The host is back once the link that follows has registered. A new link draws a new
        // password, and so does a session that ran; an attempt that ended before its proof
        // leaves the password as it was.
        const std::size_t registrations = row.relinks && !before_registration ? 2 : 1;
        ASSERT_TRUE(logs.wait_for(kHost, registered_line(host), registrations));
        if (row.relinks) {
            password = host.next_ready();
        } else if (ran) {
            password = host.next_ready(password);
        }
        ASSERT_TRUE(password);

        auto session = open_session(tech, host, *password);
        ASSERT_TRUE(session) << session.error().message();
        EXPECT_EQ(session->recv(), core::SessionMessage(core::msg::SessionInfo{false}));
        session->send(core::msg::Ping{1, 2});
        EXPECT_EQ(session->recv(), core::SessionMessage(core::msg::Pong{1, 2}));
        session->send(core::msg::Bye{});
        tech.expect_released();

        const bool retried = std::ranges::any_of(warnings(logs), [](const std::string& w) {
            return w.find("ligação com o servidor caiu") != std::string::npos;
        });
        EXPECT_EQ(retried, row.relinks);
    }
}

// Whoever knows the ID can connect and leave before proving anything, again and again: the
// password stays (no new derivation, box or Ready), each such attempt waits as a wrong password
// would, and a wrong proof still draws a new password.
TEST(HostSetupBurst, AttemptsWithoutAProofKeepThePassword) {
    test::LogCapture logs;
    Rendezvous server;
    app::host::HostConfig config;
    config.setup = app::p2p::establish_session;
    // The waits between attempts pass a thousand times faster; the technician's choice and its
    // hello may take their time here (scaled, the handshake's limit would be 30 ms).
    config.durations.choice_wait = std::chrono::seconds(20'000);
    config.durations.handshake_limit = std::chrono::seconds(20'000);
    RunningHost host(server, std::move(config), 0.001);
    const std::optional<std::string> password = host.next_ready();
    ASSERT_TRUE(password);
    const int waits[] = {2, 4, 8, 16, 32, 60, 60, 60};
    for ([[maybe_unused]] const int wait : waits) {
        Technician stranger(server);
        stranger.connect_when_free(host.id());
        stranger.choose_relay_and_say_hello();
        EXPECT_TRUE(std::holds_alternative<core::handshake::Hello>(stranger.host_says()));
    }
    for (std::size_t i = 0; i < std::size(waits); ++i) {
        EXPECT_TRUE(logs.wait_for(kHost, without_proof_line(static_cast<int>(i) + 1, waits[i])));
    }
    EXPECT_EQ(host.wait_status([](const HostStatus&) { return true; }),
              HostStatus(app::host::status::Ready{password}));

    Technician tech(server);
    tech.connect_when_free(host.id());
    auto refused = authenticate(tech, {0, 0}, "errada-0000", host.id());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), core::CoreError::bad_password());
    tech.expect_released();
    EXPECT_TRUE(logs.wait_for(kHost, wrong_password_line(1, 2)));
    // The new password says that it follows a wrong try; the first one did not.
    const HostStatus after = host.wait_status([&](const HostStatus& h) {
        const auto* r = std::get_if<app::host::status::Ready>(&h);
        return r && r->password != password;
    });
    EXPECT_TRUE(std::get<app::host::status::Ready>(after).after_wrong_password);
}

TEST(HostSetupUnattended, AFixedPasswordIsTheOnlyOneAccepted) {
    test::LogCapture logs;
    Rendezvous server;
    auto identity = std::make_shared<const core::DeviceIdentity>(core::identity::generate_device_key());
    auto key = core::crypto::hash_password("senha-fixa-123", identity->device_id());
    ASSERT_TRUE(key);
    RunningHost host(server, app::p2p::establish_session,
                     std::make_shared<const core::PasswordKey>(std::move(*key)), identity);
    // No one-time password is drawn, so none is shown.
    EXPECT_EQ(host.next_ready(), std::nullopt);
    Technician tech(server);
    auto session = open_session(tech, host, "senha-fixa-123");
    ASSERT_TRUE(session) << session.error().message();
    EXPECT_EQ(session->recv(), core::SessionMessage(core::msg::SessionInfo{false}));
    session->send(core::msg::Bye{});
    tech.expect_released();
    EXPECT_TRUE(logs.wait_for(kHost, "info sessão autenticada (via relay); canal cifrado ativo"));
}

}  // namespace
