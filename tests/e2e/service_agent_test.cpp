// The service's agent as the real telvano binary, started by the supervisor's real launcher
// for a console session that the test sets: nothing of the session's user reaches its secrets
// from the moment it is started, it runs as that user in the session's environment, and its
// restarts do not start the wrong-password waits over.

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "service/agent.hpp"
#include "service/agent_launch.hpp"
#include "service/supervisor.hpp"
#include "support/env_guard.hpp"
#include "support/fake_sessions.hpp"
#include "support/rendezvous.hpp"
#include "support/suid_dumpable.hpp"
#include "support/technician.hpp"
#include "telvano/core/crypto/crypto.hpp"
#include "telvano/core/crypto/id.hpp"
#include "telvano/core/crypto/identity.hpp"
#include "telvano/platform/session.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace telvano;
using app::service::LaunchSettings;
using app::service::SessionLauncher;
using app::service::StopRequest;
using app::service::Supervisor;
using app::service::SupervisorSettings;
using platform::session::ConsoleSession;

constexpr uid_t kUser = 65534;  // nobody: the session's user of the root-only tests

std::optional<std::string> read_text(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

// The value of one "Name:\t..." line of /proc/PID/status.
std::string status_field(const std::string& status, const std::string& name) {
    std::istringstream in(status);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(name + ":")) {
            std::string v = line.substr(name.size() + 1);
            while (!v.empty() && (v.front() == '\t' || v.front() == ' ')) v.erase(v.begin());
            while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
            return v;
        }
    }
    return {};
}

// The parent of a process (or thread), from /proc/PID/stat, whose name may hold anything.
std::optional<pid_t> parent_of(pid_t pid) {
    const auto stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return std::nullopt;
    const std::size_t close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(stat->substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    if (!(rest >> state >> ppid)) return std::nullopt;
    return ppid;
}

// The supervisor of `service run` with the real launcher and the real agent, for a session of
// `uid`; the machine's identity and fixed password as the machine vault would give them.
struct Service {
    explicit Service(std::uint32_t uid, std::vector<std::string> env = {}, double time_scale = 0.001,
                     std::string server = "127.0.0.1:1") {
        sessions.set(ConsoleSession{"c9", "user", "x11", uid, ":5"});
        key = *core::crypto::hash_password("senha fixa da máquina", identity.device_id());
        LaunchSettings launch;
        launch.program = TELVANO_BINARY_DIR "/app/telvano";
        launch.grace = 5s;
        launch.secrets = [this]() -> app::Result<core::SecretBytes> {
            return app::agent::encode(identity, &key);
        };
        launch.env = std::move(env);
        launcher = std::make_unique<SessionLauncher>(std::move(launch));
        SupervisorSettings settings{app::config::ServiceConfig{std::move(server), std::nullopt, true}, 10ms};
        settings.time_scale = time_scale;
        supervisor = std::make_unique<Supervisor>(sessions, *launcher, std::move(settings));
        loop = std::thread([this] { supervisor->run(stop); });
    }
    ~Service() { end(); }
    void end() {
        stop.request();
        if (loop.joinable()) loop.join();
    }

    core::DeviceIdentity identity = core::identity::generate_device_key();
    core::PasswordKey key;
    test::FakeSessions sessions;
    std::unique_ptr<SessionLauncher> launcher;
    std::unique_ptr<Supervisor> supervisor;
    StopRequest stop;
    std::thread loop;
};

// What the watcher, a process of the session's user, got from the agents.
struct Watch {
    int agents = 0;  // agents that became the user, each killed then to have the next one started
    int attacks = 0;
    std::set<std::string> leaks;  // what was got, of which process
    bool control = false;         // the same attacks reach a process of the user that lets them
    std::string uid, gid, groups, cap_permitted;
};

long pidfd_open(pid_t pid) {
    return ::syscall(SYS_pidfd_open, pid, 0);
}

// Descriptor 3 of `pid` and its memory, as another process of its user would try them.
std::vector<std::string> attack(pid_t pid) {
    std::vector<std::string> got;
    const long pidfd = pidfd_open(pid);
    if (pidfd >= 0) {
        const long fd = ::syscall(SYS_pidfd_getfd, static_cast<int>(pidfd), 3, 0);
        if (fd >= 0) {
            got.push_back("descritor 3");
            ::close(static_cast<int>(fd));
        }
        ::close(static_cast<int>(pidfd));
    }
    const int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (mem >= 0) {
        got.push_back("memória");
        ::close(mem);
    }
    return got;
}

pid_t last_pid() {
    const auto text = read_text("/proc/sys/kernel/ns_last_pid");
    return text ? static_cast<pid_t>(std::stol(*text)) : 0;
}

// Runs as the session's user from right after the service's start: tries every new process
// the service starts (its children, and their threads) from its first moment, until `count`
// agents became the user; each is then killed, so that the service starts the next.
Watch watch_agents(pid_t service, pid_t since, int count, std::chrono::seconds limit) {
    Watch w;
    // The same attacks on a process of the user that holds a descriptor 3 and is dumpable.
    if (::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) == 0) {
        int p[2];
        if (::pipe(p) == 0) {
            const pid_t open_one = ::fork();
            if (open_one == 0) {
                ::dup2(p[0], 3);
                ::pause();
                ::_exit(0);
            }
            for (int i = 0; i < 1000 && !w.control; ++i) {
                w.control = attack(open_one).size() == 2;
                if (!w.control) ::usleep(1000);
            }
            ::kill(open_one, SIGKILL);
            ::waitpid(open_one, nullptr, 0);
            ::close(p[0]);
            ::close(p[1]);
        }
    }
    struct Seen {
        std::chrono::steady_clock::time_point noted = std::chrono::steady_clock::now();
        std::optional<std::chrono::steady_clock::time_point> became_user;
        bool done = false;
    };
    std::map<pid_t, Seen> seen;
    const long pid_max = std::stol(read_text("/proc/sys/kernel/pid_max").value_or("4194304"));
    pid_t last = since;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (w.agents < count && std::chrono::steady_clock::now() < deadline) {
        for (const pid_t now = last_pid(); last != now;) {
            last = last >= pid_max ? 1 : last + 1;
            seen.emplace(last, Seen{});
        }
        for (auto it = seen.begin(); it != seen.end();) {
            const pid_t pid = it->first;
            const std::optional<pid_t> parent = parent_of(pid);
            // A new number may not show in /proc yet; one that never does is gone.
            if (parent != service) {
                if (parent || std::chrono::steady_clock::now() - it->second.noted > 200ms) {
                    it = seen.erase(it);
                } else {
                    ++it;
                }
                continue;
            }
            ++w.attacks;
            for (const std::string& what : attack(pid))
                w.leaks.insert(what + " do processo " + std::to_string(pid));
            Seen& s = it->second;
            ++it;
            const auto status = read_text("/proc/" + std::to_string(pid) + "/status");
            const auto cmdline = read_text("/proc/" + std::to_string(pid) + "/cmdline");
            if (s.done || !status || !cmdline || cmdline->find("--agent") == std::string::npos ||
                status_field(*status, "Tgid") != std::to_string(pid))
                continue;
            if (status_field(*status, "Uid").starts_with(std::to_string(kUser) + "\t")) {
                if (!s.became_user) {
                    s.became_user = std::chrono::steady_clock::now();
                    w.uid = status_field(*status, "Uid");
                    w.gid = status_field(*status, "Gid");
                    w.groups = status_field(*status, "Groups");
                    w.cap_permitted = status_field(*status, "CapPrm");
                }
                // Attacked a while as the user, then ended as the user may end it.
                if (std::chrono::steady_clock::now() - *s.became_user > 20ms && ::kill(pid, SIGKILL) == 0) {
                    s.done = true;
                    ++w.agents;
                }
            }
        }
    }
    return w;
}

// Another process of the session's user watches for the agents from the moment the service
// starts them, and kills each once it has become the user, as the user may, so that the
// service starts the next (an agent that ends at once is restarted after a short spacing
// here). Its ancestor, it gets past Yama's ptrace scope too. It must get neither the descriptor
// that holds the agent's secrets nor the agent's memory, at any moment.
TEST(ServiceAgent, OtherProcessesOfTheSessionsUserCannotReachItsSecrets) {
    ASSERT_EQ(::geteuid(), 0u) << "só o root inicia o agente como outra conta";
    const test::SuidDumpableLock usual_setting(false);
    constexpr int kAgents = 20;
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t watcher = ::fork();
    ASSERT_GE(watcher, 0);
    if (watcher == 0) {
        ::close(report[0]);
        int control[2];
        if (::pipe(control) != 0) ::_exit(2);
        const pid_t since = last_pid();
        const pid_t service = ::fork();
        if (service == 0) {
            ::close(control[1]);
            ::close(report[1]);
            {
                Service s(kUser);
                char c;
                ssize_t n;
                do {
                    n = ::read(control[0], &c, 1);
                } while (n < 0 && errno == EINTR);
            }
            ::_exit(0);
        }
        ::close(control[0]);
        const gid_t group = kUser;
        if (::setgroups(1, &group) != 0 || ::setresgid(kUser, kUser, kUser) != 0 ||
            ::setresuid(kUser, kUser, kUser) != 0)
            ::_exit(3);
        const Watch w = watch_agents(service, since, kAgents, 120s);
        ::close(control[1]);
        ::waitpid(service, nullptr, 0);
        std::ostringstream out;
        out << w.agents << "\n"
            << w.attacks << "\n"
            << w.control << "\n"
            << w.uid << "\n"
            << w.gid << "\n"
            << w.groups << "\n"
            << w.cap_permitted << "\n";
        for (const std::string& leak : w.leaks) out << leak << "\n";
        const std::string text = out.str();
        (void)!::write(report[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(report[1]);
    std::string seen;
    char buf[4096];
    for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;)
        seen.append(buf, static_cast<std::size_t>(n));
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(watcher, &status, 0), watcher);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    std::vector<std::string> lines;
    std::istringstream in(seen);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_GE(lines.size(), 7u) << seen;
    EXPECT_EQ(std::stoi(lines[0]), kAgents) << seen;
    EXPECT_GT(std::stoi(lines[1]), kAgents) << seen;
    EXPECT_EQ(lines[2], "1") << "the attacks reach no process of the user here";
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 7, lines.end()), std::vector<std::string>{}) << seen;

    // It runs as the user with the user's groups, root's capabilities gone.
    auto account = platform::session::account(kUser);
    ASSERT_TRUE(account);
    EXPECT_EQ(lines[3], "65534\t65534\t65534\t65534");
    EXPECT_EQ(lines[4], "65534\t65534\t65534\t65534");
    std::string groups;
    for (const std::uint32_t g : account->groups) groups += (groups.empty() ? "" : " ") + std::to_string(g);
    EXPECT_EQ(lines[5], groups);
    EXPECT_EQ(lines[6], "0000000000000000");
}

// What the agent needs as the session's user: the session's environment (its display, the
// user's basics), the user's home as its folder when there is one, and the service's settings
// passed on.
TEST(ServiceAgent, RunsInTheSessionsEnvironment) {
    ASSERT_EQ(::geteuid(), 0u) << "só o root inicia o agente como outra conta";
    Service service(kUser, {"SPDLOG_LEVEL=debug"});
    pid_t agent = 0;
    std::string status;
    for (int i = 0; i < 2000 && agent == 0; ++i) {
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const pid_t pid = std::stoi(name);
            const auto cmd = read_text("/proc/" + name + "/cmdline");
            const auto st = read_text("/proc/" + name + "/status");
            if (parent_of(pid) == ::getpid() && cmd && cmd->find("--agent") != std::string::npos && st &&
                status_field(*st, "Uid").starts_with("65534\t")) {
                agent = pid;
                status = *st;
            }
        }
        if (agent == 0) std::this_thread::sleep_for(10ms);
    }
    ASSERT_NE(agent, 0);
    const std::string env = read_text("/proc/" + std::to_string(agent) + "/environ").value_or("");
    std::vector<std::string> entries;
    for (std::size_t at = 0, end; (end = env.find('\0', at)) != std::string::npos; at = end + 1)
        entries.push_back(env.substr(at, end - at));
    auto account = platform::session::account(kUser);
    ASSERT_TRUE(account);
    for (const std::string& wanted :
         {std::string("DISPLAY=:5"), "HOME=" + account->home, "USER=" + account->name,
          std::string("XDG_SESSION_ID=c9"), std::string("XDG_SESSION_TYPE=x11"),
          std::string("SPDLOG_LEVEL=debug")}) {
        EXPECT_NE(std::find(entries.begin(), entries.end(), wanted), entries.end()) << wanted << "\n" << env;
    }
    std::error_code ec;
    const fs::path cwd = fs::read_symlink("/proc/" + std::to_string(agent) + "/cwd", ec);
    EXPECT_EQ(cwd, fs::is_directory(account->home) ? fs::path(account->home) : fs::path("/"));
    EXPECT_EQ(status_field(status, "CapEff"), "0000000000000000");
}

// The server (or whoever sits on the link after its signed hello) makes the agent end after
// each attempt with a fatal answer once it is free again; the supervisor starts the next one,
// which goes on counting: the waits keep growing.
TEST(ServiceAgent, ForcedRestartsKeepTheWrongPasswordWaitsGrowing) {
    test::TempDir dir;
    test::EnvGuard env;
    for (const char* d : {"config", "state", "data"}) fs::create_directories(dir / d);
    test::Rendezvous server({"--inject", "available=error:IdentityMismatch"});
    // Waits a hundred times shorter; the restart spacing becomes 0.6 s.
    Service service(
        ::getuid(),
        {"XDG_CONFIG_HOME=" + (dir / "config").string(), "XDG_STATE_HOME=" + (dir / "state").string(),
         "XDG_DATA_HOME=" + (dir / "data").string(), "TELVANO_TEST_TIME_SCALE=0.01"},
        0.01, server.address());
    const fs::path log = dir / "state" / "telvano" / "telvano.log";
    const auto log_count = [&](const std::string& text) {
        const std::string all = read_text(log.string()).value_or("");
        std::size_t n = 0;
        for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    };
    const auto eventually = [](const std::function<bool()>& condition) {
        for (int i = 0; i < 3000 && !condition(); ++i) std::this_thread::sleep_for(10ms);
        return condition();
    };
    const std::string id = core::id::fmt_device_id(service.identity.device_id());
    constexpr int kAttempts = 4;
    for (int n = 1; n <= kAttempts; ++n) {
        ASSERT_TRUE(eventually([&] {
            return log_count("registrado no servidor") >= static_cast<std::size_t>(n);
        })) << read_text(log.string()).value_or("");
        test::TechnicianProcess technician(
            test::TechnicianProcess::login_args(server.address(), id, "senha fixa da máquina",
                                                {"--fault", "wrong-password"}),
            dir / ("technician." + std::to_string(n)));
        const auto out = technician.wait();
        EXPECT_TRUE(out.has("recusado: senha incorreta")) << out.text();
        const std::string wait =
            fmt::format("senha incorreta (tentativa {}); aguardando {}s antes de aceitar outra", n,
                        app::host::wrong_password_wait(n).count());
        ASSERT_TRUE(eventually([&] { return log_count(wait) == 1; })) << read_text(log.string()).value_or("");
        // The server's fatal answer ends this agent once it is free again.
        ASSERT_TRUE(eventually([&] {
            return log_count("a prova de posse do ID não confere") >= static_cast<std::size_t>(n);
        })) << read_text(log.string()).value_or("");
    }
    // One agent per attempt, each started with the count of the one before, and the next one.
    EXPECT_TRUE(eventually([&] { return log_count("modo agente do serviço") == kAttempts + 1; }))
        << read_text(log.string()).value_or("");
    service.end();
    EXPECT_EQ(log_count("(tentativa 1)"), 1u);
    EXPECT_EQ(service.supervisor->attempts().wrong_passwords, static_cast<std::uint32_t>(kAttempts));
}

}  // namespace
