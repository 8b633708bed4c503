#pragma once
// Child processes started with an argument vector, never through a shell: short commands whose
// output is collected (systemctl), and long-lived children started as another account with a
// chosen environment (the agent of the service).

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "telvano/core/error.hpp"

namespace telvano::platform::process {

// Exit status of a child: its exit code, or 128 + the signal that ended it.
struct Output {
    int status = 0;
    std::string out;
    std::string err;
};

// Runs argv[0] (looked up on PATH when it holds no '/') with standard input on /dev/null and
// waits for it. Each output is kept up to 1 MiB. Failing to start is an Io error; a non-zero
// exit status is not an error here.
core::Result<Output> run(std::span<const std::string> argv);

// The account a child runs as.
struct Credentials {
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::vector<std::uint32_t> groups;  // supplementary groups
};

struct SpawnOptions {
    std::string program;                     // executed as given, no PATH lookup
    std::vector<std::string> argv;           // argv[0] included
    std::vector<std::string> env;            // the whole environment, "NAME=value"
    std::optional<Credentials> credentials;  // switch to this account (needs root)
    std::string cwd;                         // tried first; "/" when it cannot be entered
    // Descriptors the child inherits: (descriptor here, number in the child). Every other
    // descriptor but standard error is closed in the child; standard input and output read
    // from and write to /dev/null.
    std::vector<std::pair<int, int>> inherit;
};

// A started child. It runs in a session and process group of its own and gets SIGTERM when the
// thread that started it ends, so it never outlives its supervisor. Dropping a Child that still
// runs kills its process group.
class Child {
public:
    Child() = default;
    explicit Child(int pid) : pid_(pid) {}
    Child(Child&& other) noexcept { *this = std::move(other); }
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    int pid() const { return pid_; }
    // None while it runs; once it has ended, its status (see Output::status). What it left
    // running in its process group is killed when its end is first seen.
    std::optional<int> exit_status();
    // SIGTERM to its process group, then SIGKILL when it has not ended within the grace period;
    // returns once it is reaped.
    void terminate(std::chrono::milliseconds grace);

private:
    void reaped(int wait_status);
    int pid_ = -1;
    std::optional<int> status_;
};

// Keeps the other processes of this user out of this one from now on: they can no longer trace
// it or open its /proc/<pid>/mem, fd/, environ and the like, and a crash leaves no core dump.
// All its threads share it; a child's exec ends it for the child.
core::Status forbid_inspection();

// Makes this process the account's, for good: its groups, then its group and user ids (real,
// effective and saved), which also ends root's capabilities. It leaves the process undumpable,
// whatever fs.suid_dumpable makes of a change of account; the parent-death signal, which the
// change clears, is armed again (and sent at once when the parent ended meanwhile). An error
// "<call>: <system error>".
core::Status become(const Credentials& account);

// Forks and executes options.program. Every failure before the program runs (account switch,
// descriptors, exec) comes back as a P2p error "<call>: <system error>", reported by the child
// over a close-on-exec pipe.
core::Result<Child> spawn(const SpawnOptions& options);

// From now on, blocks of a screen picture's size (2 MiB and more) are mapped on their own and go
// back to the system when freed. The C library's allocator would otherwise raise that bound past
// the size of the first such block freed, and keep later ones, spread over the arenas of the
// threads that used them, long after the session that needed them has ended.
void unpool_large_blocks();

}  // namespace telvano::platform::process
