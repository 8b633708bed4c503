#pragma once
// Starting, reaping and looking into the test's child processes.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace telvano::test {

// What to start and where its output goes. Standard input is /dev/null.
struct ChildLaunch {
    std::vector<std::string> argv;  // argv[0] is the program's path
    // The whole environment; none for the test's own.
    std::optional<std::vector<std::string>> env;
    // Standard output to this file (created or emptied); none for a pipe the test reads.
    std::optional<std::filesystem::path> out_file;
    // Standard error where standard output goes; otherwise the test's own.
    bool err_too = false;
    // Each pair hands the test's descriptor (first) to the child under the number second.
    std::vector<std::pair<int, int>> inherit;
};

struct Started {
    pid_t pid = -1;
    int out = -1;  // the read end of the output pipe; -1 with an output file
};

// Starts the child; throws std::runtime_error(failure) when it cannot be started.
inline Started start_child(ChildLaunch launch, const std::string& failure) {
    std::vector<char*> argv, envp;
    for (auto& s : launch.argv) argv.push_back(s.data());
    argv.push_back(nullptr);
    if (launch.env) {
        for (auto& s : *launch.env) envp.push_back(s.data());
        envp.push_back(nullptr);
    }
    int pipe_fds[2] = {-1, -1};
    if (!launch.out_file && ::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (launch.out_file) {
        posix_spawn_file_actions_addopen(&actions, 1, launch.out_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
    } else {
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    }
    if (launch.err_too) posix_spawn_file_actions_adddup2(&actions, 1, 2);
    for (const auto& [from, to] : launch.inherit) posix_spawn_file_actions_adddup2(&actions, from, to);
    Started started;
    const int rc = ::posix_spawn(&started.pid, argv[0], &actions, nullptr, argv.data(),
                                 launch.env ? envp.data() : ::environ);
    posix_spawn_file_actions_destroy(&actions);
    if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
    started.out = pipe_fds[0];
    if (rc != 0) {
        if (started.out >= 0) ::close(started.out);
        throw std::runtime_error(failure);
    }
    return started;
}

// The exit status of a waitpid status, or 128 + the signal that ended the process.
inline int exit_code(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Reaps the process if it ends within `limit`: its exit code (0 when it is no child of ours any
// more); none while it still runs.
inline std::optional<int> reap_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) != 0) return exit_code(status);
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Sends `sig` and waits for the end: the exit code.
inline int signal_and_reap(pid_t pid, int sig = SIGKILL) {
    ::kill(pid, sig);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return exit_code(status);
}

// An exit code as a reader of a failure wants it: "status 1", "signal 6 (Aborted)".
inline std::string describe_exit(int code) {
    // Our programs exit with small statuses; anything above 128 is a signal's end.
    if (code <= 128) return "status " + std::to_string(code);
    const char* name = ::strsignal(code - 128);
    return "signal " + std::to_string(code - 128) + (name ? std::string(" (") + name + ")" : std::string());
}

// How a child the test lets go of ended.
struct ChildEnd {
    int code = 0;            // exit status, or 128 + the signal that ended it
    bool by_itself = false;  // it had ended before the test signalled it
    bool killed = false;     // it outlasted `limit` after the signal and was killed
};

// Lets a child go: reaps it when it has ended by itself, else sends `sig`, waits at most
// `limit`, and kills it when it is still there.
inline ChildEnd end_child(pid_t pid, int sig, std::chrono::milliseconds limit) {
    ChildEnd e;
    if (const auto code = reap_within(pid, std::chrono::milliseconds(0))) {
        e.code = *code;
        e.by_itself = true;
        return e;
    }
    ::kill(pid, sig);
    if (const auto code = reap_within(pid, limit)) {
        e.code = *code;
        return e;
    }
    e.killed = true;
    e.code = signal_and_reap(pid);
    return e;
}

// A program of ours that handles `sig` by ending cleanly, let go of at the end of a test: it
// must end with status 0, neither before the signal nor after it otherwise. A sanitizer's report
// at its exit (a leak, say) ends it with another status, which fails the test here.
inline void stop_cleanly(pid_t pid, int sig, std::chrono::milliseconds limit, const std::string& what,
                         const std::function<std::string()>& output) {
    const ChildEnd e = end_child(pid, sig, limit);
    if (e.killed) {
        ADD_FAILURE() << what << " did not end within " << limit.count() << " ms of signal " << sig << "\n"
                      << output();
    } else if (e.by_itself) {
        ADD_FAILURE() << what << " had ended by itself (" << describe_exit(e.code) << ")\n" << output();
    } else if (e.code != 0) {
        ADD_FAILURE() << what << " ended with " << describe_exit(e.code) << " on signal " << sig << "\n"
                      << output();
    }
}

// A child that ended by a signal the test did not send it crashed, or a sanitizer aborted it.
inline void expect_not_crashed(int code, const std::string& what, const std::string& output) {
    if (code > 128) ADD_FAILURE() << what << " ended with " << describe_exit(code) << "\n" << output;
}

// How many entries a folder holds (threads in /proc/<pid>/task, descriptors in .../fd).
inline std::size_t dir_entries(const std::string& dir) {
    std::size_t n = 0;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n;
}

// The environment of a telvano run kept under `root`: its own HOME and XDG folders, the file
// vault, a UTF-8 locale; then `more`.
inline std::vector<std::string> private_home_env(const std::filesystem::path& root,
                                                 const std::vector<std::string>& more = {}) {
    std::vector<std::string> env = {
        "PATH=/usr/bin:/bin",
        "HOME=" + (root / "home").string(),
        "XDG_CONFIG_HOME=" + (root / "config").string(),
        "XDG_STATE_HOME=" + (root / "state").string(),
        "XDG_DATA_HOME=" + (root / "data").string(),
        "TELVANO_VAULT=file",
        "LANG=C.UTF-8",
    };
    // A sanitizer build's child reports as the test itself is told to (abort_on_error).
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    // An entry of `more` replaces one of the same name above: the first of two would win.
    for (const std::string& entry : more) {
        const std::string name = entry.substr(0, entry.find('=') + 1);
        std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
        env.push_back(entry);
    }
    return env;
}

}  // namespace telvano::test
