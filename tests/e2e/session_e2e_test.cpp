// Sessions through the real telvano-rendezvous with the real telvano-technician: the host's side
// (link, registration, set-up, handshake, session loop) runs in this process, on the synthetic
// screen and a recording injector.

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include "e2e/in_process_host.hpp"
#include "host/host.hpp"
#include "host/relay.hpp"
#include "p2p/p2p.hpp"
#include "support/async_run.hpp"
#include "support/env_guard.hpp"
#include "support/log_capture.hpp"
#include "support/picture.hpp"
#include "support/process.hpp"
#include "support/rendezvous.hpp"
#include "support/synthetic_picture.hpp"
#include "support/technician.hpp"
#include "telvano/core/crypto/crypto.hpp"
#include "telvano/core/crypto/id.hpp"
#include "telvano/core/screen/synthetic.hpp"
#include "telvano/core/wire/link.hpp"

namespace {

using namespace telvano;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::Rendezvous;
using test::TechnicianProcess;

// Plays one attempt at a time between the host and a technician, which is either a child process
// driven by a script or a bare relay link on which the test sends its own messages. `serve` ties
// the two ends together: it starts the child, lets the host serve it on the test thread, then
// collects both results. Pictures flow from the synthetic screen to the technician's output and
// PNG, and input flows back into the `Injected` list. The tests then compare the returned status,
// the technician's lines, the host's captured log and what the host published.
constexpr std::uint32_t kWidth = 160, kHeight = 100;

// Filled from the session's injection thread and read from the test thread, so both sides take
// `mu` before they touch `events`.
struct Injected {
    std::mutex mu;
    std::vector<core::InputEvent> events;
};

// Holds a share of the list rather than the list itself, so what was recorded can still be read
// once the session has dropped its injector. Injectors made for later sessions of the same host
// append to the same list.
class RecordingInjector final : public core::InputInjector {
public:
    explicit RecordingInjector(std::shared_ptr<Injected> log) : log_(std::move(log)) {}
    // Reports success for whatever it is given, so input cannot be what ends a session here.
    core::Status inject(const core::InputEvent& e) override {
        std::lock_guard lk(log_->mu);
        log_->events.push_back(e);
        return {};
    }

private:
    std::shared_ptr<Injected> log_;
};

// The in-process host on the synthetic screen, its input recorded.
struct InProcessHost : test::SessionHost {
    // The base is built before the member, so `config` has taken its own share of `log` by the
    // time it is moved into `injected`. Both therefore point at one list.
    explicit InProcessHost(const Rendezvous& server,
                           std::shared_ptr<Injected> log = std::make_shared<Injected>())
        : SessionHost(server, config(log)), injected(std::move(log)) {}

    // Static because it runs while the base is still being built, before any member of this object
    // exists.
    static app::host::SessionConfig config(const std::shared_ptr<Injected>& log) {
        app::host::SessionConfig c;
        c.capture_factory = []() -> core::Result<std::unique_ptr<core::screen::CaptureBackend>> {
            return std::make_unique<core::screen::SyntheticScreen>(std::nullopt, 20ms, kWidth, kHeight);
        };
        // The lambda captures the pointer by value, which keeps the list alive for as long as the
        // configuration can still make injectors.
        c.input_factory = [log]() -> core::Result<std::unique_ptr<core::InputInjector>> {
            return std::make_unique<RecordingInjector>(log);
        };
        c.call = app::call::new_state_without_devices(true);
        c.lossy = false;
        return c;
    }

    std::shared_ptr<Injected> injected;
};

// The technician's arguments for `host`, waiting up to 10 s for the host to end the session.
std::vector<std::string> technician_args(const Rendezvous& server, const InProcessHost& host,
                                         const std::string& password, std::vector<std::string> more) {
    // Goes ahead of the caller's arguments: `--fault wrong-password` becomes `--end-wait-ms 10000
    // --fault wrong-password`. `more` is a copy, so the caller's list stays as it was.
    more.insert(more.begin(), {"--end-wait-ms", "10000"});
    return TechnicianProcess::login_args(server.address(), host.id_text(), password, more);
}

class SessionE2e : public ::testing::Test {
protected:
    // Both views of one attempt. A `status` without an error does not mean a clean session: a
    // record fault is only logged by the host and still leaves a value here.
    struct Served {
        app::Status status;
        TechnicianProcess::Outcome out;
    };

    // One attempt on `host`: a technician with a fresh password and `args`, and what both ended with.
    Served serve(InProcessHost& host, std::vector<std::string> args) {
        const std::string password = core::id::generate_session_password();
        // Started first, because `serve_one` keeps this thread until the attempt is over.
        TechnicianProcess tech(technician_args(server_, host, password, std::move(args)),
                               tmp_.path() / "tech.out");
        app::Status st = host.serve_one(password);
        // Waiting for the technician before serving it would hang the test, as the child needs the
        // host's answers to get to its end.
        return {std::move(st), tech.wait()};
    }

    // Declared before the server, so the directory is removed only after the server is gone.
    // Successive attempts in one test reuse `tech.out`, which works because `serve` waits for one
    // technician before the next can start.
    test::TempDir tmp_;
    Rendezvous server_;
};

TEST_F(SessionE2e, FramesInputAndThePictureReachTheTechnician) {
    test::LogCapture logs;
    InProcessHost host(server_);
    const fs::path png = tmp_.path() / "tela.png";
    // The input comes before `full,frames:2` so that the session stays up while the injection
    // thread takes the events; those still queued at `bye` would be lost.
    const auto [st, out] = serve(
        host,
        {"--script", "frames:3,ping,move:10:20,click,key:f5,full,frames:2,save,bye", "--png", png.string()});
    ASSERT_TRUE(st.has_value()) << st.error().text();
    EXPECT_EQ(out.status, 0) << out.text();
    EXPECT_TRUE(out.has("sessão autenticada (via relay)")) << out.text();
    EXPECT_TRUE(out.has("recebido: SessionInfo { control_allowed: true }")) << out.text();
    // The numbers are written out and must follow `kWidth` and `kHeight`. With tiles of 64, a
    // width of 160 needs 3 columns (2.5 rounded up) and a height of 100 needs 2 rows, which gives
    // the 6 tiles expected of the first frame.
    EXPECT_TRUE(out.has("recebido: ScreenInfo(ScreenInfo { width: 160, height: 100, tile_size: 64 })"))
        << out.text();
    // Matches the line only up to the sequence number, 1 for the script's single ping, and leaves
    // the rest of it open.
    EXPECT_TRUE(std::any_of(out.lines.begin(), out.lines.end(), [](const std::string& l) {
        return l.starts_with("recebido: Pong { seq: 1,");
    })) << out.text();
    // The first frame carries every tile of the 3 x 2 grid.
    EXPECT_TRUE(out.has("quadro 1: 6 blocos")) << out.text();

    std::uint32_t w = 0, h = 0;
    const auto picture = test::read_png_bgr(png, w, h);
    ASSERT_TRUE(picture) << out.text();
    EXPECT_EQ(w, kWidth);
    EXPECT_EQ(h, kHeight);
    EXPECT_TRUE(test::matches_synthetic(*picture, w, h, 2'000));

    {
        std::lock_guard lk(host.injected->mu);
        // The order counts. `move:10:20` gives one event, `click` gives a press and a release, and
        // `key:f5` gives one key without modifiers; the other steps of the script inject nothing.
        const std::vector<core::InputEvent> want = {
            core::input::MouseMove{10, 20},
            core::input::MouseButton{core::MouseButton::Left, true},
            core::input::MouseButton{core::MouseButton::Left, false},
            core::input::Key{core::Key::function(5), core::Modifiers{}},
        };
        EXPECT_EQ(host.injected->events, want);
    }
    const auto lines = logs.lines("telvano_app::host");
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), "info sessão autenticada (via relay); canal cifrado ativo"),
        lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "info sessão encerrada"), lines.end());
    // Must stop the test on failure, since the next line indexes the first entry.
    ASSERT_EQ(host.published.size(), 1u);
    EXPECT_FALSE(host.published[0].direct);
    EXPECT_FALSE(host.in_session);
}

// On the direct path the session runs on QUIC, to the address and port the punches opened, and
// says so to the window.
TEST_F(SessionE2e, ADirectSessionRunsOnThePunchedPath) {
    test::LogCapture logs;
    InProcessHost host(server_);
    // Input still queued at the session's end is dropped: two more frames give the injection
    // thread time to take the move before the technician leaves.
    const auto [st, out] =
        serve(host, {"--transport", "direct", "--script", "frames:2,move:3:4,frames:2,bye"});
    ASSERT_TRUE(st.has_value()) << st.error().text();
    EXPECT_EQ(out.status, 0) << out.text();
    // The address differs from run to run, so it is taken from the technician's own output: after
    // `caminho direto: A` there must also be a line `QUIC conectado a A`.
    const auto path = std::find_if(out.lines.begin(), out.lines.end(),
                                   [](const std::string& l) { return l.starts_with("caminho direto: "); });
    ASSERT_NE(path, out.lines.end()) << out.text();
    EXPECT_TRUE(out.has("QUIC conectado a " + path->substr(std::string("caminho direto: ").size())))
        << out.text();
    EXPECT_TRUE(out.has("transporte: direto")) << out.text();
    const auto lines = logs.lines("telvano_app::host");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "info suporte escolheu conexão direta; aguardando QUIC"),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "info sessão encerrada"), lines.end());
    ASSERT_EQ(host.published.size(), 1u);
    EXPECT_TRUE(host.published[0].direct);
    // Declared after `host`, so the lock is released before the host and its list can go away.
    std::lock_guard lk(host.injected->mu);
    const std::vector<core::InputEvent> want = {core::input::MouseMove{3, 4}};
    EXPECT_EQ(host.injected->events, want);
}

TEST_F(SessionE2e, AttemptsThatFailBeforeTheSession) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        core::CoreError::Kind host_error;
        int tech_status;
        std::string tech_line;
        std::optional<std::string> host_line;
    };
    // The outcomes differ on purpose: a wrong password is answered, so the technician reports the
    // refusal and exits with 3, while the other two faults just get the connection closed, which
    // the technician takes as an ordinary end with status 0.
    const std::vector<Case> cases = {
        {"wrong password",
         {"--fault", "wrong-password"},
         core::CoreError::Kind::BadPassword,
         3,
         "recusado: senha incorreta",
         std::nullopt},
        {"wrong version",
         {"--fault", "wrong-version"},
         core::CoreError::Kind::Version,
         0,
         "fim: conexão encerrada pelo outro lado",
         std::nullopt},
        {"proof first",
         {"--fault", "proof-first"},
         core::CoreError::Kind::Unexpected,
         0,
         "fim: conexão encerrada pelo outro lado",
         std::nullopt},
    };
    for (const Case& c : cases) {
        test::LogCapture logs;
        InProcessHost host(server_);
        const auto [st, out] = serve(host, c.args);
        // These two checks guard the reads after them: `error()` needs a failed status and
        // `kind()` needs a core error. A failure ends the whole test, so the case name in the
        // message tells how far it came.
        ASSERT_FALSE(st.has_value()) << c.name;
        ASSERT_TRUE(st.error().core()) << c.name << ": " << st.error().text();
        EXPECT_EQ(st.error().core()->kind(), c.host_error) << c.name << ": " << st.error().text();
        EXPECT_EQ(out.status, c.tech_status) << c.name << "\n" << out.text();
        EXPECT_TRUE(out.has(c.tech_line)) << c.name << "\n" << out.text();
        const auto lines = logs.lines("telvano_app::host");
        if (c.host_line) {
            EXPECT_NE(std::find(lines.begin(), lines.end(), *c.host_line), lines.end()) << c.name;
        }
        EXPECT_TRUE(host.published.empty()) << c.name;
    }
}

// A direct choice for which the host has no path is refused, and nothing reaches the technician.
TEST_F(SessionE2e, ADirectChoiceWithoutAPreparedPathIsRefused) {
    struct Case {
        const char* name;
        std::vector<std::string> server_args;
        bool no_p2p;
    };
    // Each case removes the path differently: through the server's arguments, through the host's
    // own switch, or, with both at their defaults, through timing alone.
    const Case cases[] = {
        {"no ticket", {"--no-ticket"}, false},
        {"direct switched off on the host", {}, true},
        // The choice comes before the technician's candidates.
        {"early choice", {}, false},
    };
    for (const Case& c : cases) {
        // A new capture for each case, so a warning logged by an earlier one cannot satisfy the
        // check.
        test::LogCapture logs;
        Rendezvous server(c.server_args);
        InProcessHost host(server);
        host.no_p2p = c.no_p2p;
        asio::io_context ctx;
        // Driven by hand so that the choice can follow the connect request at once, without
        // candidates in between.
        auto tech = test::run_for(ctx, app::relay::connect(server.address(), std::nullopt));
        ASSERT_TRUE(tech.has_value()) << c.name;
        const core::ClientMessage connect = core::client::Connect{host.id()};
        ASSERT_TRUE(test::run_for(ctx, core::relay::send_to_server(tech->writer, connect))) << c.name;
        // A payload that chooses the direct path; the relay choice used in the next test is two
        // zero bytes.
        ASSERT_TRUE(test::run_for(ctx, core::relay::send(tech->writer, core::Bytes{0x80, 0x00, 0x01})))
            << c.name;
        // Any password will do, as the refusal comes before a proof is asked for.
        const app::Status st = host.serve_one("qualquer");
        ASSERT_FALSE(st.has_value()) << c.name;
        ASSERT_TRUE(st.error().core()) << c.name << ": " << st.error().text();
        EXPECT_EQ(st.error().core()->kind(), core::CoreError::Kind::Unexpected) << c.name;
        const auto lines = logs.lines("telvano_app::host");
        EXPECT_NE(std::find(lines.begin(), lines.end(),
                            "warning suporte pediu conexão direta sem preparação; recusando"),
                  lines.end())
            << c.name;
        // No handshake message: the next thing the technician hears is that the host is free.
        std::optional<core::ServerMessage> next;
        // Passes over the server's notices about the pairing and stops at anything else, so a
        // payload from the host would fail the test instead of being skipped.
        while (!next) {
            auto m = test::run_for(ctx, core::relay::recv_from_server(tech->reader));
            ASSERT_TRUE(m.has_value()) << c.name;
            if (!std::holds_alternative<core::server::PeerConnected>(*m) &&
                !std::holds_alternative<core::server::PeerCandidates>(*m)) {
                next = std::move(*m);
            }
        }
        EXPECT_TRUE(std::holds_alternative<core::server::PeerGone>(*next))
            << c.name << ": " << core::wire::debug_server_message(*next);
    }
}

// A technician that connects and then says nothing gives the host back after the bound.
TEST_F(SessionE2e, ASilentTechnicianIsGivenUpOn) {
    // The two rounds fall silent at different steps: before the transport is chosen, and after it,
    // when the handshake is due.
    for (const bool choose : {false, true}) {
        InProcessHost host(server_);
        // Shortened before `serve_one` so that the test does not sit through the usual bounds.
        host.limits.choice = 200ms;
        host.limits.handshake = 200ms;
        host.limits.prep.candidate_wait = 200ms;
        asio::io_context ctx;
        auto tech = test::run_for(ctx, app::relay::connect(server_.address(), std::nullopt));
        ASSERT_TRUE(tech.has_value());
        const core::ClientMessage connect = core::client::Connect{host.id()};
        ASSERT_TRUE(test::run_for(ctx, core::relay::send_to_server(tech->writer, connect)));
        if (choose) {
            // Chooses the relay, which ends the first wait and moves the silence into the
            // authentication.
            ASSERT_TRUE(test::run_for(ctx, core::relay::send(tech->writer, core::Bytes{0, 0})));
        }
        // The link in `tech` stays open meanwhile, so it is the bound that ends the attempt and
        // not a closed connection. The text of the error tells which bound it was.
        const app::Status st = host.serve_one("qualquer");
        ASSERT_FALSE(st.has_value());
        EXPECT_EQ(st.error().text(), choose ? "o suporte não concluiu a autenticação a tempo"
                                            : "o suporte não escolheu o transporte a tempo");
    }
}

TEST_F(SessionE2e, RecordFaultsEndTheSession) {
    for (const char* fault : {"tampered-record", "replayed-counter"}) {
        test::LogCapture logs;
        InProcessHost host(server_);
        const auto [st, out] = serve(host, {"--fault", fault, "--script", ""});
        // The handshake had succeeded, so the attempt counts as served; the fault shows only in
        // the warning below.
        EXPECT_TRUE(st.has_value()) << fault;
        EXPECT_EQ(out.status, 0) << fault << "\n" << out.text();
        EXPECT_TRUE(out.has("fim: conexão encerrada pelo outro lado")) << fault << "\n" << out.text();
        const auto lines = logs.lines("telvano_app::host");
        EXPECT_NE(std::find(lines.begin(), lines.end(),
                            "warning erro na sessão: falha na verificação criptográfica"),
                  lines.end())
            << fault;
        EXPECT_NE(std::find(lines.begin(), lines.end(), "info sessão encerrada"), lines.end()) << fault;
    }
}

TEST_F(SessionE2e, AbruptCloseEndsTheSessionQuietly) {
    test::LogCapture logs;
    InProcessHost host(server_);
    const auto [st, out] = serve(host, {"--fault", "abrupt-close", "--script", "frames:2"});
    EXPECT_TRUE(st.has_value());
    EXPECT_EQ(out.status, 0) << out.text();
    // Compares the prefix alone, so a session error of any kind fails the test. It is the same
    // prefix under which the record faults are logged.
    for (const auto& l : logs.lines("telvano_app::host"))
        EXPECT_FALSE(l.starts_with("warning erro na sessão")) << l;
    EXPECT_FALSE(host.in_session);
}

// Each session starts an injection thread, a capture thread and the stream's tasks; none of them,
// nor any socket or pipe, may outlive its session.
TEST_F(SessionE2e, SessionsInARowLeaveNoThreadsOrDescriptors) {
    InProcessHost host(server_);
    // A failed `ASSERT_` leaves only this lambda; the test itself goes on to the next step.
    const auto one_session = [&] {
        const auto [st, out] = serve(host, {"--script", "frames:2,bye"});
        ASSERT_TRUE(st.has_value()) << st.error().text();
        ASSERT_EQ(out.status, 0) << out.text();
    };
    // The pools keep their threads for a while; they are warm after the first session.
    one_session();
    // Polls until the thread count is down to `limit`, for at most 300 rounds of 10 ms, about 3 s.
    const auto settle = [](std::size_t limit) {
        for (int i = 0; i < 300 && test::dir_entries("/proc/self/task") > limit; ++i)
            std::this_thread::sleep_for(10ms);
    };
    // A running process has at least one thread, so a limit of 0 is out of reach and this is a
    // full 3 s pause before the baseline is taken.
    settle(0);
    const std::size_t threads = test::dir_entries("/proc/self/task");
    // The host lives through both counts, so its own sockets and threads are part of the baseline
    // as well as of the final figure.
    const std::size_t fds = test::dir_entries("/proc/self/fd");
    for (int i = 0; i < 8; ++i) one_session();
    settle(threads);
    // The blocking pool keeps idle threads for 10 s and may have grown by a thread or two in
    // the meantime; a thread left behind by each session would show as eight.
    EXPECT_LE(test::dir_entries("/proc/self/task"), threads + 2);
    // No slack here, unlike for threads: one descriptor left behind by each session would show as
    // `fds + 8`.
    EXPECT_EQ(test::dir_entries("/proc/self/fd"), fds);
}

}  // namespace
