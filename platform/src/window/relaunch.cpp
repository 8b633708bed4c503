// The relaunch as administrator through pkexec. pkexec shows the polkit prompt and then
// executes the command in its own process, so the process keeps its pid from the prompt to the
// new instance: its name tells the two apart, and its exit status tells a refusal.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "telvano/platform/window.hpp"

namespace telvano::platform {
namespace {

std::string command_name(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

}  // namespace

AdminAction installed_admin_action() {
    return {TELVANO_INSTALLED_PROGRAM, TELVANO_ADMIN_POLICY};
}

Relaunch::State Relaunch::poll() {
    if (done_) return *done_;
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        const bool refused = WIFEXITED(status) && (WEXITSTATUS(status) == 126 || WEXITSTATUS(status) == 127);
        done_ = refused ? State::Refused : State::Started;
        return *done_;
    }
    if (r < 0) {
        done_ = State::Started;  // no longer ours to watch
        return *done_;
    }
    // Past the prompt pkexec has become `env`, then the program.
    const std::string name = command_name(pid_);
    if (!name.empty() && name != "pkexec") done_ = State::Started;
    return done_.value_or(State::Waiting);
}

core::Result<Relaunch> relaunch_as_admin(std::span<const std::string> args, const AdminAction& action) {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return core::fail(core::CoreError::input("caminho do executável: " + ec.message()));

    std::vector<std::string> argv{"pkexec"};
    if (exe != action.program || !std::filesystem::exists(action.policy, ec)) {
        // Under pkexec's own action the environment is cleared: the display goes over on env's
        // command line.
        argv.push_back("env");
        for (const char* name : {"DISPLAY", "XAUTHORITY"}) {
            if (const char* v = std::getenv(name)) argv.push_back(std::string(name) + "=" + v);
        }
    }
    argv.push_back(exe.string());
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);

    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return core::fail(core::CoreError::io_errno(errno));
    const pid_t pid = fork();
    if (pid < 0) {
        const int err = errno;
        close(report[0]);
        close(report[1]);
        return core::fail(core::CoreError::io_errno(err));
    }
    if (pid == 0) {
        // A session of its own: the new instance outlives this one and its terminal.
        setsid();
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        const int null = open("/dev/null", O_RDONLY);
        if (null >= 0) dup2(null, STDIN_FILENO);
        execvp(raw[0], raw.data());
        const int err = errno;
        (void)!write(report[1], &err, sizeof err);
        _exit(127);
    }
    close(report[1]);
    int child_errno = 0;
    ssize_t n;
    do {
        n = read(report[0], &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    close(report[0]);
    if (n == static_cast<ssize_t>(sizeof child_errno)) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // pkexec comes from a package of its own, which many desktops leave out.
        if (child_errno == ENOENT) return core::fail(core::CoreError::input(std::string(kPkexecMissing)));
        return core::fail(core::CoreError::input(std::string(kRelaunchRefused) +
                                                 ": pkexec: " + std::strerror(child_errno)));
    }
    return Relaunch(pid);
}

}  // namespace telvano::platform
