// The real `telvano host --headless` (and `--agent`) against telvano-rendezvous: the ID box,
// the line while the link is down, reconnection, a takeover and Ctrl-C.

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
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
    Home() {
        for (const char* d : {"home", "config", "state", "data", "programdata"})
            fs::create_directories(tmp_ / d);
    }

    fs::path config() const { return tmp_ / "config"; }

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
    telvano::test::TempDir tmp_;
};

const std::regex box(
    "\n={42}\n  Seu ID:    [1-9]\\d\\d \\d{3} \\d{3}\n  Senha:     [a-km-np-zA-HJ-NP-Z2-9]{10}\n"
    "  \\(senha de sessão: muda a cada atendimento\\)\n={42}\n\n");

std::string link_down(const std::string& reason, int seconds) {
    return "sem ligação com o servidor (" + reason + "); nova tentativa em " + std::to_string(seconds) +
           "s\n";
}

TEST(HeadlessHost, RegistersShowsItsIdAndPasswordAndEndsOnCtrlC) {
    Rendezvous server;
    Home home;
    auto host = home.telvano(server.address(), {"--headless"});
    ASSERT_TRUE(host->wait_for("(senha de sessão: muda a cada atendimento)")) << host->output();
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
    ASSERT_TRUE(host->wait_for(link_down("conectando ao servidor 127.0.0.1:1", 1))) << host->output();
    host->signal(SIGINT);
    EXPECT_EQ(host->wait_exit(), 0);
    EXPECT_NE(host->output().find("INFO telvano: encerrando"), std::string::npos) << host->output();
}

TEST(HeadlessHost, ReconnectsWithGrowingDelaysAndSurvivesTheServerGoingAway) {
    // Three links closed before registering; the delays are shortened tenfold, not the texts.
    Rendezvous server({"--inject", "hello*3=close"});
    Home home;
    auto host = home.telvano(server.address(), {"--headless"}, "0.1");
    ASSERT_TRUE(host->wait_for("registrado no servidor")) << host->output();
    const std::string refused = "conectando ao servidor " + server.address();
    const std::string& out = host->output();
    const auto at = [&](const std::string& line) { return out.find(line); };
    ASSERT_NE(at(link_down(refused, 1)), std::string::npos) << out;
    ASSERT_NE(at(link_down(refused, 2)), std::string::npos) << out;
    ASSERT_NE(at(link_down(refused, 4)), std::string::npos) << out;
    EXPECT_LT(at(link_down(refused, 1)), at(link_down(refused, 2)));
    EXPECT_LT(at(link_down(refused, 2)), at(link_down(refused, 4)));

    // The server goes away: the registered link is followed by a 1 s wait, then the delays grow.
    server.stop();
    ASSERT_TRUE(host->wait_for(link_down("conexão encerrada pelo outro lado", 1))) << out;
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
    for (const auto& [mode, status] : modes) {
        Rendezvous server;
        Home home;
        auto first = home.telvano(server.address(), {mode});
        ASSERT_TRUE(first->wait_for("registrado no servidor")) << first->output();
        auto second = home.telvano(server.address(), {mode});
        ASSERT_TRUE(second->wait_for("registrado no servidor")) << second->output();

        EXPECT_EQ(first->wait_exit(), status) << mode << "\n" << first->output();
        EXPECT_NE(first->output().find("Error: servidor: outra instância deste dispositivo assumiu o ID\n"),
                  std::string::npos)
            << first->output();
        EXPECT_EQ(first->output().find("tentando de novo"), std::string::npos) << first->output();
        second->signal(SIGTERM);
        EXPECT_EQ(second->wait_exit(), 0) << second->output();
    }
}

TEST(HeadlessHost, AssemblesItsSettingsFromTheOptionsAndDeviceToml) {
    const std::string view_only = "  (somente visualização: mouse e teclado desligados)\n";
    const std::string fixed = "  Senha:     (fixa, guardada no cofre)\n  (acesso não supervisionado ATIVO)\n";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string device_toml;
        std::vector<std::string> shown;
        std::vector<std::string> not_shown;
    };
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
    telvano::test::write_all(home.config() / "telvano/device.toml", "allow_control = [\n");
    auto host = home.telvano("127.0.0.1:1", {"--headless"});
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
    const auto payload = telvano::app::agent::encode(identity, &*key);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], payload.data(), payload.size()), static_cast<ssize_t>(payload.size()));
    ::close(fds[1]);
    auto agent = home.telvano(server.address(), {"--agent", "--agent-desktop", "seat0"}, "0.01",
                              {std::string(telvano::app::agent::kSecretsFdEnv) + "=3"}, {{fds[0], 3}});
    ::close(fds[0]);
    ASSERT_TRUE(agent->wait_for("(acesso não supervisionado ATIVO)")) << agent->output();
    const std::string& out = agent->output();
    EXPECT_NE(out.find("  Seu ID:    " + telvano::core::id::fmt_device_id(identity.device_id()) + "\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("INFO telvano: modo agente do serviço desktop=seat0"), std::string::npos) << out;
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait_exit(), 0);
}

// The agent runs as the session's user with the machine's device key and fixed-password key,
// which the service hands it on descriptor 3. Another process of that user, here the one that
// starts it (as an ancestor it would get past Yama's ptrace scope too), may neither open the
// descriptor while the agent waits on it nor read the agent's memory.
TEST(AgentHost, OtherProcessesOfItsUserCannotReachItsSecrets) {
    std::string binary = TELVANO_BINARY_DIR "/app/telvano";
    std::vector<std::string> args = {binary, "--server", "127.0.0.1:1", "host", "--agent"};
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent", "LANG=C.UTF-8",
                                    std::string(telvano::app::agent::kSecretsFdEnv) + "=3"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);

    const pid_t probe = ::fork();
    ASSERT_GE(probe, 0);
    if (probe == 0) {
        ::close(report[0]);
        char line[256] = "";
        const auto finish = [&](int code) {
            (void)!::write(report[1], line, std::strlen(line));
            ::_exit(code);
        };
        // Opened before any account switch: the build tree may lie in a folder only root can
        // enter, and an exec through the descriptor looks at the file alone.
        // Kept above 3, which the agent's secrets take.
        const int opened = ::open(argv[0], O_RDONLY | O_CLOEXEC);
        const int program = opened < 0 ? -1 : ::fcntl(opened, F_DUPFD_CLOEXEC, 10);
        if (program < 0) {
            std::snprintf(line, sizeof line, "abrindo o programa: %s", std::strerror(errno));
            finish(1);
        }
        // Root's tests stand for the session's user with an account of their own.
        if (::geteuid() == 0) {
            const gid_t gid = 65534;
            if (::setgroups(1, &gid) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                ::setresuid(65534, 65534, 65534) != 0) {
                std::snprintf(line, sizeof line, "troca de conta: %s", std::strerror(errno));
                finish(1);
            }
        }
        // The account switch made this process undumpable; the agent must be so on its own.
        ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
        int secrets[2];
        if (::pipe(secrets) != 0) finish(1);
        const pid_t agent = ::fork();
        if (agent < 0) {
            std::snprintf(line, sizeof line, "fork: %s", std::strerror(errno));
            finish(1);
        }
        if (agent == 0) {
            const int null_in = ::open("/dev/null", O_RDONLY), null_out = ::open("/dev/null", O_WRONLY);
            if (null_in < 0 || null_out < 0 || ::dup2(null_in, 0) < 0 || ::dup2(null_out, 1) < 0 ||
                ::dup2(null_out, 2) < 0 || ::dup2(secrets[0], 3) < 0)
                ::_exit(127);
            ::fexecve(program, argv.data(), envp.data());
            ::_exit(127);
        }
        // Nothing is written: the agent waits on the descriptor, which stays open. /proc shows
        // the entries of an undumpable process as root's.
        char status[64], fd3[64], mem[64];
        std::snprintf(status, sizeof status, "/proc/%d/status", agent);
        std::snprintf(fd3, sizeof fd3, "/proc/%d/fd/3", agent);
        std::snprintf(mem, sizeof mem, "/proc/%d/mem", agent);
        bool guarded = false;
        for (int i = 0; i < 5000 && !guarded; ++i) {
            struct stat st;
            guarded = ::stat(status, &st) == 0 && st.st_uid == 0;
            if (!guarded) ::usleep(2000);
        }
        const auto try_open = [](const char* path) {
            const int fd = ::open(path, O_RDONLY | O_NONBLOCK);
            if (fd < 0) return errno;
            ::close(fd);
            return 0;
        };
        const int fd3_err = try_open(fd3);
        const int mem_err = try_open(mem);
        std::snprintf(line, sizeof line, "protegido=%s fd3=%s mem=%s", guarded ? "sim" : "não",
                      fd3_err ? std::strerror(fd3_err) : "aberto",
                      mem_err ? std::strerror(mem_err) : "aberto");
        ::kill(agent, SIGKILL);
        ::waitpid(agent, nullptr, 0);
        finish(0);
    }
    ::close(report[1]);
    std::string seen;
    char buf[256];
    for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;)
        seen.append(buf, static_cast<std::size_t>(n));
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(probe, &status, 0), probe);
    EXPECT_EQ(telvano::test::exit_code(status), 0) << seen;
    const std::string denied = std::strerror(EACCES);
    EXPECT_EQ(seen, "protegido=sim fd3=" + denied + " mem=" + denied);
}

}  // namespace
