// The real telvano binary as systemd and a person at a terminal meet it: `service run` under a
// test that plays systemd (its own notification socket, SIGTERM), `service install` against a
// fake systemctl, and `unattended set` typed on a pseudo-terminal.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <sstream>

#include "support/env_guard.hpp"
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
