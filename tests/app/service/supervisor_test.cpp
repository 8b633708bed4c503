#include "service/supervisor.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <sstream>
#include <thread>

#include "service/agent.hpp"
#include "service/agent_launch.hpp"
#include "support/env_guard.hpp"
#include "telvano/core/crypto/id.hpp"

namespace telvano::app::service {
namespace {

using namespace std::chrono_literals;
using platform::session::ConsoleSession;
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

// The console session as the test sets it, under the test's own account.
class FakeSessions final : public SessionProvider {
public:
    std::optional<ConsoleSession> active_session() override {
        std::lock_guard lock(mutex_);
        return session_;
    }
    void set(std::optional<ConsoleSession> s) {
        std::lock_guard lock(mutex_);
        session_ = std::move(s);
    }

private:
    std::mutex mutex_;
    std::optional<ConsoleSession> session_;
};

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
        test::write_script(program(),
                           "d='" + dir_.path().string() +
                               "'\n"
                               "trap 'echo $$ >> \"$d/terminated\"; exit 0' TERM\n"
                               "printf '%s\\n' \"$@\" > \"$d/args.$$\"\n"
                               "[ -n \"$TELVANO_AGENT_SECRETS_FD\" ] && cat <&3 > \"$d/secrets.$$\"\n"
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
        supervisor = std::make_unique<Supervisor>(
            sessions, *launcher,
            SupervisorSettings{config::ServiceConfig{"srv:7000", std::nullopt, false}, 10ms});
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

TEST_F(SupervisionTest, TheAgentGetsItsSecretsOverAnInheritedPipe) {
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
    EXPECT_EQ(decoded->identity->device_id(), identity.device_id());
    ASSERT_TRUE(decoded->unattended);
    EXPECT_TRUE(std::equal(key.view().begin(), key.view().end(), decoded->unattended->view().begin()));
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

}  // namespace
}  // namespace telvano::app::service
