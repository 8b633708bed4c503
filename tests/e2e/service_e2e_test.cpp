// The real telvano binary as systemd and a person at a terminal meet it: `service run` under a
// test that plays systemd (its own notification socket, SIGTERM), `service install` against a
// fake systemctl, and `unattended set` typed on a pseudo-terminal.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "support/env_guard.hpp"
#include "support/rendezvous.hpp"
#include "support/technician.hpp"
#include "support/telvano_binary.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using telvano::test::printed_lines;
using telvano::test::read_all;
using telvano::test::TelvanoRun;
using telvano::test::TempDir;
using telvano::test::write_all;

// systemd's side of sd_notify: a datagram socket whose path goes into NOTIFY_SOCKET.
class NotifySocket {
public:
    explicit NotifySocket(const fs::path& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    }
    ~NotifySocket() { ::close(fd_); }
    std::string env() const { return "NOTIFY_SOCKET=" + path_.string(); }
    // The next message, or empty after the time-out.
    std::string next(std::chrono::milliseconds timeout = 20s) const {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return {};
        char buf[4096];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }

private:
    fs::path path_;
    int fd_ = -1;
};

bool has_state(const std::string& message, const std::string& state) {
    std::istringstream in(message);
    for (std::string line; std::getline(in, line);) {
        if (line == state) return true;
    }
    return false;
}

class ServiceBinary : public ::testing::Test {
protected:
    ServiceBinary() { telvano::test::make_telvano_home(root.path()); }
    fs::path machine_dir() const { return root.path() / "machine" / "Telvano"; }
    fs::path units() const { return root.path() / "units"; }
    // The environment that points `service install` at a unit folder of the test and at a
    // systemctl that knows no unit and accepts every other verb.
    std::vector<std::string> fake_systemd() const {
        fs::create_directories(units());
        telvano::test::write_script(
            root.path() / "systemctl",
            "[ \"$1\" = show ] && printf 'LoadState=not-found\\nActiveState=inactive\\n'\nexit 0\n");
        return {"TELVANO_SYSTEMCTL=" + (root.path() / "systemctl").string(),
                "TELVANO_UNIT_DIR=" + units().string()};
    }
    TempDir root;
};

TEST_F(ServiceBinary, RunReportsReadyAndStopsOnSigterm) {
    fs::create_directories(machine_dir());
    write_all(machine_dir() / "service.toml", "server = \"127.0.0.1:7000\"\nno_p2p = false\n");
    NotifySocket systemd(root.path() / "notify");
    TelvanoRun service(root.path(), {"service", "run"}, {systemd.env()});
    EXPECT_TRUE(has_state(systemd.next(), "READY=1"));
    service.signal(SIGTERM);
    EXPECT_TRUE(has_state(systemd.next(), "STOPPING=1"));
    EXPECT_EQ(service.wait(), 0) << service.err();
    EXPECT_NE(service.out().find("serviço em execução; supervisionando o agente"), std::string::npos)
        << service.out();
    EXPECT_NE(service.out().find("serviço parando"), std::string::npos) << service.out();
}

TEST_F(ServiceBinary, RunWithoutConfigurationWaitsIdleForTheStop) {
    NotifySocket systemd(root.path() / "notify");
    TelvanoRun service(root.path(), {"service", "run"}, {systemd.env()});
    EXPECT_TRUE(has_state(systemd.next(), "READY=1"));
    // Nothing more is reported while it waits.
    EXPECT_EQ(systemd.next(300ms), "");
    service.signal(SIGTERM);
    EXPECT_TRUE(has_state(systemd.next(), "STOPPING=1"));
    EXPECT_EQ(service.wait(), 0) << service.err();
    const std::string out = service.out();
    EXPECT_NE(out.find("sem configuração do serviço (lendo " + (machine_dir() / "service.toml").string()),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("; nada a fazer"), std::string::npos) << out;
    EXPECT_EQ(out.find("serviço parando"), std::string::npos) << out;
}

TEST_F(ServiceBinary, RunStartedByHandFails) {
    TelvanoRun service(root.path(), {"service", "run"});
    EXPECT_EQ(service.wait(), 1);
    EXPECT_EQ(service.err().rfind("Error: iniciando o despachante do serviço: ", 0), 0u) << service.err();
}

TEST_F(ServiceBinary, InstallStoresTheBuiltInKeyAndPrintsTheMachineId) {
    const std::vector<std::string> env = fake_systemd();
    TelvanoRun install(root.path(), {"service", "install"}, env);
    ASSERT_EQ(install.wait(), 0) << install.err();
    const auto lines = printed_lines(install.out());
    ASSERT_EQ(lines.size(), 2u) << install.out();
    EXPECT_TRUE(std::regex_match(
        lines[0],
        std::regex(R"(Serviço instalado\. ID da máquina \(não supervisionado\): \d{3} \d{3} \d{3})")))
        << lines[0];
    EXPECT_EQ(lines[1], "Defina a senha fixa da máquina com: telvano service set-password");
    EXPECT_EQ(read_all(machine_dir() / "service.toml"),
              "server = \"" TELVANO_DEFAULT_SERVER_TEXT "\"\nserver_key = \"" TELVANO_SERVER_KEY_TEXT
              "\"\nno_p2p = false\n");
    EXPECT_TRUE(fs::exists(units() / "Telvano.service"));
    EXPECT_TRUE(fs::exists(machine_dir() / "secrets" / "device-key.bin"));

    // The machine vault has an identity of its own, not the user's.
    TelvanoRun machine(root.path(), {"service", "set-password"}, env, true);
    machine.answer("Senha fixa: ", "senha da máquina");
    machine.answer("Confirme:   ", "senha da máquina");
    ASSERT_EQ(machine.wait(), 0) << machine.err();
    const std::string machine_id = lines[0].substr(lines[0].size() - 11);
    EXPECT_EQ(printed_lines(machine.out())[0],
              "Acesso não supervisionado ATIVADO para o ID " + machine_id + ".");
    TelvanoRun user(root.path(), {"unattended", "status"}, env);
    ASSERT_EQ(user.wait(), 0) << user.err();
    const std::string status = printed_lines(user.out()).at(0);
    EXPECT_EQ(status.find(machine_id), std::string::npos) << status;
    EXPECT_NE(status.find("desativado"), std::string::npos) << status;
}

// Root would run at every boot whatever replaced the program: a copy of it in a folder that its
// group may write, inside the build tree (root's in CI), is refused before anything is written.
TEST_F(ServiceBinary, InstallRefusesAProgramOthersCouldReplace) {
    TempDir shared(TELVANO_BINARY_DIR);
    ASSERT_EQ(::chmod(shared.path().c_str(), 0775), 0);
    const fs::path program = shared / "telvano";
    fs::create_hard_link(TELVANO_BINARY_DIR "/app/telvano", program);
    TelvanoRun install(root.path(), {"service", "install"}, fake_systemd(), false, program.string());
    EXPECT_EQ(install.wait(), 1);
    EXPECT_EQ(install.err(),
              "Error: criando o serviço: o programa " + program.string() +
                  " não pode rodar como serviço: a pasta " + shared.path().string() +
                  " pode ser alterada pelo grupo ou por outros usuários (modo 0775); instale-o "
                  "numa pasta do root que ninguém mais possa alterar (por exemplo "
                  "/usr/local/bin)\n");
    EXPECT_FALSE(fs::exists(units() / "Telvano.service"));
    EXPECT_FALSE(fs::exists(machine_dir() / "service.toml"));
}

// A machine folder below a folder of the user's: the user could rename Telvano and make one of
// their own, with a service.toml that names their server. Neither install nor run takes it.
TEST_F(ServiceBinary, ADataFolderBelowAUsersFolderIsRefused) {
    ASSERT_EQ(::geteuid(), 0u) << "só o root dá uma pasta a outra conta";
    TempDir user_dir;
    ASSERT_EQ(::chown(user_dir.path().c_str(), 65534, 65534), 0);
    const std::string program_data = "ProgramData=" + user_dir.path().string();
    const std::string fault = "a pasta " + user_dir.path().string() +
                              " pertence ao uid 65534, não ao root; use uma pasta do root que ninguém mais "
                              "possa alterar (por exemplo /var/lib)";
    const fs::path planted = user_dir / "Telvano";

    std::vector<std::string> env = fake_systemd();
    env.push_back(program_data);
    TelvanoRun install(root.path(), {"service", "install"}, env);
    EXPECT_EQ(install.wait(), 1);
    EXPECT_EQ(install.err(), "Error: criando " + planted.string() + ": " + fault + "\n");
    // Nothing is made there, the machine vault included.
    EXPECT_FALSE(fs::exists(planted));
    EXPECT_FALSE(fs::exists(units() / "Telvano.service"));

    fs::create_directories(planted);
    write_all(planted / "service.toml", "server = \"127.0.0.1:1\"\nno_p2p = false\n");
    ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
    NotifySocket systemd(root.path() / "notify");
    TelvanoRun service(root.path(), {"service", "run"}, {systemd.env(), program_data});
    EXPECT_EQ(service.wait(), 1);
    EXPECT_EQ(systemd.next(0ms), "") << "reported ready";
    const std::string error = "pasta do serviço recusada: " + planted.string() + ": " + fault;
    EXPECT_EQ(service.err(), "Error: " + error + "\n");
    EXPECT_NE(service.out().find("serviço terminou com erro: " + error), std::string::npos) << service.out();
    EXPECT_EQ(service.out().find("supervisionando o agente"), std::string::npos) << service.out();
}

// logind as sd-login reads it, in files the test writes: seat0's active session and the
// sessions' records. The service runs in a private mount namespace where the test's two
// folders stand over /run/systemd/seats and /run/systemd/sessions.
class StandInLogind : public ServiceBinary {
protected:
    static constexpr std::uint32_t kUser = 65534;  // nobody

    StandInLogind() {
        fs::create_directories(seats());
        fs::create_directories(sessions());
        fs::create_directories(machine_dir());
        write_all(machine_dir() / "service.toml", "server = \"127.0.0.1:1\"\nno_p2p = true\n");
    }
    fs::path seats() const { return root.path() / "logind" / "seats"; }
    fs::path sessions() const { return root.path() / "logind" / "sessions"; }

    // Replaced whole, as logind does, so that no pass reads half a file.
    static void replace(const fs::path& file, const std::string& text) {
        const fs::path temp = file.parent_path() / ("." + file.filename().string() + ".tmp");
        write_all(temp, text);
        fs::rename(temp, file);
    }
    void session(const std::string& id, const std::string& klass, const std::optional<std::string>& display) {
        std::string text = "# This is private data. Do not parse.\nUID=" + std::to_string(kUser) +
                           "\nUSER=nobody\nACTIVE=1\nSTATE=active\nREMOTE=0\nTYPE=x11\nCLASS=" + klass +
                           "\nSEAT=seat0\n";
        if (display) text += "DISPLAY=" + *display + "\n";
        replace(sessions() / id, text);
    }
    void activate(const std::string& id) {
        replace(seats() / "seat0",
                "# This is private data. Do not parse.\nIS_SEAT0=1\nCAN_MULTI_SESSION=1\n"
                "CAN_TTY=1\nCAN_GRAPHICAL=1\nACTIVE=" +
                    id + "\nACTIVE_UID=" + std::to_string(kUser) + "\nSESSIONS=" + id +
                    "\nUIDS=" + std::to_string(kUser) + "\n");
    }

    std::unique_ptr<TelvanoRun> start(const NotifySocket& systemd) {
        // What the mount hides stays the machine's: a tmpfs goes over /run/systemd first.
        const std::string script =
            "set -e\n"
            "mount --make-rprivate /\n"
            "if [ -d /run/systemd ]; then mount -t tmpfs tmpfs /run/systemd; else mount -t tmpfs tmpfs /run; "
            "fi\n"
            "mkdir -p /run/systemd/seats /run/systemd/sessions\n"
            "mount --bind \"$1\" /run/systemd/seats\n"
            "mount --bind \"$2\" /run/systemd/sessions\n"
            "exec \"$3\" service run\n";
        return std::make_unique<TelvanoRun>(
            root.path(),
            std::vector<std::string>{"-m", "/bin/sh", "-c", script, "sh", seats().string(),
                                     sessions().string(), TELVANO_BINARY_DIR "/app/telvano"},
            std::vector<std::string>{systemd.env(), "TELVANO_TEST_TIME_SCALE=0.01"}, false,
            "/usr/bin/unshare");
    }

    struct AgentProcess {
        pid_t pid = 0;
        std::string uid;  // the Uid line of its status: real, effective, saved, file system
        std::vector<std::string> args;
        std::vector<std::string> env;
    };
    // The service's agents that have become the session's user.
    static std::vector<AgentProcess> agents_of(pid_t service) {
        std::vector<AgentProcess> out;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const std::string dir = entry.path().string();
            const std::string stat = read_all(dir + "/stat");
            const std::size_t close = stat.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(stat.substr(close + 1));
            std::string state;
            pid_t parent = 0;
            if (!(rest >> state >> parent) || parent != service || state == "Z") continue;
            AgentProcess a;
            a.pid = std::stoi(name);
            a.args = split_nul(read_all(dir + "/cmdline"));
            if (std::find(a.args.begin(), a.args.end(), "--agent") == a.args.end()) continue;
            std::istringstream status(read_all(dir + "/status"));
            for (std::string line; std::getline(status, line);) {
                if (line.starts_with("Uid:")) a.uid = line.substr(5);
            }
            if (!a.uid.starts_with(std::to_string(kUser) + "\t")) continue;
            a.env = split_nul(read_all(dir + "/environ"));
            out.push_back(std::move(a));
        }
        return out;
    }
    static std::vector<std::string> split_nul(const std::string& image) {
        std::vector<std::string> out;
        for (std::size_t at = 0, end; (end = image.find('\0', at)) != std::string::npos; at = end + 1)
            out.push_back(image.substr(at, end - at));
        return out;
    }
    // The one agent, once it runs on `desktop`.
    static std::optional<AgentProcess> agent_on(pid_t service, const std::string& desktop) {
        for (int i = 0; i < 2000; ++i) {
            const auto found = agents_of(service);
            if (found.size() == 1 && !found[0].args.empty() && found[0].args.back() == desktop)
                return found[0];
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }
    static bool gone(pid_t pid) {
        for (int i = 0; i < 2000; ++i) {
            const std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");
            const std::size_t close = stat.rfind(')');
            if (close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    static bool has(const std::vector<std::string>& list, const std::string& entry) {
        return std::find(list.begin(), list.end(), entry) != list.end();
    }
    std::size_t count_in_log(const TelvanoRun& run, const std::string& text) const {
        const std::string all = run.out();
        std::size_t n = 0;
        for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    }
};

// The real `service run` finds the active session of seat0 through sd-login and keeps one
// agent there as the session's user, follows the seat to another session, gives a greeter no
// agent before it has a display, refuses a machine folder made writable meanwhile, and ends its
// agent when systemd stops it.
TEST_F(StandInLogind, ServiceRunKeepsAnAgentInTheActiveSession) {
    ASSERT_EQ(::geteuid(), 0u) << "só o root monta e inicia o agente como outra conta";
    session("c1", "user", ":5");
    activate("c1");
    NotifySocket systemd(root.path() / "notify");
    auto service = start(systemd);
    ASSERT_TRUE(has_state(systemd.next(), "READY=1")) << service->err();

    const auto first = agent_on(service->pid(), "c1/Default");
    ASSERT_TRUE(first) << service->out() << service->err();
    EXPECT_EQ(first->uid, "65534\t65534\t65534\t65534");
    EXPECT_TRUE(has(first->env, "DISPLAY=:5"));
    EXPECT_TRUE(has(first->env, "XDG_SESSION_ID=c1"));
    EXPECT_TRUE(has(first->env, "USER=nobody"));

    // Another session takes the seat: the agent is ended and one started there.
    session("c2", "user", ":6");
    activate("c2");
    EXPECT_TRUE(gone(first->pid));
    const auto second = agent_on(service->pid(), "c2/Default");
    ASSERT_TRUE(second) << service->out();
    EXPECT_TRUE(has(second->env, "DISPLAY=:6"));

    // A greeter with no display yet: the agent goes and none comes until the display does.
    session("c3", "greeter", std::nullopt);
    activate("c3");
    EXPECT_TRUE(gone(second->pid));
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(agents_of(service->pid()).size(), 0u) << service->out();
    session("c3", "greeter", ":7");
    const auto greeter = agent_on(service->pid(), "c3/Winlogon");
    ASSERT_TRUE(greeter) << service->out();
    EXPECT_TRUE(has(greeter->env, "DISPLAY=:7"));
    EXPECT_EQ(count_in_log(*service, "session=c3"), 1u) << service->out();

    // The machine folder made writable by all while the service runs: the next start is
    // refused, and said so, until the folder is root's alone again.
    ASSERT_EQ(::chmod(machine_dir().c_str(), 0777), 0);
    ASSERT_EQ(::kill(greeter->pid, SIGKILL), 0);
    const std::string refused =
        "não foi possível lançar o agente no desktop c3/Winlogon: pasta do serviço recusada: " +
        machine_dir().string() + ": a pasta " + machine_dir().string() +
        " pode ser alterada pelo grupo ou por outros usuários (modo 0777)";
    for (int i = 0; i < 2000 && count_in_log(*service, refused) < 2; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_GE(count_in_log(*service, refused), 2u) << service->out();
    EXPECT_EQ(agents_of(service->pid()).size(), 0u);
    ASSERT_EQ(::chmod(machine_dir().c_str(), 0755), 0);
    const auto again = agent_on(service->pid(), "c3/Winlogon");
    ASSERT_TRUE(again) << service->out();

    // systemd's stop: the agent ends with the service.
    service->signal(SIGTERM);
    EXPECT_TRUE(has_state(systemd.next(), "STOPPING=1"));
    EXPECT_EQ(service->wait(), 0) << service->err();
    EXPECT_TRUE(gone(again->pid));
    EXPECT_NE(service->out().find("serviço parando"), std::string::npos) << service->out();
}

// The service is killed after every wrong password, its agent with it: the next one goes on
// from the counts the one before kept in the machine folder.
TEST_F(StandInLogind, WrongPasswordCountsOutliveTheService) {
    ASSERT_EQ(::geteuid(), 0u) << "só o root monta e inicia o agente como outra conta";
    telvano::test::Rendezvous server;
    write_all(machine_dir() / "service.toml", "server = \"" + server.address() + "\"\nno_p2p = true\n");
    TelvanoRun set(root.path(), {"service", "set-password"}, {}, true);
    set.answer("Senha fixa: ", "senha da máquina");
    set.answer("Confirme:   ", "senha da máquina");
    ASSERT_EQ(set.wait(), 0) << set.err();
    const std::string first_line = printed_lines(set.out()).at(0);
    const std::string id = first_line.substr(first_line.size() - 12, 11);
    session("c1", "user", ":5");
    activate("c1");

    const fs::path kept = machine_dir() / "state" / "attempts";
    for (int n = 1; n <= 3; ++n) {
        NotifySocket systemd(root.path() / ("notify." + std::to_string(n)));
        auto service = start(systemd);
        ASSERT_TRUE(has_state(systemd.next(), "READY=1")) << service->err();
        bool refused = false;
        for (int i = 0; i < 300 && !refused; ++i) {
            telvano::test::TechnicianProcess technician(
                telvano::test::TechnicianProcess::login_args(server.address(), id, "senha errada",
                                                             {"--fault", "wrong-password"}),
                root.path() / fmt::format("technician.{}.{}", n, i));
            refused = technician.wait().has("recusado: senha incorreta");
            if (!refused) std::this_thread::sleep_for(20ms);
        }
        ASSERT_TRUE(refused) << service->out();
        if (n > 1) {
            EXPECT_NE(service->out().find(
                          fmt::format("tentativas retomadas: {} senhas erradas, 0 sem prova", n - 1)),
                      std::string::npos)
                << service->out();
        }
        // A crash: nothing of the service's own ending runs.
        service->signal(SIGKILL);
        EXPECT_EQ(service->wait(), 128 + SIGKILL);
        EXPECT_TRUE(read_all(kept).starts_with(fmt::format("wrong_passwords = {}\nwithout_proof = 0\n", n)))
            << read_all(kept);
    }
    struct stat st;
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(kept.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(ServiceBinary, UnattendedSetOnATerminal) {
    const struct {
        const char* first;
        const char* second;
        const char* error;
    } refused[] = {
        {"senha boa 1", "senha boa 2", "Error: as senhas não conferem\n"},
        {"curta", "curta", "Error: a senha fixa precisa ter pelo menos 8 caracteres\n"},
        {"senha boa ", "senha boa ", "Error: a senha fixa não pode começar nem terminar com espaço\n"},
    };
    for (const auto& c : refused) {
        TelvanoRun set(root.path(), {"unattended", "set"}, {}, true);
        set.answer("Senha fixa: ", c.first);
        set.answer("Confirme:   ", c.second);
        EXPECT_EQ(set.wait(), 1);
        EXPECT_EQ(set.err(), c.error);
        EXPECT_EQ(set.screen().find(c.first), std::string::npos) << "echoed: " << set.screen();
    }

    TelvanoRun set(root.path(), {"unattended", "set"}, {}, true);
    set.answer("Senha fixa: ", "senha boa de verdade");
    set.answer("Confirme:   ", "senha boa de verdade");
    ASSERT_EQ(set.wait(), 0) << set.err();
    // The result lines go to standard output, not to the terminal.
    const auto lines = printed_lines(set.out());
    ASSERT_EQ(lines.size(), 2u) << set.out();
    EXPECT_TRUE(std::regex_match(
        lines[0], std::regex(R"(Acesso não supervisionado ATIVADO para o ID \d{3} \d{3} \d{3}\.)")));
    EXPECT_EQ(lines[1], "A senha não foi gravada; só o material derivado, no cofre.");
    EXPECT_EQ(set.screen().find("ATIVADO"), std::string::npos);

    TelvanoRun status(root.path(), {"unattended", "status"});
    ASSERT_EQ(status.wait(), 0) << status.err();
    const std::string id = lines[0].substr(lines[0].size() - 12, 11);
    EXPECT_EQ(printed_lines(status.out()),
              std::vector<std::string>{"ID " + id + ": acesso não supervisionado ATIVO"});
}

}  // namespace
