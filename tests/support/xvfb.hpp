#pragma once
// A private X server for one test: Xvfb on a display number it picks itself (-displayfd), stopped
// when the object goes. Tests pass display() to the code under test instead of touching DISPLAY.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace telvano::test {

class Xvfb {
public:
    // Starts Xvfb with one screen of `geometry` (WxHxDepth) and waits until it accepts clients.
    static std::expected<std::unique_ptr<Xvfb>, std::string> start(
        const std::string& geometry = "1024x768x24",
        std::chrono::seconds timeout = std::chrono::seconds(20)) {
        return start_with(geometry, {}, std::nullopt, timeout);
    }

    // The same with more server arguments ("-extension", "MIT-SHM") and, when given, a fixed
    // display number instead of a free one.
    static std::expected<std::unique_ptr<Xvfb>, std::string> start_with(
        const std::string& geometry, const std::vector<std::string>& extra, std::optional<int> display_number = {},
        std::chrono::seconds timeout = std::chrono::seconds(20)) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
        // The child gets the write end on a fixed descriptor without close-on-exec.
        constexpr int kChildFd = 9;
        const std::string fd_text = std::to_string(kChildFd);
        std::vector<std::string> args{"Xvfb"};
        if (display_number) args.push_back(":" + std::to_string(*display_number));
        for (const char* a : {"-displayfd", fd_text.c_str(), "-nolisten", "tcp", "-screen", "0", geometry.c_str()})
            args.emplace_back(a);
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);

        const pid_t parent = getpid();
        const pid_t pid = fork();
        if (pid < 0) return std::unexpected(std::string("fork: ") + std::strerror(errno));
        if (pid == 0) {
            // Dies with the test even when the test crashes.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent) _exit(127);
            int fd = fds[1];
            if (fd == kChildFd) {
                fcntl(fd, F_SETFD, 0);
            } else if (dup2(fd, kChildFd) < 0) {
                _exit(127);
            }
            int null = open("/dev/null", O_RDWR);
            if (null >= 0) {
                dup2(null, STDIN_FILENO);
                dup2(null, STDOUT_FILENO);
                dup2(null, STDERR_FILENO);
            }
            execvp(argv[0], argv.data());
            _exit(127);
        }
        close(fds[1]);
        std::unique_ptr<Xvfb> server(new Xvfb(pid));

        std::string number;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                close(fds[0]);
                return std::unexpected("Xvfb did not report its display in time");
            }
            pollfd p{fds[0], POLLIN, 0};
            const int ready = poll(&p, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) continue;
            char buf[32];
            const ssize_t n = read(fds[0], buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                close(fds[0]);
                return std::unexpected("Xvfb ended before reporting its display");
            }
            number.append(buf, static_cast<std::size_t>(n));
            if (number.find('\n') != std::string::npos) break;
        }
        close(fds[0]);
        number.erase(number.find('\n'));
        server->display_ = ":" + number;
        return server;
    }

    ~Xvfb() { stop(); }
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    // ":N", for XOpenDisplay or DISPLAY.
    const std::string& display() const { return display_; }
    int number() const { return std::stoi(display_.substr(1)); }
    pid_t pid() const { return pid_; }

    // Ends the server and waits for it; safe to call twice.
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

private:
    explicit Xvfb(pid_t pid) : pid_(pid) {}

    pid_t pid_;
    std::string display_;
};

}  // namespace telvano::test
