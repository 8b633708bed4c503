/*
 * Starts programs and keeps hold of them until they end, and changes the account of the running
 * process. One path, run, spawns a command, collects both of its output streams and waits for it.
 * The other, spawn, forks, lets run_child prepare the new process and learns through a
 * close-on-exec pipe whether exec was reached; the Child it returns then owns the pid until it is
 * reaped. Both paths report endings through status_of, and switch_account serves the forked child
 * as well as become.
 */
#include "telvano/platform/process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>

#include "telvano/platform/fd.hpp"

// Handed on by run, so its commands inherit the caller's environment; spawn passes only
// options.env.
extern char** environ;

namespace telvano::platform::process {
namespace {

// Limit for each stream that run collects, 1,048,576 bytes. Output beyond it is still read, but
// dropped.
constexpr std::size_t kOutputCap = 1 << 20;

core::CoreError io_error(int err) {
    return core::CoreError::io_errno(err);
}

// Folds a wait status into one number, as shells do: exit code 3 gives 3, a death by SIGKILL (9)
// gives 137. A program that itself exits with 137 cannot be told apart from a killed one.
int status_of(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return -1;
}

// The pointers lead into the strings of v, so v must outlive the result and stay unchanged while
// it is used. The closing null is the end mark that the exec and spawn calls look for.
std::vector<char*> c_strings(const std::vector<std::string>& v) {
    std::vector<char*> out;
    out.reserve(v.size() + 1);
    for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

// What a child reports when it cannot reach exec: the failed step and its errno.
struct ChildFailure {
    std::int32_t step;
    std::int32_t err;
};

// Numbered from 0 so that -1 stays free for "no step failed" in switch_account. The child sends
// the number through the pipe and the parent turns it back into text with step_name.
enum Step : std::int32_t { kSetsid, kDescriptors, kDevNull, kSetgroups, kSetgid, kSetuid, kExec };

const char* step_name(std::int32_t step) {
    switch (step) {
        case kSetsid: return "setsid";
        case kDescriptors: return "dup2";
        case kDevNull: return "open /dev/null";
        case kSetgroups: return "setgroups";
        case kSetgid: return "setresgid";
        case kSetuid: return "setresuid";
        case kExec: return "execve";
    }
    // Reached only for a number outside the enum.
    return "fork";
}

// Groups first, then the group ids, then the user ids: each step needs the privilege that the
// next one gives up. The step that failed (errno set), or -1. Async-signal-safe.
int switch_account(const Credentials& c, const gid_t* groups, std::size_t group_count) {
    // Replaces the whole supplementary list, so an empty list drops the groups inherited from the
    // old account.
    if (::setgroups(group_count, groups) != 0) return kSetgroups;
    // Real, effective and saved ids are all set: a saved id left at its old value would let the
    // process switch back.
    if (::setresgid(c.gid, c.gid, c.gid) != 0) return kSetgid;
    if (::setresuid(c.uid, c.uid, c.uid) != 0) return kSetuid;
    return -1;
}

// Only async-signal-safe calls from here on: the parent may have other threads, and every
// buffer was made before the fork.
[[noreturn]] void child_fail(int report_fd, std::int32_t step) {
    // errno is copied before write can change it. The record is smaller than PIPE_BUF, so it is
    // not split on its way through the pipe.
    const ChildFailure f{step, errno};
    [[maybe_unused]] ssize_t n = ::write(report_fd, &f, sizeof f);
    ::_exit(127);
}

// Runs in the forked child and leaves only through execve or _exit. The order matters: descriptors
// are arranged first, then the account changes, then the parent-death signal and the folder are
// set. A failed step that matters to the parent goes through child_fail.
[[noreturn]] void run_child(const SpawnOptions& options, char* const* argv, char* const* envp,
                            const gid_t* groups, std::size_t group_count, int report_fd, pid_t parent) {
    // A blocked signal mask and ignored signals both survive exec, so without this reset the new
    // program would start with the parent's choices.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        // The kernel does not let these two be changed.
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    }
    // Makes the child the leader of a new process group whose id is its own pid. The killpg calls
    // in Child depend on that to reach whatever the program starts.
    if (::setsid() < 0) child_fail(report_fd, kSetsid);

    // Move the inherited descriptors and the report pipe above every target number first, so
    // that no dup2 overwrites a descriptor still to be moved.
    int floor = 3;
    // With targets 3 and 5 the floor becomes 6, so the moved copies all land on 6 or above. It
    // starts at 3 to keep clear of the standard streams.
    for (const auto& [from, to] : options.inherit) floor = std::max(floor, to + 1);
    report_fd = ::fcntl(report_fd, F_DUPFD_CLOEXEC, floor);
    if (report_fd < 0) ::_exit(127);
    // Equal to the limit that spawn checks, so the min below cuts nothing off. A fixed array is
    // used because allocating after the fork could deadlock.
    constexpr std::size_t kMaxInherit = 16;
    std::array<int, kMaxInherit> moved{};
    const std::size_t count = std::min(options.inherit.size(), kMaxInherit);
    for (std::size_t i = 0; i < count; ++i) {
        moved[i] = ::fcntl(options.inherit[i].first, F_DUPFD_CLOEXEC, floor);
        if (moved[i] < 0) child_fail(report_fd, kDescriptors);
    }
    for (std::size_t i = 0; i < count; ++i) {
        // dup2 clears close-on-exec on the target number, so the target survives exec while the
        // moved copy closes there.
        if (::dup2(moved[i], options.inherit[i].second) < 0) child_fail(report_fd, kDescriptors);
    }
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) child_fail(report_fd, kDevNull);
    // Standard error is left alone, so it stays the parent's unless an inherited descriptor was
    // aimed at 2.
    if (::dup2(null_fd, STDIN_FILENO) < 0 || ::dup2(null_fd, STDOUT_FILENO) < 0)
        child_fail(report_fd, kDescriptors);
    // Everything else above standard error goes at exec.
    for (int fd = 3; fd < floor; ++fd) {
        // With targets 3 and 5, this closes 4 and keeps the other two. From the floor upwards
        // descriptors are only marked close-on-exec, because the report pipe lives there and is
        // needed until exec.
        bool wanted = false;
        for (std::size_t i = 0; i < count; ++i) wanted = wanted || options.inherit[i].second == fd;
        if (!wanted) ::close(fd);
    }
    ::close_range(static_cast<unsigned>(floor), UINT_MAX, CLOSE_RANGE_CLOEXEC);

    if (options.credentials) {
        // On failure errno still belongs to the step that failed, and child_fail reads it.
        if (const int step = switch_account(*options.credentials, groups, group_count); step >= 0)
            child_fail(report_fd, step);
    }
    // After the account switch, which clears it.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent ended before the prctl above, its death signal will never come. The child then
    // has a new parent, which this comparison reveals.
    if (::getppid() != parent) ::_exit(127);
    // Runs under the new account, so that account's permissions decide whether the folder can be
    // entered. An empty or unreachable folder falls back to the root and is not reported.
    if (options.cwd.empty() || ::chdir(options.cwd.c_str()) != 0) {
        if (::chdir("/") != 0) {
            // Nothing to fall back on; the program still runs in the folder it inherited.
        }
    }
    ::execve(options.program.c_str(), argv, envp);
    // execve returns only when it failed.
    child_fail(report_fd, kExec);
}

}  // namespace

// Clears the dumpable flag: the process then leaves no core dump, and other unprivileged processes
// of the same user cannot attach to it with ptrace. An ordinary exec sets the flag again, so a
// program has to call this for itself.
core::Status forbid_inspection() {
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return core::fail(io_error(errno));
    return {};
}

// Moves the calling process to another account for good and then checks the result. A failure does
// not undo the earlier steps: if setresuid fails, the groups and group ids have already changed.
core::Status become(const Credentials& account) {
    // Read before the switch, because a change of ids clears the parent-death signal. It stays 0
    // when none was set, and the end of the function then has nothing to restore.
    int death = 0;
    ::prctl(PR_GET_PDEATHSIG, &death, 0, 0, 0);
    const pid_t parent = ::getppid();
    const std::vector<gid_t> groups(account.groups.begin(), account.groups.end());
    const int step = switch_account(account, groups.data(), groups.size());
    // A change of account sets the process's dumpable flag to fs.suid_dumpable, which 1 would
    // open it to the account's other processes: closed again before anything else runs.
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return core::fail(io_error(errno));
    if (step >= 0)
        return core::fail(core::CoreError::p2p(std::string(step_name(step)) + ": " +
                                               core::IoError::from_errno(errno).display()));
    // All six ids are compared, the saved ones included, since a saved id alone is enough to
    // return to the old account.
    uid_t ruid = 0, euid = 0, suid = 0;
    gid_t rgid = 0, egid = 0, sgid = 0;
    if (::getresuid(&ruid, &euid, &suid) != 0 || ::getresgid(&rgid, &egid, &sgid) != 0 ||
        ruid != account.uid || euid != account.uid || suid != account.uid || rgid != account.gid ||
        egid != account.gid || sgid != account.gid)
        return core::fail(core::CoreError::p2p("setresuid: a conta não mudou"));
    if (death != 0) {
        ::prctl(PR_SET_PDEATHSIG, death, 0, 0, 0);
        // The parent may have ended while the signal was cleared. The process then sends itself
        // the signal it would have received.
        if (::getppid() != parent) ::kill(::getpid(), death);
    }
    return {};
}

// Runs a command to its end and returns its output and status; a non-zero status is a normal
// result, not an error. It blocks without a time limit until both pipes are closed, so a
// background process that keeps one open also keeps this call waiting.
core::Result<Output> run(std::span<const std::string> args) {
    if (args.empty()) return core::fail(io_error(EINVAL));
    std::vector<std::string> copy(args.begin(), args.end());
    std::vector<char*> argv = c_strings(copy);

    int out_pipe[2];
    int err_pipe[2];
    // Close-on-exec keeps these ends out of other programs started meanwhile. The dup2 copies made
    // for the command itself do not carry the flag.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return core::fail(io_error(errno));
    Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return core::fail(io_error(errno));
    Fd err_r(err_pipe[0]), err_w(err_pipe[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_w.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_w.get(), STDERR_FILENO);
    pid_t pid = -1;
    // A bare name such as "ls" is searched for in PATH, while "/bin/ls" is used as it stands.
    const int rc = copy[0].find('/') == std::string::npos
                       ? ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ)
                       : ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Our copies of the write ends must go before reading starts, or the pipes would never report
    // their end and the loop below would not finish.
    out_w.reset();
    err_w.reset();
    // The posix_spawn functions return the error number instead of setting errno.
    if (rc != 0) return core::fail(io_error(rc));

    Output result;
    // Both pipes are watched together: reading one to its end first could leave the command stuck
    // on the other once that one is full.
    std::array<pollfd, 2> fds{pollfd{out_r.get(), POLLIN, 0}, pollfd{err_r.get(), POLLIN, 0}};
    std::array<std::string*, 2> sinks{&result.out, &result.err};
    std::array<char, 4096> buf;
    int open_count = 2;
    while (open_count > 0) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // poll skips negative descriptors, so the finished stream drops out while the
                // other goes on.
                fds[i].fd = -1;
                --open_count;
                continue;
            }
            std::string& sink = *sinks[i];
            // Keeps only what fits: with 1,048,000 bytes stored, 576 of a 4096-byte read are
            // added. Once full it adds 0, and reading goes on so that the command does not block
            // on a full pipe.
            sink.append(buf.data(), std::min(static_cast<std::size_t>(n),
                                             kOutputCap - std::min(kOutputCap, sink.size())));
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return core::fail(io_error(errno));
    }
    result.status = status_of(status);
    return result;
}

// A process still held here is killed and reaped before the other one is taken over. The source is
// left with pid -1, so its destructor does nothing.
Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        if (pid_ > 0 && !status_) terminate(std::chrono::milliseconds(0));
        pid_ = std::exchange(other.pid_, -1);
        status_ = std::exchange(other.status_, std::nullopt);
    }
    return *this;
}

// Kills without grace and waits for the end, so dropping a Child leaves neither a running program
// nor a zombie.
Child::~Child() {
    if (pid_ > 0 && !status_) terminate(std::chrono::milliseconds(0));
}

void Child::reaped(int wait_status) {
    status_ = status_of(wait_status);
}

// Never waits for a running child: it gives nullopt until the child has ended, then stores the
// status and returns the stored one from then on. Finding the end also kills what is left of the
// child's group.
std::optional<int> Child::exit_status() {
    if (status_ || pid_ <= 0) return status_;
    // Look without reaping first: while the ended child is a zombie its pid cannot be reused,
    // so what it left running in its group can still be killed safely.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno == ECHILD) status_ = -1;  // reaped elsewhere; its status is lost
        return status_;
    }
    // With WNOHANG, waitid also succeeds when nothing has ended yet; si_pid then is 0.
    if (info.si_pid != pid_) return std::nullopt;
    ::killpg(pid_, SIGKILL);
    int st = 0;
    if (::waitpid(pid_, &st, 0) == pid_) {
        reaped(st);
    } else {
        // Something else reaped it between the look and this call.
        status_ = -1;
    }
    return status_;
}

// Ends the child and returns once it is reaped. With a grace above zero it sends SIGTERM and waits
// up to that long before SIGKILL; with zero it kills at once. It may be called again, since an
// ended child returns straight away.
void Child::terminate(std::chrono::milliseconds grace) {
    if (pid_ <= 0 || exit_status()) return;
    // The child is not reaped yet, so its pid (and its group id) cannot have been reused.
    if (grace.count() > 0) {
        if (::killpg(pid_, SIGTERM) != 0) ::kill(pid_, SIGTERM);
        // A pidfd becomes readable when the process ends, which lets poll wait with a time limit
        // and without a SIGCHLD handler.
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            const auto deadline = std::chrono::steady_clock::now() + grace;
            for (;;) {
                // Recomputed on each round, so interrupting signals do not stretch the grace.
                // Rounding up turns 0.4 ms into 1; rounding down would give 0 and end the wait
                // early.
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) break;
                const int r = ::poll(&p, 1, static_cast<int>(left.count()));
                if (r > 0 || (r < 0 && errno != EINTR)) break;
            }
            ::close(pidfd);
        }
        if (exit_status()) return;
    }
    if (::killpg(pid_, SIGKILL) != 0) ::kill(pid_, SIGKILL);
    int st = 0;
    for (;;) {
        const pid_t r = ::waitpid(pid_, &st, 0);
        if (r == pid_) {
            reaped(st);
            return;
        }
        if (r < 0 && errno != EINTR) {
            status_ = -1;
            return;
        }
    }
}

// Returns only when the program has been started by exec or the attempt has failed, so the caller
// learns of a missing program here and not from an exit status. The limit of 16 matches the fixed
// array in run_child.
core::Result<Child> spawn(const SpawnOptions& options) {
    if (options.argv.empty() || options.inherit.size() > 16)
        return core::fail(core::CoreError::p2p("spawn: argumentos inválidos"));
    std::vector<char*> argv = c_strings(options.argv);
    std::vector<char*> envp = c_strings(options.env);
    std::vector<gid_t> groups;
    if (options.credentials)
        groups.assign(options.credentials->groups.begin(), options.credentials->groups.end());

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return core::fail(core::CoreError::p2p("pipe2: " + core::IoError::from_errno(errno).display()));
    Fd report_r(report[0]), report_w(report[1]);

    // Taken before the fork, so the child can tell whether its parent is still this process.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0)
        return core::fail(core::CoreError::p2p("fork: " + core::IoError::from_errno(errno).display()));
    if (pid == 0)
        run_child(options, argv.data(), envp.data(), groups.data(), groups.size(), report_w.get(), parent);
    // With our copy closed, the child holds the last write end, and a successful exec ends the
    // read below.
    report_w.reset();

    Child child(pid);
    ChildFailure failure{};
    ssize_t n;
    do {
        n = ::read(report_r.get(), &failure, sizeof failure);
    } while (n < 0 && errno == EINTR);
    if (n == 0) return child;  // the pipe closed at exec
    // The child never became the program, so it is reaped here and no zombie is left.
    child.terminate(std::chrono::milliseconds(0));
    if (n != static_cast<ssize_t>(sizeof failure))
        return core::fail(
            core::CoreError::p2p("fork: o processo filho terminou antes de executar o programa"));
    // A missing program, for instance, arrives as step 6 with ENOENT and gives "execve: " followed
    // by the system's text.
    return core::fail(core::CoreError::p2p(std::string(step_name(failure.step)) + ": " +
                                           core::IoError::from_errno(failure.err).display()));
}

// Blocks of about 2 MiB (2,097,152 bytes) and more get a mapping of their own, so freeing one
// returns its memory to the system instead of keeping it in the heap.
void unpool_large_blocks() {
    // Setting the bound also keeps the allocator from moving it.
    (void)mallopt(M_MMAP_THRESHOLD, 2 << 20);
}

}  // namespace telvano::platform::process
