#pragma once
// A child process of the test whose standard output and error the test reads as they come,
// killed at the end of the test if it still runs.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "support/process.hpp"

namespace telvano::test {

class Child {
public:
    // argv[0] is the program's path; `env` is the whole environment; each pair of `inherit`
    // hands the test's descriptor (first) to the child under the number second.
    Child(std::vector<std::string> argv, std::vector<std::string> env,
          const std::vector<std::pair<int, int>>& inherit = {}) {
        argv0_ = argv[0];
        const std::string failure = "posix_spawn: " + argv[0];
        ChildLaunch launch;
        launch.argv = std::move(argv);
        launch.env = std::move(env);
        launch.err_too = true;
        launch.inherit = inherit;
        const Started s = start_child(std::move(launch), failure);
        pid_ = s.pid;
        fd_ = s.out;
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // One the test did not wait for is killed; if it had ended by itself, it must not have
    // crashed.
    ~Child() {
        if (pid_ > 0) {
            const ChildEnd e = end_child(pid_, SIGKILL, std::chrono::seconds(20));
            if (e.by_itself) expect_not_crashed(e.code, argv0_, out_);
        }
        if (fd_ >= 0) ::close(fd_);
    }

    // Standard output and error, merged, as read so far.
    const std::string& output() const { return out_; }

    // Reads until the output holds `text` `count` times (from the start); false at the limit or
    // at the end of the output.
    bool wait_for(const std::string& text, std::size_t count = 1,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (occurrences(text) < count) {
            if (!read_some(deadline)) return false;
        }
        return true;
    }

    // Reads until some of the output matches `pattern`; false at the limit or at the end of the
    // output.
    bool wait_for(const std::regex& pattern, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!std::regex_search(out_, pattern)) {
            if (!read_some(deadline)) return false;
        }
        return true;
    }

    void signal(int sig) {
        if (pid_ > 0) ::kill(pid_, sig);
    }

    // Reads to the end of the output, then reaps the process: its exit status (128 + signal when
    // killed), none when the output did not end within the limit.
    std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (read_some(deadline)) {
        }
        if (fd_ >= 0 || pid_ <= 0) return std::nullopt;
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return exit_code(status);
    }

    std::size_t occurrences(const std::string& text) const {
        std::size_t n = 0;
        for (std::size_t at = out_.find(text); at != std::string::npos;
             at = out_.find(text, at + text.size()))
            ++n;
        return n;
    }

private:
    // False at the end of the output (the descriptor is then closed) or at the deadline.
    bool read_some(std::chrono::steady_clock::time_point deadline) {
        if (fd_ < 0) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buf[4096];
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) {
            ::close(fd_);
            fd_ = -1;
            return false;
        }
        out_.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    std::string argv0_;
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string out_;
};

}  // namespace telvano::test
