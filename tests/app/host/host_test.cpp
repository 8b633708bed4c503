// The host's rules that need no server: back-off and wrong-password waits, which errors end
// the host, the ID box, the technician's choice, the console line, and the window's commands
// with the end watchdog.

#include "host/host.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "host/console_host.hpp"
#include "p2p/p2p.hpp"
#include "support/log_capture.hpp"
#include "telvano/core/crypto/identity.hpp"

namespace {

using namespace telvano;
using namespace std::chrono_literals;
using app::Error;
using core::CoreError;

// Each delay is recorded before it is advanced, so the list begins with kFirstRetry itself.
// Doubling 16 would give 32, which is cut to 30, and 30 stays 30, so the last three entries are
// equal.
TEST(HostBackOff, DoublesFromOneSecondUpToThirty) {
    std::vector<long> delays;
    std::chrono::seconds d = app::host::kFirstRetry;
    for (int i = 0; i < 8; ++i) {
        delays.push_back(d.count());
        d = app::host::next_retry_delay(d);
    }
    EXPECT_EQ(delays, (std::vector<long>{1, 2, 4, 8, 16, 30, 30, 30}));
}

TEST(HostBackOff, WrongPasswordWaitsGrowToSixty) {
    // Each pair is the attempt count and its wait in seconds: two to the power of the count up to
    // 32 at the fifth attempt, then 60, because 64 would pass the limit. The count of 40 covers a
    // power that no longer fits 32 bits and must still give 60.
    const std::pair<std::uint32_t, long> cases[] = {{1, 2},  {2, 4},  {3, 8},  {4, 16},
                                                    {5, 32}, {6, 60}, {7, 60}, {40, 60}};
    for (const auto& [attempts, seconds] : cases) {
        EXPECT_EQ(app::host::wrong_password_wait(attempts).count(), seconds) << attempts;
    }
}

// The same server words are fatal or not depending on where they were met. An error under
// connect_context comes from before the server proved its key, and its words alone must not end
// the host. A version or key mismatch is judged by its kind, so it stays fatal under that or any
// other context tried here.
TEST(HostFatal, DecidesByKindAndByTheServersWordsOnceItIsVerified) {
    const std::string ctx = app::host::connect_context("127.0.0.1:7000");
    const std::string takeover = "outra instância deste dispositivo assumiu o ID";
    const std::string proof = "a prova de posse do ID não confere";
    struct Case {
        const char* name;
        Error error;
        bool fatal;
        // A takeover is a narrower case of a fatal error: each row that sets this also sets fatal,
        // while a refused proof is fatal without being a takeover.
        bool takeover;
    };
    // Two rows share the prefix "registro recusado: " and differ only in what follows: the refused
    // proof is fatal, the ID already registered on another connection is not, so the host may try
    // again.
    const Case cases[] = {
        {"other version", Error(CoreError::version(1, 2)).context(ctx), true, false},
        {"server key mismatch", Error(CoreError::server_key_mismatch()).context(ctx), true, false},
        {"mismatch under more context", Error(CoreError::server_key_mismatch()).context("a").context("b"),
         true, false},
        {"takeover while waiting", Error::message("servidor: " + takeover), true, true},
        {"takeover at registration", Error::message("registro recusado: " + takeover), true, true},
        {"proof refused at registration", Error::message("registro recusado: " + proof), true, false},
        {"takeover in a relayed read", Error(CoreError::server(takeover)), true, true},
        {"takeover before the server proved itself", Error(CoreError::server(takeover)).context(ctx), false,
         false},
        {"proof refused before the server proved itself", Error(CoreError::server(proof)).context(ctx), false,
         false},
        {"closed", Error(CoreError::closed()), false, false},
        {"crypto under context", Error(CoreError::crypto()).context(ctx), false, false},
        {"already registered",
         Error::message("registro recusado: este ID já está registrado em outra conexão"), false, false},
        {"forced end", Error::message("sessão 3 derrubada a pedido da interface"), false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(app::host::is_fatal(c.error), c.fatal) << c.name;
        EXPECT_EQ(app::host::is_takeover(c.error), c.takeover) << c.name;
    }
}

// A device whose ID is 123 456 789 is not at hand; any identity shows the same layout.
std::string id_line(const core::DeviceIdentity& identity) {
    // The key is generated anew on each run, so the expected line has to be built from the
    // identity and cannot be a fixed text.
    return "  Seu ID:    " + core::id::fmt_device_id(identity.device_id()) + "\n";
}

TEST(HostIdBox, ShowsTheIdAndThePasswordAsThePassRequires) {
    const core::DeviceIdentity identity = core::identity::generate_device_key();
    // The box is compared as one whole text, so the 42 signs, the blank line before the box and
    // the one after it are all part of what is checked.
    const std::string rule(42, '=');
    const std::string top = "\n" + rule + "\n" + id_line(identity);
    const std::string bottom = rule + "\n\n";
    // OneTime carries the password's text beside the key, because the box prints it. Fixed has
    // only the key, so its box can say no more than that the password is kept in the vault.
    const app::host::SessionPassword once =
        app::host::OneTime("abcdefghjk", std::make_shared<const core::PasswordKey>());
    const app::host::SessionPassword fixed = app::host::Fixed{std::make_shared<const core::PasswordKey>()};
    const std::string view_only = "  (somente visualização: mouse e teclado desligados)\n";
    const std::string once_lines = "  Senha:     abcdefghjk\n  (senha de sessão: muda a cada atendimento)\n";
    const std::string fixed_lines =
        "  Senha:     (fixa, guardada no cofre)\n  (acesso não supervisionado ATIVO)\n";

    // The last argument tells whether control is allowed. When it is false, one more line comes
    // after the password lines and before the closing rule; the password lines themselves do not
    // change.
    EXPECT_EQ(app::host::id_box(identity, once, true), top + once_lines + bottom);
    EXPECT_EQ(app::host::id_box(identity, fixed, true), top + fixed_lines + bottom);
    EXPECT_EQ(app::host::id_box(identity, once, false), top + once_lines + view_only + bottom);
    EXPECT_EQ(core::id::fmt_device_id(core::DeviceId{123456789}), "123 456 789");
}

TEST(ConsoleHost, LinkDownLineCountsWholeSeconds) {
    using app::host::status::Stopped;
    EXPECT_EQ(app::main::link_down_line(Stopped{"erro x", 4s}),
              "sem ligação com o servidor (erro x); nova tentativa em 4s\n");
    // Part seconds are cut off and not rounded: 1500 ms prints as 1s, where rounding would give
    // 2s.
    EXPECT_EQ(app::main::link_down_line(Stopped{"y", 1500ms}),
              "sem ligação com o servidor (y); nova tentativa em 1s\n");
    EXPECT_EQ(app::main::link_down_line(Stopped{"z", 0s}),
              "sem ligação com o servidor (z); nova tentativa em 0s\n");
}

// The command listener and the watchdog against a stand-in session: its outgoing queue, the
// flags and the cancel counter.
struct Commands : ::testing::Test {
    // The listener is a coroutine on ctx and moves only inside run_for(). Between two runs a test
    // can therefore change the session's state and read the queues without the listener acting in
    // the middle.
    Commands() {
        app::host::HostConfig config;
        config.durations.end_grace = 5s;
        config.durations.scale = 0.01;  // the 5 s grace takes 50 ms
        shared = std::make_shared<app::host::SharedHostState>(config);
        auto q = core::make_queue<app::host::HostCommand>(16);
        commands.emplace(std::move(q.first));
        asio::co_spawn(ctx, app::host::ui_commands(std::move(q.second), shared), asio::detached);
    }

    // A session whose outgoing queue the test reads.
    core::Receiver<core::SessionMessage> start_session(std::size_t room = 16) {
        auto q = core::make_queue<core::SessionMessage>(room);
        // A request to end is bound to the number of the session it was made for, so each start
        // must raise it; otherwise a watchdog could not tell an old session from the one running
        // now.
        shared->session_seq.fetch_add(1);
        shared->in_session = true;
        std::lock_guard lock(shared->session_sender_mu);
        shared->session_sender = std::move(q.first);
        // The member of a local pair is not moved by a plain return, so the move is spelled out.
        return std::move(q.second);
    }
    // Only the flag and the sender are cleared. session_seq stays as it is, since it changes at
    // the start of a session and not at its end.
    void end_session() {
        shared->in_session = false;
        std::lock_guard lock(shared->session_sender_mu);
        shared->session_sender.reset();
    }
    // ASSERT_EQ leaves only this helper when it fails: the test is marked as failed, but the
    // caller goes on with its next line.
    void send(app::host::HostCommand c) { ASSERT_EQ(commands->try_send(std::move(c)), core::TrySend::Sent); }
    void run_for(std::chrono::milliseconds d) {
        // An io_context that has run out of work stays stopped, and a later run would return at
        // once without restart().
        ctx.restart();
        ctx.run_for(d);
    }
    std::uint64_t cancels() const { return shared->session_cancel.get(); }

    // Declared first, so it captures before the constructor starts the listener and is destroyed
    // after the other members.
    test::LogCapture logs;
    asio::io_context ctx;
    std::shared_ptr<app::host::SharedHostState> shared;
    std::optional<core::Sender<app::host::HostCommand>> commands;
};

TEST_F(Commands, EndSessionWithoutASessionDoesNothing) {
    send(app::host::command::EndSession{});
    // Three times the 50 ms grace: a watchdog started by mistake would have had time to raise the
    // counter.
    run_for(150ms);
    EXPECT_TRUE(logs.lines("telvano_app::host").empty());
    EXPECT_EQ(cancels(), 0u);
}

TEST_F(Commands, EndSessionSendsByeAndCutsOffOnlyAStubbornSession) {
    // Ended by the technician within the grace: no warning, no cut.
    auto out = start_session();
    send(app::host::command::EndSession{});
    // Short enough to stay inside the 50 ms grace, so the session can still end by itself before
    // the watchdog looks.
    run_for(20ms);
    EXPECT_EQ(out.try_recv(), core::SessionMessage(core::msg::Bye{}));
    end_session();
    run_for(150ms);
    EXPECT_EQ(cancels(), 0u);

    // A newer session started within the grace is left alone.
    auto second = start_session();
    send(app::host::command::EndSession{});
    run_for(20ms);
    // The request belongs to the second session. in_session stays true throughout, so only the
    // raised session number can tell the watchdog that its session is over.
    auto third = start_session();
    run_for(150ms);
    EXPECT_EQ(cancels(), 0u);

    // Still running after the grace: cut off once per request.
    send(app::host::command::EndSession{});
    // The two requests are not merged: each queues its own Bye and brings its own cut.
    send(app::host::command::EndSession{});
    run_for(150ms);
    EXPECT_EQ(third.try_recv(), core::SessionMessage(core::msg::Bye{}));
    EXPECT_EQ(third.try_recv(), core::SessionMessage(core::msg::Bye{}));
    EXPECT_EQ(cancels(), 2u);
    const auto lines = logs.lines("telvano_app::host");
    // Four requests were made in this test, one to each of the first two sessions and two to the
    // third. Only the last two outlived the grace, hence two warnings.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "info interface pediu para encerrar a sessão"), 4);
    EXPECT_EQ(
        std::count(lines.begin(), lines.end(), "warning suporte não encerrou a tempo; derrubando a sessão"),
        2);
}

// A session's own end (the sharing stopped on this computer) is Encerrar's, for that session
// only: one that comes after the session ended leaves the next alone.
TEST_F(Commands, ASessionsOwnEndIsEncerrarsForThatSessionOnly) {
    auto out = start_session();
    const std::uint64_t first = shared->session_seq.load();
    // The free function is meant here, so it is qualified: the fixture has a method of the same
    // name that only imitates the end of a session.
    app::host::end_session(shared, ctx.get_executor(), "parou aqui", first);
    run_for(20ms);
    EXPECT_EQ(out.try_recv(), core::SessionMessage(core::msg::Bye{}));
    end_session();
    auto next = start_session();
    // The number is that of the session already over. The call must send no Bye to the next one,
    // cut nothing and log nothing, which is why a single line is expected at the end.
    app::host::end_session(shared, ctx.get_executor(), "parou aqui", first);
    run_for(150ms);
    EXPECT_EQ(next.try_recv(), std::nullopt);
    EXPECT_EQ(cancels(), 0u);
    const auto lines = logs.lines("telvano_app::host");
    EXPECT_EQ(lines, std::vector<std::string>{"info parou aqui"});
}

TEST_F(Commands, EndSessionCutsOffATechnicianThatNeverReads) {
    // The outgoing queue is full and nothing drains it.
    auto out = start_session(1);
    // The Pong takes the only place, so there is no room for Bye and the session can end only by
    // the cut.
    ASSERT_EQ(shared->session_sender->try_send(core::msg::Pong{1, 1}), core::TrySend::Sent);
    send(app::host::command::EndSession{});
    const auto key = std::make_shared<const core::PasswordKey>();
    send(app::host::command::SetUnattended{key});
    run_for(150ms);
    EXPECT_EQ(cancels(), 1u);
    // The commands behind it were not held up either.
    {
        std::lock_guard lock(shared->unattended_mu);
        EXPECT_EQ(shared->unattended, key);
    }
    // The Pong is still at the head, so nothing was thrown out of the queue to make room for Bye.
    EXPECT_EQ(out.try_recv(), core::SessionMessage(core::msg::Pong{1, 1}));
}

TEST_F(Commands, EndSessionQueuesByeForATechnicianThatReadsSlowly) {
    // The outgoing queue is full when the request comes, and drains a while later.
    auto out = start_session(1);
    ASSERT_EQ(shared->session_sender->try_send(core::msg::Pong{1, 1}), core::TrySend::Sent);
    send(app::host::command::EndSession{});
    send(app::host::command::SetControl{false});
    // The runs before end_session() add up to 30 ms (20 + 5 + 5), which stays inside the 50 ms
    // grace.
    run_for(20ms);
    EXPECT_FALSE(shared->control_allowed.load());  // not held up behind Bye
    EXPECT_EQ(out.try_recv(), core::SessionMessage(core::msg::Pong{1, 1}));
    // Reading the Pong freed one place, but the coroutine waiting for it needs a turn of the
    // io_context to fill it.
    run_for(5ms);
    // Bye and SessionInfo each waited for the room, in the order of the commands.
    EXPECT_EQ(out.try_recv(), core::SessionMessage(core::msg::Bye{}));
    run_for(5ms);
    EXPECT_EQ(out.try_recv(), core::SessionMessage(core::msg::SessionInfo{false}));
    // The technician ends the session within the grace: no cut.
    end_session();
    run_for(150ms);
    EXPECT_EQ(cancels(), 0u);
}

TEST_F(Commands, RevokingControlDropsTheSessionsQueuedInput) {
    auto out = start_session();
    auto [input_tx, input_rx] = core::make_queue<core::InputEvent>(8);
    {
        std::lock_guard lock(shared->session_sender_mu);
        // The purger empties the input queue without being its reader. It is published beside the
        // sender and guarded by the same mutex.
        shared->session_input = input_tx.purger();
    }
    const core::InputEvent text = core::input::Text{"queued"};
    ASSERT_EQ(input_tx.try_send(text), core::TrySend::Sent);
    send(app::host::command::SetControl{true});
    run_for(20ms);
    EXPECT_EQ(input_rx.size(), 1u);  // allowing keeps what waits
    send(app::host::command::SetControl{false});
    run_for(20ms);
    // The text was queued while control was allowed, yet it must not be typed after control is
    // taken away.
    EXPECT_EQ(input_rx.try_recv(), std::nullopt);
    EXPECT_EQ(out.try_recv(), core::SessionMessage(core::msg::SessionInfo{true}));
    EXPECT_EQ(out.try_recv(), core::SessionMessage(core::msg::SessionInfo{false}));
}

TEST_F(Commands, SetControlAndSetUnattendedChangeTheSharedState) {
    // No session is running: the flag must change all the same, with no technician to tell.
    send(app::host::command::SetControl{false});
    run_for(20ms);
    EXPECT_FALSE(shared->control_allowed);

    auto out = start_session();
    send(app::host::command::SetControl{true});
    run_for(20ms);
    EXPECT_TRUE(shared->control_allowed);
    EXPECT_EQ(out.try_recv(), core::SessionMessage(core::msg::SessionInfo{true}));

    const auto key = std::make_shared<const core::PasswordKey>();
    send(app::host::command::SetUnattended{key});
    run_for(20ms);
    {
        std::lock_guard lock(shared->unattended_mu);
        EXPECT_EQ(shared->unattended, key);
    }
    // A null key turns unattended access off. It logs the same line as setting a key, so the
    // expected log holds that line twice.
    send(app::host::command::SetUnattended{nullptr});
    run_for(20ms);
    {
        std::lock_guard lock(shared->unattended_mu);
        EXPECT_FALSE(shared->unattended);
    }
    EXPECT_EQ(logs.lines("telvano_app::host"),
              (std::vector<std::string>{
                  "info controle remoto alterado pela interface allowed=false",
                  "info controle remoto alterado pela interface allowed=true",
                  "info acesso não supervisionado alterado; vale a partir da próxima sessão",
                  "info acesso não supervisionado alterado; vale a partir da próxima sessão"}));
}

TEST_F(Commands, ClosingTheQueueEndsTheListener) {
    // This is the only sender, so dropping it closes the queue; the listener's coroutine then ends
    // and gives back its copy of shared.
    commands.reset();
    run_for(100ms);
    // The listener let go of its reference to the shared state.
    EXPECT_EQ(shared.use_count(), 1);
}

}  // namespace
