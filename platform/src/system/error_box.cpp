#include "telvano/platform/error_box.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "telvano/platform/fd.hpp"

extern char** environ;

namespace telvano::platform {
namespace {

// The standard error from before leave_terminal, for the box that has no dialog; -1 before.
std::atomic<int> kept_stderr{-1};

bool env_set(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}

void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Runs a dialog program found on PATH and waits for it. True when it exited with one of the
// statuses that mean the dialog was shown (and then dismissed).
bool run_dialog(const std::vector<std::string>& args, std::optional<std::string_view> input,
                std::initializer_list<int> shown) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    int sv[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input) {
        // A socket rather than a pipe: send() with MSG_NOSIGNAL cannot raise SIGPIPE when the
        // dialog exits before reading.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
            posix_spawn_file_actions_destroy(&actions);
            return false;
        }
        posix_spawn_file_actions_adddup2(&actions, sv[1], STDIN_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (input) {
        ::close(sv[1]);
        if (rc == 0) {
            ::shutdown(sv[0], SHUT_RD);
            write_all(sv[0], *input);
        }
        ::close(sv[0]);
    }
    if (rc != 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    if (!WIFEXITED(status)) return false;
    for (const int s : shown) {
        if (WEXITSTATUS(status) == s) return true;
    }
    return false;
}

}  // namespace

void error_box(std::string_view caption, std::string_view text) {
    const std::string title(caption);
    const std::string body(text);
    if (env_set("DISPLAY") || env_set("WAYLAND_DISPLAY")) {
        // zenity: 0 = OK pressed, 1 = window closed.
        if (run_dialog({"zenity", "--error", "--no-markup", "--title=" + title, "--text=" + body},
                       std::nullopt, {0, 1})) {
            return;
        }
        // xmessage reads the text from standard input, so no text is ever taken for an option.
        if (run_dialog({"xmessage", "-center", "-title", title, "-buttons", "OK:0", "-default", "OK", "-xrm",
                        "*international: true", "-file", "-"},
                       body, {0})) {
            return;
        }
    }
    std::string out = title + "\n" + body + "\n";
    if (const int fd = kept_stderr.load(); fd >= 0) {
        (void)write_all(fd, out.data(), out.size());
        return;
    }
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
}

void leave_terminal() {
    Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!null) return;
    const int kept = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    std::fflush(stdout);
    std::fflush(stderr);
    if (::dup2(null.get(), STDOUT_FILENO) < 0 || ::dup2(null.get(), STDERR_FILENO) < 0) {
        if (kept >= 0) ::close(kept);
        return;
    }
    if (kept >= 0) {
        if (const int old = kept_stderr.exchange(kept); old >= 0) ::close(old);
    }
}

}  // namespace telvano::platform
