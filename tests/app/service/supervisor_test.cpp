#include "service/supervisor.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "service/agent.hpp"
#include "service/agent_launch.hpp"
#include "service/attempts_file.hpp"
#include "support/env_guard.hpp"
#include "support/fake_sessions.hpp"
#include "telvano/core/crypto/id.hpp"

namespace telvano::app::service {
namespace {

using namespace std::chrono_literals;
using platform::session::ConsoleSession;
using test::FakeSessions;
using test::read_all;
using test::TempDir;

TEST(AgentArguments, ServerOptionsThenTheHostSubcommand) {
    EXPECT_EQ(agent_arguments(config::ServiceConfig{"srv:7000", std::nullopt, false}, "c2/Default"),
              (std::vector<std::string>{"--server", "srv:7000", "host", "--agent", "--agent-desktop",
                                        "c2/Default"}));
    EXPECT_EQ(agent_arguments(config::ServiceConfig{"srv:7000", "ab12", true}, "c1/Winlogon"),
              (std::vector<std::string>{"--server", "srv:7000", "--server-key", "ab12", "--no-p2p", "host",
                                        "--agent", "--agent-desktop", "c1/Winlogon"}));
}

ConsoleSession session(std::string id, std::string klass = "user") {
    return ConsoleSession{std::move(id), std::move(klass), "x11", static_cast<std::uint32_t>(::getuid()),
                          ":0"};
}

// A stub agent: records its pid, arguments and the secrets it was handed, records SIGTERM, and
// exits with the takeover status when told to.
class StubAgents {
public:
    StubAgents() {
        // The trap is set before the launch is recorded, so a test that saw the launch can rely on it.
        test::write_script(
            program(),
            "d='" + dir_.path().string() +
                "'\n"
                "trap 'echo $$ >> \"$d/terminated\"; exit 0' TERM\n"
                "printf '%s\\n' \"$@\" > \"$d/args.$$\"\n"
                "[ -n \"$TELVANO_AGENT_SECRETS_FD\" ] && dd bs=4096 count=1 <&3 > \"$d/secrets.$$\" "
                "2>/dev/null\n"
                "echo $$ >> \"$d/launches\"\n"
                "if [ -e \"$d/takeover\" ]; then rm \"$d/takeover\"; exit 3; fi\n"
                "sleep 100 & wait\n");
    }
    std::filesystem::path program() const { return dir_ / "agent"; }
    std::vector<int> launches() const { return pids("launches"); }
    std::vector<int> terminated() const { return pids("terminated"); }
    std::vector<std::string> args(int pid) const {
        std::vector<std::string> out;
        std::istringstream in(read_all(dir_ / ("args." + std::to_string(pid))));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    std::string secrets(int pid) const { return read_all(dir_ / ("secrets." + std::to_string(pid))); }
    void take_over_next() const { test::write_all(dir_ / "takeover", ""); }

private:
    std::vector<int> pids(const std::string& file) const {
        std::vector<int> out;
        std::istringstream in(read_all(dir_ / file));
        for (int pid; in >> pid;) out.push_back(pid);
        return out;
    }
    TempDir dir_;
};

bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 1000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

// The supervision loop on its own thread with a short period, the real launcher, stub agents.
class SupervisionTest : public ::testing::Test {
protected:
    void start(LaunchSettings launch = {}) {
        launch.program = stubs.program().string();
        launch.grace = 2s;
        launcher = std::make_unique<SessionLauncher>(std::move(launch));
        SupervisorSettings settings{config::ServiceConfig{"srv:7000", std::nullopt, false}, 10ms};
        settings.time_scale = 0.001;  // a restart spacing of 60 ms
        supervisor = std::make_unique<Supervisor>(sessions, *launcher, std::move(settings));
        loop = std::thread([this] { supervisor->run(stop); });
    }
    void TearDown() override {
        stop.request();
        if (loop.joinable()) loop.join();
    }
    std::size_t launch_count() const { return stubs.launches().size(); }
    int last_launch() const { return stubs.launches().back(); }
    std::vector<std::string> expected_args(const std::string& desktop) const {
        return agent_arguments(config::ServiceConfig{"srv:7000", std::nullopt, false}, desktop);
    }

    StubAgents stubs;
    FakeSessions sessions;
    StopRequest stop;
    std::unique_ptr<SessionLauncher> launcher;
    std::unique_ptr<Supervisor> supervisor;
    std::thread loop;
};

TEST_F(SupervisionTest, KeepsOneAgentOnTheCurrentDesktop) {
    sessions.set(session("2"));
    start();
    ASSERT_TRUE(eventually([&] { return launch_count() == 1; }));
    const int first = last_launch();
    EXPECT_EQ(stubs.args(first), expected_args("2/Default"));

    // Passes with nothing changed start nothing.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(launch_count(), 1u);

    // A killed agent comes back on the same desktop.
    ::kill(first, SIGKILL);
    ASSERT_TRUE(eventually([&] { return launch_count() == 2; }));
    const int second = last_launch();
    EXPECT_EQ(stubs.args(second), expected_args("2/Default"));

    // The logon screen takes over the console: the agent is ended there and started anew.
    sessions.set(session("c1", "greeter"));
    ASSERT_TRUE(eventually([&] { return launch_count() == 3; }));
    EXPECT_EQ(stubs.terminated(), std::vector<int>{second});
    EXPECT_EQ(stubs.args(last_launch()), expected_args("c1/Winlogon"));

    // No console session: the agent is ended and none is started.
    sessions.set(std::nullopt);
    ASSERT_TRUE(eventually([&] { return stubs.terminated().size() == 2; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(launch_count(), 3u);

    // The stop request ends the agent of the moment.
    sessions.set(session("2"));
    ASSERT_TRUE(eventually([&] { return launch_count() == 4; }));
    const int fourth = last_launch();
    stop.request();
    loop.join();
    EXPECT_EQ(stubs.terminated().back(), fourth);
}

TEST_F(SupervisionTest, AnAgentWhoseIdWasTakenOverWaitsForAnotherDesktop) {
    stubs.take_over_next();
    sessions.set(session("2"));
    start();
    ASSERT_TRUE(eventually([&] { return launch_count() == 1; }));
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(launch_count(), 1u) << "relaunched on the desktop where its ID was taken over";

    sessions.set(session("2", "lock-screen"));
    ASSERT_TRUE(eventually([&] { return launch_count() == 2; }));
    EXPECT_EQ(stubs.args(last_launch()), expected_args("2/Winlogon"));
}

TEST_F(SupervisionTest, TheAgentGetsItsSecretsOverAnInheritedSocket) {
    const auto identity = core::identity::generate_device_key();
    std::array<std::uint8_t, 32> key_bytes;
    key_bytes.fill(7);
    const core::PasswordKey key{std::span<const std::uint8_t, 32>(key_bytes)};
    int calls = 0;
    LaunchSettings launch;
    launch.secrets = [&]() -> Result<core::SecretBytes> {
        ++calls;
        return agent::encode(identity, &key);
    };
    sessions.set(session("2"));
    start(std::move(launch));
    ASSERT_TRUE(eventually([&] { return launch_count() == 1; }));
    const int pid = last_launch();
    const std::string payload = stubs.secrets(pid);
    auto decoded =
        agent::decode(core::ByteView(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_EQ(decoded->secrets.identity->device_id(), identity.device_id());
    ASSERT_TRUE(decoded->secrets.unattended);
    EXPECT_TRUE(
        std::equal(key.view().begin(), key.view().end(), decoded->secrets.unattended->view().begin()));
    EXPECT_EQ(decoded->uid, ::getuid());
    EXPECT_EQ(decoded->attempts, host::AttemptCounts{});
    EXPECT_EQ(calls, 1);
}

TEST_F(SupervisionTest, ALaunchThatFailsIsTriedAgainInTheNextPass) {
    int calls = 0;
    std::mutex m;
    LaunchSettings launch;
    launch.secrets = [&]() -> Result<core::SecretBytes> {
        std::lock_guard lock(m);
        if (++calls < 3) return fail(Error::message("cofre indisponível"));
        return agent::encode(core::identity::generate_device_key(), nullptr);
    };
    sessions.set(session("2"));
    start(std::move(launch));
    ASSERT_TRUE(eventually([&] { return launch_count() == 1; }));
    std::lock_guard lock(m);
    EXPECT_EQ(calls, 3);
}

// Agents and a clock as the test plays them: each agent takes one technician attempt, whose
// outcome the test scripts, and ends when the script says. Nothing runs; pass() is called once
// per simulated second, as the service's period does.
class Simulation {
public:
    struct Script {
        Clock::duration attempt_after{500ms};  // from its start to the technician's attempt
        bool wrong = true;                     // the attempt is a wrong password, else a session
        // From the attempt to the agent's end: none for an agent that keeps running.
        std::function<std::optional<Clock::duration>(const host::AttemptCounts& after)> ends;
    };

    // What happens to the service or the desktop after each attempt the agent reported.
    enum class After { Nothing, ServiceRestarts, DesktopChanges };

    // With `kept`, the counts outlive the service in that file.
    explicit Simulation(Script script, std::optional<std::filesystem::path> kept = std::nullopt)
        : script_(std::move(script)), kept_(std::move(kept)), launcher_(*this) {
        sessions_.set(ConsoleSession{"2", "user", "x11", 1000, ":0"});
        supervisor_.emplace(sessions_, launcher_, settings());
    }

    void run_for(Clock::duration d, After after = After::Nothing) {
        for (const Clock::time_point end = now_ + d; now_ < end; now_ += 1s) {
            const std::size_t before = attempts_.size();
            supervisor_->pass();
            if (attempts_.size() == before) continue;
            if (after == After::ServiceRestarts) {
                // Its agent goes with it.
                supervisor_.reset();
                supervisor_.emplace(sessions_, launcher_, settings());
            } else if (after == After::DesktopChanges) {
                locked_ = !locked_;
                sessions_.set(ConsoleSession{"2", locked_ ? "lock-screen" : "user", "x11", 1000, ":0"});
            }
        }
    }
    Clock::duration elapsed() const { return now_ - Clock::time_point(); }
    // When each attempt came, from the start.
    const std::vector<Clock::duration>& attempts() const { return attempts_; }
    // The counts each agent was started with.
    const std::vector<host::AttemptCounts>& handed() const { return handed_; }
    std::size_t attempts_within(Clock::duration from, Clock::duration to) const {
        return static_cast<std::size_t>(std::count_if(
            attempts_.begin(), attempts_.end(), [&](Clock::duration t) { return t >= from && t < to; }));
    }

private:
    class FakeAgent final : public Agent {
    public:
        FakeAgent(Simulation& sim, host::AttemptCounts from)
            : sim_(sim), from_(from), attempt_at_(sim.now_ + sim.script_.attempt_after) {}
        std::optional<int> exit_status() override {
            if (ended_ || (end_at_ && sim_.now_ >= *end_at_)) return 1;
            return std::nullopt;
        }
        void terminate() override { ended_ = true; }
        // The outcome of its one attempt, with the wait that follows a wrong password.
        std::optional<host::AttemptReport> reported() override {
            if (reported_ || sim_.now_ < attempt_at_) return std::nullopt;
            reported_ = true;
            sim_.attempts_.push_back(attempt_at_ - Clock::time_point());
            if (!sim_.script_.wrong) {
                if (auto in = sim_.script_.ends({})) end_at_ = attempt_at_ + *in;
                return host::AttemptReport{};
            }
            const host::AttemptCounts after{from_.wrong_passwords + 1, from_.without_proof};
            if (auto in = sim_.script_.ends(after)) end_at_ = attempt_at_ + *in;
            return host::AttemptReport{after, host::wrong_password_wait(after.wrong_passwords)};
        }

    private:
        Simulation& sim_;
        host::AttemptCounts from_;
        Clock::time_point attempt_at_;
        std::optional<Clock::time_point> end_at_;
        bool reported_ = false;
        bool ended_ = false;
    };

    class FakeLauncher final : public Launcher {
    public:
        explicit FakeLauncher(Simulation& sim) : sim_(sim) {}
        Result<std::unique_ptr<Agent>> launch(const ConsoleSession&, const std::vector<std::string>&,
                                              const std::string&,
                                              const host::AttemptCounts& attempts) override {
            sim_.handed_.push_back(attempts);
            return std::unique_ptr<Agent>(std::make_unique<FakeAgent>(sim_, attempts));
        }

    private:
        Simulation& sim_;
    };

    SupervisorSettings settings() {
        SupervisorSettings s{config::ServiceConfig{"srv:7000", std::nullopt, false}, 1000ms};
        s.now = [this] { return now_; };
        s.attempts_file = kept_;
        s.wall_now = [this] {
            return std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 56)) +
                   std::chrono::duration_cast<std::chrono::system_clock::duration>(now_ -
                                                                                   Clock::time_point());
        };
        return s;
    }

    Script script_;
    std::optional<std::filesystem::path> kept_;
    bool locked_ = false;
    Clock::time_point now_{};
    std::vector<Clock::duration> attempts_;
    std::vector<host::AttemptCounts> handed_;
    FakeSessions sessions_;
    FakeLauncher launcher_;
    std::optional<Supervisor> supervisor_;
};

// Whoever can make the agent end after each attempt (the server, with a fatal answer once the
// agent is free again; the session's user, who may kill it) must not start the waits over:
// at most 10 guesses in the first 10 minutes, then no more than one a minute.
TEST(RestartedAgents, GuessesStayAsSlowAsInOneRun) {
    const struct {
        const char* name;
        std::function<std::optional<Clock::duration>(const host::AttemptCounts&)> ends;
    } attackers[] = {
        // The agent waits after the wrong password, then the server's answer ends it.
        {"fatal answer after the wait",
         [](const host::AttemptCounts& after) -> std::optional<Clock::duration> {
             return host::wrong_password_wait(after.wrong_passwords) + 100ms;
         }},
        // Ended before its wait, as soon as the outcome is known.
        {"killed after the outcome",
         [](const host::AttemptCounts&) -> std::optional<Clock::duration> { return 10ms; }},
    };
    for (const auto& attacker : attackers) {
        Simulation sim({500ms, true, attacker.ends});
        sim.run_for(70min);
        EXPECT_LE(sim.attempts_within(0min, 10min), 10u) << attacker.name;
        EXPECT_GE(sim.attempts_within(0min, 10min), 5u) << attacker.name;
        for (auto hour = 10min; hour + 60min <= sim.elapsed(); hour += 60min) {
            EXPECT_LE(sim.attempts_within(hour, hour + 60min), 60u) << attacker.name;
            EXPECT_GE(sim.attempts_within(hour, hour + 60min), 40u) << attacker.name;
        }
        // Each agent goes on from the count of the one before it.
        for (std::size_t i = 0; i < sim.handed().size(); ++i)
            EXPECT_EQ(sim.handed()[i].wrong_passwords, i) << attacker.name;
    }
}

// Neither a restart of the whole service (a crash, systemctl restart, a reboot) after every
// attempt nor a change of desktop (a login, the lock screen) after each starts the waits over:
// the service keeps the counts and the end of the wait in the machine folder and reads them
// back at its start, and holds every agent start, on any desktop, to that wait.
TEST(RestartedAgents, GuessesStaySlowWhenTheServiceOrTheDesktopChanges) {
    const struct {
        const char* name;
        Simulation::After after;
        bool killed;  // the agent also ends as soon as the outcome is known
    } cases[] = {
        {"service restarted after each attempt", Simulation::After::ServiceRestarts, false},
        {"service restarted, agent killed", Simulation::After::ServiceRestarts, true},
        {"desktop changed after each attempt", Simulation::After::DesktopChanges, false},
        {"desktop changed, agent killed", Simulation::After::DesktopChanges, true},
    };
    for (const auto& c : cases) {
        TempDir machine;
        const std::filesystem::path kept = attempts_path(machine.path());
        Simulation sim(
            {500ms, true,
             [killed = c.killed](const host::AttemptCounts& after) -> std::optional<Clock::duration> {
                 if (killed) return 10ms;
                 return host::wrong_password_wait(after.wrong_passwords) + 100ms;
             }},
            kept);
        sim.run_for(70min, c.after);
        EXPECT_LE(sim.attempts_within(0min, 10min), 10u) << c.name;
        EXPECT_GE(sim.attempts_within(0min, 10min), 5u) << c.name;
        EXPECT_LE(sim.attempts_within(10min, 70min), 60u) << c.name;
        for (std::size_t i = 0; i < sim.handed().size(); ++i)
            EXPECT_EQ(sim.handed()[i].wrong_passwords, i) << c.name;
    }
}

TEST(AttemptsFile, KeptRootOnlyAndReadBackAsWritten) {
    TempDir machine;
    const std::filesystem::path file = attempts_path(machine.path());
    auto none = load_attempts(file);
    ASSERT_TRUE(none) << none.error().text();
    EXPECT_FALSE(*none);

    const SavedAttempts saved{
        {7, 2}, std::chrono::system_clock::time_point(std::chrono::milliseconds(1'766'000'000'123))};
    ASSERT_TRUE(save_attempts(file, saved));
    EXPECT_EQ(read_all(file), "wrong_passwords = 7\nwithout_proof = 2\nnot_before = 1766000000123\n");
    EXPECT_EQ(std::filesystem::status(file).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(std::filesystem::status(file.parent_path()).permissions(), std::filesystem::perms::owner_all);
    auto back = load_attempts(file);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, saved);

    // A folder others may enter is not taken, for reading or for writing.
    std::filesystem::permissions(file.parent_path(), std::filesystem::perms::owner_all |
                                                         std::filesystem::perms::group_read |
                                                         std::filesystem::perms::group_exec);
    EXPECT_FALSE(load_attempts(file));
    EXPECT_FALSE(save_attempts(file, saved));
    std::filesystem::permissions(file.parent_path(), std::filesystem::perms::owner_all);

    for (const char* text : {"", "wrong_passwords = 7\nwithout_proof = 2\n",
                             "wrong_passwords = 4294967296\nwithout_proof = 2\nnot_before = 1\n",
                             "wrong_passwords = -1\nwithout_proof = 2\nnot_before = 1\n",
                             "wrong_passwords = 7\nwithout_proof = 2\nnot_before = 1\nmore = 1\n",
                             "without_proof = 2\nwrong_passwords = 7\nnot_before = 1\n"})
        EXPECT_FALSE(parse_attempts(text)) << text;
}

TEST(RestartedAgents, ASessionThatRanStartsOverAndALongRunIsRestartedAtOnce) {
    // Every attempt a session; each agent ends two minutes later.
    Simulation sim(
        {500ms, false, [](const host::AttemptCounts&) -> std::optional<Clock::duration> { return 2min; }});
    sim.run_for(10min);
    // Started again in the next pass after each end: 10 minutes hold 4 agents.
    ASSERT_EQ(sim.handed().size(), 5u);
    for (const host::AttemptCounts& counts : sim.handed()) EXPECT_EQ(counts, host::AttemptCounts{});
}

}  // namespace
}  // namespace telvano::app::service
