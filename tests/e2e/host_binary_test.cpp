// The real `telvano host --headless` (and `--agent`) against telvano-rendezvous: the ID box,
// the line while the link is down, reconnection, a takeover and Ctrl-C.

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <regex>

#include "service/agent.hpp"
#include "support/child.hpp"
#include "support/env_guard.hpp"
#include "support/rendezvous.hpp"
#include "telvano/core/crypto/crypto.hpp"
#include "telvano/core/crypto/identity.hpp"

namespace {

using telvano::test::Child;
using telvano::test::Rendezvous;
namespace fs = std::filesystem;

// A private home (file vault, configuration, log) shared by the instances a test starts in it.
class Home {
public:
    // The directories exist before a child starts, so a test can put a device.toml under config()
    // first.
    Home() {
        for (const char* d : {"home", "config", "state", "data", "programdata"})
            fs::create_directories(tmp_ / d);
    }

    fs::path config() const { return tmp_ / "config"; }

    // Each call starts a new process over the same directories, so two calls on one Home run two
    // instances of the same device. The option --server goes before the `host` subcommand and
    // host_args after it. In inherit, each pair is a descriptor of this process and the number it
    // gets in the child.
    std::unique_ptr<Child> telvano(const std::string& server, std::vector<std::string> host_args,
                                   const std::string& time_scale = "0.01",
                                   std::vector<std::string> extra_env = {},
                                   const std::vector<std::pair<int, int>>& inherit = {}) const {
        std::vector<std::string> argv = {TELVANO_BINARY_DIR "/app/telvano", "--server", server, "host"};
        argv.insert(argv.end(), host_args.begin(), host_args.end());
        extra_env.insert(extra_env.begin(), {"ProgramData=" + (tmp_ / "programdata").string(),
                                             "TELVANO_TEST_TIME_SCALE=" + time_scale});
        return std::make_unique<Child>(std::move(argv),
                                       telvano::test::private_home_env(tmp_.path(), extra_env), inherit);
    }

private:
    // Tests declare their Home before the children they start, so the children are destroyed
    // first, while these directories still exist.
    telvano::test::TempDir tmp_;
};

// The ID is nine digits in groups of three and does not start with 0: 123 456 789 matches, 012 345
// 678 does not. The password has ten characters, without the look-alikes l, o, I, O, 0 and 1.
const std::regex box(
    "\n={42}\n  Seu ID:    [1-9]\\d\\d \\d{3} \\d{3}\n  Senha:     [a-km-np-zA-HJ-NP-Z2-9]{10}\n"
    "  \\(senha de sessão: muda a cada atendimento\\)\n={42}\n\n");

// The whole status line, newline included, with the delay as announced rather than as shortened by
// the time scale: a 2 gives "nova tentativa em 2s".
std::string link_down(const std::string& reason, int seconds) {
    return "sem ligação com o servidor (" + reason + "); nova tentativa em " + std::to_string(seconds) +
           "s\n";
}

TEST(HeadlessHost, RegistersShowsItsIdAndPasswordAndEndsOnCtrlC) {
    Rendezvous server;
    Home home;
    auto host = home.telvano(server.address(), {"--headless"});
    ASSERT_TRUE(host->wait_for("(senha de sessão: muda a cada atendimento)")) << host->output();
    // Only the closing rule is followed by an empty line; after the opening one comes the ID.
    // Without this wait the search below could run on half a box.
    ASSERT_TRUE(host->wait_for("=\n\n")) << host->output();
    EXPECT_TRUE(std::regex_search(host->output(), box)) << host->output();
    EXPECT_NE(host->output().find("INFO telvano_app::host: registrado no servidor id="), std::string::npos);
    host->signal(SIGINT);
    EXPECT_EQ(host->wait_exit(), 0);
    EXPECT_NE(host->output().find("INFO telvano: encerrando"), std::string::npos) << host->output();
}

TEST(HeadlessHost, CtrlCEndsItBeforeAnyServerAnswers) {
    Home home;
    // Nothing listens on port 1 of loopback.
    auto host = home.telvano("127.0.0.1:1", {"--headless"});
    // The promise of a retry, whichever delay it names: the console prints the newest status, and
    // with the shortened waits the first retries may come and go before it looks.
    ASSERT_TRUE(host->wait_for(std::regex(
        R"(sem ligação com o servidor \(conectando ao servidor 127\.0\.0\.1:1\); nova tentativa em \d+s\n)")))
        << host->output();
    // The host has never registered here, so its clean exit cannot depend on a server's answer.
    host->signal(SIGINT);
    EXPECT_EQ(host->wait_exit(), 0);
    EXPECT_NE(host->output().find("INFO telvano: encerrando"), std::string::npos) << host->output();
}

TEST(HeadlessHost, ReconnectsWithGrowingDelaysAndSurvivesTheServerGoingAway) {
    // Three links closed before registering; the delays are shortened tenfold, not the texts.
    Rendezvous server({"--inject", "hello*3=close"});
    Home home;
    // At the default scale a 1 s delay lasts 10 ms and its line could be replaced before it is
    // printed. At 0.1 it lasts 100 ms, which matters because every one of the three lines is
    // looked for below.
    auto host = home.telvano(server.address(), {"--headless"}, "0.1");
    ASSERT_TRUE(host->wait_for("registrado no servidor")) << host->output();
    const std::string refused = "conectando ao servidor " + server.address();
    const std::string& out = host->output();
    const auto at = [&](const std::string& line) { return out.find(line); };
    // These must be assertions and come before the comparisons: a missing line gives npos, the
    // largest value, and would pass as the later one.
    ASSERT_NE(at(link_down(refused, 1)), std::string::npos) << out;
    ASSERT_NE(at(link_down(refused, 2)), std::string::npos) << out;
    ASSERT_NE(at(link_down(refused, 4)), std::string::npos) << out;
    EXPECT_LT(at(link_down(refused, 1)), at(link_down(refused, 2)));
    EXPECT_LT(at(link_down(refused, 2)), at(link_down(refused, 4)));

    // The server goes away: the registered link is followed by a 1 s wait, then the delays grow.
    server.stop();
    // The new reason tells this line from the earlier ones, and its 1 s shows that registering
    // reset the delay instead of going on from 4 s.
    ASSERT_TRUE(host->wait_for(link_down("conexão encerrada pelo outro lado", 1))) << out;
    // The 2 s line was already printed once during the injected closes, so the count of 2 asks for
    // a fresh one. The same holds for the registration and the box below.
    ASSERT_TRUE(host->wait_for(link_down(refused, 2), 2)) << out;
    // It comes back on the same port: a new link, a new box.
    server.restart(std::vector<std::string>{});
    ASSERT_TRUE(host->wait_for("registrado no servidor", 2)) << out;
    ASSERT_TRUE(host->wait_for("  Seu ID:", 2)) << out;
    host->signal(SIGINT);
    EXPECT_EQ(host->wait_exit(), 0);
}

TEST(HeadlessHost, ATakeoverStopsTheFirstInstanceForGood) {
    // The agent tells its service apart by its exit status, so that it is not started again at once.
    const std::pair<const char*, int> modes[] = {{"--headless", 1}, {"--agent", 3}};
    // A new server and home for each mode, so the second mode does not start with the first one's
    // identity.
    for (const auto& [mode, status] : modes) {
        Rendezvous server;
        Home home;
        auto first = home.telvano(server.address(), {mode});
        // The second instance starts only after this one has registered, which settles which of
        // the two loses the ID.
        ASSERT_TRUE(first->wait_for("registrado no servidor")) << first->output();
        auto second = home.telvano(server.address(), {mode});
        ASSERT_TRUE(second->wait_for("registrado no servidor")) << second->output();

        // No signal was sent to the first instance: it has to end by itself.
        EXPECT_EQ(first->wait_exit(), status) << mode << "\n" << first->output();
        EXPECT_NE(first->output().find("Error: servidor: outra instância deste dispositivo assumiu o ID\n"),
                  std::string::npos)
            << first->output();
        EXPECT_EQ(first->output().find("tentando de novo"), std::string::npos) << first->output();
        // The second instance must still be running to end with 0 on this signal, so the takeover
        // left it in place.
        second->signal(SIGTERM);
        EXPECT_EQ(second->wait_exit(), 0) << second->output();
    }
}

TEST(HeadlessHost, AssemblesItsSettingsFromTheOptionsAndDeviceToml) {
    const std::string view_only = "  (somente visualização: mouse e teclado desligados)\n";
    const std::string fixed = "  Senha:     (fixa, guardada no cofre)\n  (acesso não supervisionado ATIVO)\n";
    // An empty device_toml means that no file is written; name only labels the failures.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string device_toml;
        std::vector<std::string> shown;
        std::vector<std::string> not_shown;
    };
    // Control needs both sides to agree: --view-only wins over allow_control = true, and
    // allow_control = false is enough without any option.
    const Case cases[] = {
        {"defaults", {"--headless"}, "", {"(senha de sessão: muda a cada atendimento)"}, {view_only}},
        {"view only", {"--headless", "--view-only"}, "allow_control = true\n", {view_only}, {}},
        {"control off in device.toml", {"--headless"}, "allow_control = false\n", {view_only}, {}},
        {"password on the command line",
         {"--headless", "--password", "qualquer"},
         "",
         {fixed, "WARN telvano: senha fixa na linha de comando: só para testes; prefira `unattended set`"},
         {}},
    };
    for (const Case& c : cases) {
        Rendezvous server;
        Home home;
        if (!c.device_toml.empty()) {
            fs::create_directories(home.config() / "telvano");
            telvano::test::write_all(home.config() / "telvano/device.toml", c.device_toml);
        }
        auto host = home.telvano(server.address(), c.args);
        // The box has to be complete before the checks, or a text missing from the output would
        // prove nothing.
        ASSERT_TRUE(host->wait_for("=\n\n")) << c.name << "\n" << host->output();
        for (const auto& text : c.shown)
            EXPECT_NE(host->output().find(text), std::string::npos) << c.name << ": " << text;
        for (const auto& text : c.not_shown)
            EXPECT_EQ(host->output().find(text), std::string::npos) << c.name;
        host->signal(SIGINT);
        EXPECT_EQ(host->wait_exit(), 0) << c.name;
    }
}

TEST(HeadlessHost, AnUnreadableDeviceTomlStopsTheHostMode) {
    Home home;
    fs::create_directories(home.config() / "telvano");
    // The array is never closed, so the file does not parse. Going on with the defaults would turn
    // control on, whatever the file was meant to say.
    telvano::test::write_all(home.config() / "telvano/device.toml", "allow_control = [\n");
    auto host = home.telvano("127.0.0.1:1", {"--headless"});
    // With no server and no signal, a host that ignored the error would keep retrying, and this
    // wait would not see status 1.
    EXPECT_EQ(host->wait_exit(), 1);
    EXPECT_NE(host->output().find("Error: carregando configuração do dispositivo: "), std::string::npos)
        << host->output();
}

TEST(AgentHost, TakesTheIdentityAndFixedPasswordTheServiceHandsIt) {
    Rendezvous server;
    Home home;
    const telvano::core::DeviceIdentity identity = telvano::core::identity::generate_device_key();
    auto key = telvano::core::crypto::hash_password("senha-fixa-123", identity.device_id());
    ASSERT_TRUE(key);
    // The hash is made with this identity's device ID, so the two are handed over together, here
    // with fresh attempt counts.
    const auto payload = telvano::app::agent::handover(telvano::app::agent::encode(identity, &*key),
                                                       ::getuid(), telvano::app::host::AttemptCounts{});
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ASSERT_EQ(::write(fds[0], payload.data(), payload.size()), static_cast<ssize_t>(payload.size()));
    // Ends the payload for the reader although fds[0] stays open until the test is over.
    ASSERT_EQ(::shutdown(fds[0], SHUT_WR), 0);
    // The 3 in the variable and the 3 in the descriptor pair must match: the agent finds its end
    // of the socket by that number.
    auto agent = home.telvano(server.address(), {"--agent", "--agent-desktop", "seat0"}, "0.01",
                              {std::string(telvano::app::agent::kSecretsFdEnv) + "=3"}, {{fds[1], 3}});
    ::close(fds[1]);
    ASSERT_TRUE(agent->wait_for("(acesso não supervisionado ATIVO)")) << agent->output();
    const std::string& out = agent->output();
    // The ID comes from the identity generated above, not from one the agent made in its own home.
    EXPECT_NE(out.find("  Seu ID:    " + telvano::core::id::fmt_device_id(identity.device_id()) + "\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("INFO telvano: modo agente do serviço desktop=seat0"), std::string::npos) << out;
    // fds[0] is still open, so it is the signal that ends the agent and not the closing of the
    // socket.
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait_exit(), 0);
    ::close(fds[0]);
}

}  // namespace
