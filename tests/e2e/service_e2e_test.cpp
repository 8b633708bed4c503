// The real telvano binary as systemd and a person at a terminal meet it: `service run` under a
// test that plays systemd (its own notification socket, SIGTERM), `service install` against a
// fake systemctl, and `unattended set` typed on a pseudo-terminal.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <chrono>
#include <regex>
#include <sstream>

#include "support/env_guard.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using telvano::test::read_all;
using telvano::test::TempDir;
using telvano::test::write_all;

// A run of the binary with a private home, machine folder and file vault; optionally on a
// pseudo-terminal of its own (as its controlling terminal, standard input included) while its
// standard output and error go to files.
class Telvano {
public:
    Telvano(const fs::path& root, std::vector<std::string> args, std::vector<std::string> extra_env = {},
            bool terminal = false) {
        const std::string binary = TELVANO_BINARY_DIR "/app/telvano";
        std::vector<std::string> env = {
            "PATH=/usr/bin:/bin",
            "HOME=" + (root / "home").string(),
            "XDG_CONFIG_HOME=" + (root / "config").string(),
            "XDG_STATE_HOME=" + (root / "state").string(),
            "XDG_DATA_HOME=" + (root / "data").string(),
            "ProgramData=" + (root / "machine").string(),
            "TELVANO_VAULT=file",
            "NO_COLOR=1",
            "LANG=C.UTF-8",
        };
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        out_path_ = root / ("stdout." + std::to_string(++runs_));
        err_path_ = root / ("stderr." + std::to_string(runs_));
        int slave = -1;
        if (terminal && ::openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ == 0) {
            if (terminal) {
                ::close(master_);
                if (::login_tty(slave) != 0) ::_exit(120);
            } else {
                ::setsid();
                ::dup2(::open("/dev/null", O_RDONLY), 0);
            }
            ::dup2(::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
            ::dup2(::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
            std::vector<std::string> argv_s{binary};
            argv_s.insert(argv_s.end(), args.begin(), args.end());
            std::vector<char*> argv, envp;
            for (auto& a : argv_s) argv.push_back(a.data());
            argv.push_back(nullptr);
            for (auto& e : env) envp.push_back(e.data());
            envp.push_back(nullptr);
            ::execve(binary.c_str(), argv.data(), envp.data());
            ::_exit(121);
        }
        if (terminal) ::close(slave);
    }
    ~Telvano() {
        if (!done_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) ::close(master_);
    }

    // What the program wrote to its terminal, read until `text` shows up.
    std::string terminal_until(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (screen_.find(text, seen_) == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char buf[512];
            const ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0) break;
            screen_.append(buf, static_cast<std::size_t>(n));
        }
        const auto at = screen_.find(text, seen_);
        if (at != std::string::npos) seen_ = at + text.size();
        return screen_;
    }
    // Answers a prompt once it is shown.
    void answer(const std::string& prompt, const std::string& text) {
        ASSERT_NE(terminal_until(prompt).find(prompt), std::string::npos) << screen_;
        const std::string line = text + "\n";
        ASSERT_EQ(::write(master_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
    void signal(int sig) const { ::kill(pid_, sig); }
    int wait() {
        int st = 0;
        ::waitpid(pid_, &st, 0);
        done_ = true;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    std::string out() const { return read_all(out_path_); }
    std::string err() const { return read_all(err_path_); }
    const std::string& screen() const { return screen_; }

private:
    static inline int runs_ = 0;
    pid_t pid_ = -1;
    int master_ = -1;
    bool done_ = false;
    fs::path out_path_;
    fs::path err_path_;
    std::string screen_;
    std::size_t seen_ = 0;
};

// The program's own lines, without the log lines that share standard output.
std::vector<std::string> printed_lines(const std::string& out) {
    static const std::regex log_line(R"(^\d{4}-\d\d-\d\dT.*)");
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (!std::regex_match(line, log_line)) lines.push_back(line);
    }
    return lines;
}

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
    ServiceBinary() {
        for (const char* d : {"home", "config", "state", "data", "machine"})
            fs::create_directories(root.path() / d);
    }
    fs::path machine_dir() const { return root.path() / "machine" / "Telvano"; }
    TempDir root;
};

TEST_F(ServiceBinary, RunReportsReadyAndStopsOnSigterm) {
    fs::create_directories(machine_dir());
    write_all(machine_dir() / "service.toml", "server = \"127.0.0.1:7000\"\nno_p2p = false\n");
    NotifySocket systemd(root.path() / "notify");
    Telvano service(root.path(), {"service", "run"}, {systemd.env()});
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
    Telvano service(root.path(), {"service", "run"}, {systemd.env()});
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
    Telvano service(root.path(), {"service", "run"});
    EXPECT_EQ(service.wait(), 1);
    EXPECT_EQ(service.err().rfind("Error: iniciando o despachante do serviço: ", 0), 0u) << service.err();
}

TEST_F(ServiceBinary, InstallStoresTheBuiltInKeyAndPrintsTheMachineId) {
    const fs::path units = root.path() / "units";
    fs::create_directories(units);
    telvano::test::write_script(
        root.path() / "systemctl",
        "[ \"$1\" = show ] && printf 'LoadState=not-found\\nActiveState=inactive\\n'\nexit 0\n");
    const std::vector<std::string> env{"TELVANO_SYSTEMCTL=" + (root.path() / "systemctl").string(),
                                       "TELVANO_UNIT_DIR=" + units.string()};
    Telvano install(root.path(), {"service", "install"}, env);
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
    EXPECT_TRUE(fs::exists(units / "Telvano.service"));
    EXPECT_TRUE(fs::exists(machine_dir() / "secrets" / "device-key.bin"));

    // The machine vault has an identity of its own, not the user's.
    Telvano machine(root.path(), {"service", "set-password"}, env, true);
    machine.answer("Senha fixa: ", "senha da máquina");
    machine.answer("Confirme:   ", "senha da máquina");
    ASSERT_EQ(machine.wait(), 0) << machine.err();
    const std::string machine_id = lines[0].substr(lines[0].size() - 11);
    EXPECT_EQ(printed_lines(machine.out())[0],
              "Acesso não supervisionado ATIVADO para o ID " + machine_id + ".");
    Telvano user(root.path(), {"unattended", "status"}, env);
    ASSERT_EQ(user.wait(), 0) << user.err();
    const std::string status = printed_lines(user.out()).at(0);
    EXPECT_EQ(status.find(machine_id), std::string::npos) << status;
    EXPECT_NE(status.find("desativado"), std::string::npos) << status;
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
        Telvano set(root.path(), {"unattended", "set"}, {}, true);
        set.answer("Senha fixa: ", c.first);
        set.answer("Confirme:   ", c.second);
        EXPECT_EQ(set.wait(), 1);
        EXPECT_EQ(set.err(), c.error);
        EXPECT_EQ(set.screen().find(c.first), std::string::npos) << "echoed: " << set.screen();
    }

    Telvano set(root.path(), {"unattended", "set"}, {}, true);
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

    Telvano status(root.path(), {"unattended", "status"});
    ASSERT_EQ(status.wait(), 0) << status.err();
    const std::string id = lines[0].substr(lines[0].size() - 12, 11);
    EXPECT_EQ(printed_lines(status.out()),
              std::vector<std::string>{"ID " + id + ": acesso não supervisionado ATIVO"});
}

}  // namespace
