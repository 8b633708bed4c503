#pragma once
// Test services for the vault: temporary folders, and a private session bus with (optionally)
// an unlocked gnome-keyring Secret Service on it, headless and as any user.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/env_guard.hpp"

extern char** environ;

namespace telvano::test {

// Spawns argv with the given environment; stdin from in_fd (or /dev/null), stdout to out_fd
// when given, everything else to /dev/null. Returns the pid or -1.
inline pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int in_fd = -1,
                   int out_fd = -1, int out_target = 1) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (in_fd >= 0) {
        posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
    } else {
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, out_target);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

inline void stop(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 200; ++i) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    pid = -1;
}

// A session bus of its own (no service activation, so nothing starts behind the test's back)
// and, with keyring, a gnome-keyring-daemon whose login collection is created and unlocked
// from a password on standard input. Points this process's DBUS_SESSION_BUS_ADDRESS at it.
class SecretServiceSession {
public:
    enum class Keyring {
        None,      // a bus with nobody owning org.freedesktop.secrets
        Unlocked,  // a login collection, unlocked and the default
        NoLogin,   // a Secret Service with no collection yet and no prompter to create one
    };

    static std::unique_ptr<SecretServiceSession> start(Keyring keyring, std::string& error) {
        auto s = std::unique_ptr<SecretServiceSession>(new SecretServiceSession());
        if (!s->start_bus(error)) return nullptr;
        if (keyring != Keyring::None && !s->start_keyring(keyring == Keyring::Unlocked, error))
            return nullptr;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", s->address_.c_str(), 1);
        return s;
    }

    ~SecretServiceSession() {
        stop(keyring_);
        stop(bus_);
    }

    const std::string& address() const { return address_; }

    // Locks the login collection, as a screen lock or a timeout would.
    bool lock_login() const {
        return call({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                     "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                     "array:objpath:/org/freedesktop/secrets/collection/login"})
                   .find("/org/freedesktop/secrets/collection/login") != std::string::npos;
    }
    const std::filesystem::path& dir() const { return dir_.path(); }

private:
    SecretServiceSession() = default;

    std::vector<std::string> child_env() const {
        const auto& d = dir_.path();
        std::vector<std::string> env = {
            "HOME=" + (d / "home").string(),
            "XDG_DATA_HOME=" + (d / "data").string(),
            "XDG_CONFIG_HOME=" + (d / "config").string(),
            "XDG_RUNTIME_DIR=" + (d / "run").string(),
            "PATH=/usr/local/bin:/usr/bin:/bin",
        };
        if (!address_.empty()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + address_);
        return env;
    }

    bool start_bus(std::string& error) {
        const auto& d = dir_.path();
        for (const char* sub : {"home", "data", "config", "run"}) std::filesystem::create_directory(d / sub);
        ::chmod((d / "run").c_str(), 0700);
        const auto conf = d / "bus.conf";
        std::ofstream(conf)
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:dir="
            << (d / "run").string()
            << "</listen><auth>EXTERNAL</auth>"
               "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
               "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return fail(error, "pipe");
        bus_ = spawn({"dbus-daemon", "--config-file=" + conf.string(), "--nofork", "--print-address=3"},
                     child_env(), -1, p[1], 3);
        ::close(p[1]);
        if (bus_ <= 0) {
            ::close(p[0]);
            return fail(error, "dbus-daemon não iniciou");
        }
        std::string line;
        pollfd pfd{p[0], POLLIN, 0};
        while (line.find('\n') == std::string::npos && ::poll(&pfd, 1, 10000) > 0) {
            char buf[256];
            const ssize_t n = ::read(p[0], buf, sizeof buf);
            if (n <= 0) break;
            line.append(buf, static_cast<std::size_t>(n));
        }
        ::close(p[0]);
        if (line.find('\n') == std::string::npos) return fail(error, "dbus-daemon não informou o endereço");
        address_ = line.substr(0, line.find('\n'));
        return true;
    }

    bool start_keyring(bool unlock, std::string& error) {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return fail(error, "pipe");
        std::vector<std::string> argv = {"gnome-keyring-daemon", "--foreground", "--components=secrets"};
        if (unlock) argv.push_back("--unlock");
        keyring_ = spawn(argv, child_env(), p[0]);
        ::close(p[0]);
        // With --unlock the daemon reads the login password up to end of input, creates the
        // login collection with it and leaves it unlocked as the default collection.
        const char password[] = "telvano-test-keyring";
        const bool wrote =
            !unlock || ::write(p[1], password, sizeof password - 1) == static_cast<ssize_t>(sizeof password - 1);
        ::close(p[1]);
        if (keyring_ <= 0 || !wrote) return fail(error, "gnome-keyring-daemon não iniciou");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            if (name_has_owner("org.freedesktop.secrets")) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return fail(error, "gnome-keyring-daemon não registrou org.freedesktop.secrets");
    }

    bool name_has_owner(const std::string& name) const {
        return call({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                     "org.freedesktop.DBus.NameHasOwner", "string:" + name})
                   .find("boolean true") != std::string::npos;
    }

    // Runs a client on the bus and returns its standard output.
    std::string call(const std::vector<std::string>& argv) const {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return {};
        pid_t pid = spawn(argv, child_env(), -1, p[1], 1);
        ::close(p[1]);
        std::string out;
        char buf[256];
        ssize_t n;
        while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
        ::close(p[0]);
        int status = 0;
        if (pid > 0) ::waitpid(pid, &status, 0);
        return out;
    }

    static bool fail(std::string& error, const std::string& what) {
        error = what;
        return false;
    }

    TempDir dir_;
    std::string address_;
    pid_t bus_ = -1;
    pid_t keyring_ = -1;
};

}  // namespace telvano::test
