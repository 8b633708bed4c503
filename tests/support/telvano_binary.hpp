#pragma once
// The real telvano binary run as a child with a private home: its own HOME, XDG folders,
// machine folder and the file vault, all under one root folder.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/env_guard.hpp"
#include "support/process.hpp"

namespace telvano::test {

// Makes the folders a run under root expects.
inline void make_telvano_home(const std::filesystem::path& root) {
    for (const char* d : {"home", "config", "state", "data", "machine"})
        std::filesystem::create_directories(root / d);
}

// One run, started at construction. Standard input is /dev/null, or with `terminal` a
// pseudo-terminal of its own (its controlling terminal) that the test reads and types into;
// standard output and error go to files either way. `binary` is the program to run.
class TelvanoRun {
public:
    TelvanoRun(const std::filesystem::path& root, std::vector<std::string> args,
               std::vector<std::string> extra_env = {}, bool terminal = false,
               const std::string& binary = TELVANO_BINARY_DIR "/app/telvano") {
        extra_env.insert(extra_env.begin(), {"ProgramData=" + (root / "machine").string(), "NO_COLOR=1"});
        std::vector<std::string> env = private_home_env(root, extra_env);
        args.insert(args.begin(), binary);
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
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
                redirect(::open("/dev/null", O_RDONLY), 0);
            }
            redirect(::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
            redirect(::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
            ::execve(binary.c_str(), argv.data(), envp.data());
            ::_exit(121);
        }
        if (terminal) ::close(slave);
    }
    TelvanoRun(const TelvanoRun&) = delete;
    TelvanoRun& operator=(const TelvanoRun&) = delete;
    // A run the test did not wait for is killed; if it had ended by itself, it must not have
    // crashed.
    ~TelvanoRun() {
        if (!done_ && pid_ > 0) {
            const ChildEnd e = end_child(pid_, SIGKILL, std::chrono::seconds(20));
            if (e.by_itself) expect_not_crashed(e.code, "telvano", out() + err());
        }
        if (master_ >= 0) ::close(master_);
    }

    // What the program wrote to its terminal, read until `text` shows up.
    std::string terminal_until(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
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
    pid_t pid() const { return pid_; }
    void signal(int sig) const { ::kill(pid_, sig); }
    // The exit status, or 128 + the signal that ended it.
    int wait() {
        int st = 0;
        ::waitpid(pid_, &st, 0);
        done_ = true;
        return exit_code(st);
    }
    std::string out() const { return read_all(out_path_); }
    std::string err() const { return read_all(err_path_); }
    const std::string& screen() const { return screen_; }

private:
    static void redirect(int fd, int target) {
        ::dup2(fd, target);
        if (fd != target) ::close(fd);
    }

    static inline int runs_ = 0;
    pid_t pid_ = -1;
    int master_ = -1;
    bool done_ = false;
    std::filesystem::path out_path_;
    std::filesystem::path err_path_;
    std::string screen_;
    std::size_t seen_ = 0;
};

// The program's own lines, without the log lines that share standard output.
inline std::vector<std::string> printed_lines(const std::string& out) {
    static const std::regex log_line(R"(^\d{4}-\d\d-\d\dT.*)");
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (!std::regex_match(line, log_line)) lines.push_back(line);
    }
    return lines;
}

}  // namespace telvano::test
