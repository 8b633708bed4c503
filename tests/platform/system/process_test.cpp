#include "telvano/platform/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/env_guard.hpp"
#include "support/suid_dumpable.hpp"

namespace telvano::platform::process {
namespace {

using namespace std::chrono_literals;
using test::read_all;
using test::TempDir;

// Waits for a file a child writes, for at most a few seconds.
std::string wait_for_file(const std::filesystem::path& p) {
    for (int i = 0; i < 500 && !std::filesystem::exists(p); ++i) std::this_thread::sleep_for(10ms);
    // The writer may still be writing: wait for the content to settle on its line end.
    std::string text;
    for (int i = 0; i < 500; ++i) {
        text = read_all(p);
        if (!text.empty() && text.back() == '\n') break;
        std::this_thread::sleep_for(10ms);
    }
    return text;
}

// A killed process that nobody has reaped yet counts as dead.
bool alive(int pid) {
    const std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

SpawnOptions shell(const std::string& script, std::vector<std::string> args = {}) {
    SpawnOptions s;
    s.program = "/bin/sh";
    s.argv = {"sh", "-c", script, "sh"};
    s.argv.insert(s.argv.end(), args.begin(), args.end());
    s.env = {"PATH=/usr/bin:/bin"};
    return s;
}

TEST(Run, CollectsBothOutputsAndTheExitStatus) {
    const std::vector<std::string> argv{"sh", "-c", "printf out; printf err >&2; exit 7"};
    auto r = run(argv);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->out, "out");
    EXPECT_EQ(r->err, "err");
    EXPECT_EQ(r->status, 7);
}

TEST(Run, AProgramThatCannotStartIsAnIoError) {
    const std::vector<std::string> argv{"/nonexistent/systemctl", "show"};
    auto r = run(argv);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(core::CoreError::Kind::Io));
    EXPECT_EQ(r.error().io_error().code, ENOENT);
}

TEST(Spawn, PassesArgumentsEnvironmentAndOnlyTheChosenDescriptors) {
    TempDir dir;
    const auto out = dir / "out";
    // A descriptor without close-on-exec that the child must not get, and one it must get as 3.
    const int null_fd = ::open("/dev/null", O_RDONLY);
    const int stray = ::fcntl(null_fd, F_DUPFD, 40);
    ::close(null_fd);
    int handoff[2];
    ASSERT_EQ(::pipe(handoff), 0);
    ASSERT_EQ(::write(handoff[1], "secret", 6), 6);
    ::close(handoff[1]);

    SpawnOptions s =
        shell("if [ -e /proc/$$/fd/" + std::to_string(stray) +
                  " ]; then s=stray; else s=closed; fi;"
                  "{ for a in \"$@\"; do printf '[%s]' \"$a\"; done; echo; echo \"$FOO\"; pwd; cat <&3; echo;"
                  " echo $s; read x || echo stdin-empty; } > " +
                  out.string(),
              {"a b", "", "q\"uote", "$HOME"});
    s.env.push_back("FOO=bar baz");
    s.cwd = dir.path().string();
    s.inherit.emplace_back(handoff[0], 3);
    auto child = spawn(s);
    ::close(handoff[0]);
    ::close(stray);
    ASSERT_TRUE(child) << child.error().message();
    // Several lines, written one at a time: read them once the child has ended.
    for (int i = 0; i < 500 && !child->exit_status(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(child->exit_status(), 0);
    EXPECT_EQ(read_all(out),
              "[a b][][q\"uote][$HOME]\nbar baz\n" + dir.path().string() + "\nsecret\nclosed\nstdin-empty\n");
}

TEST(Spawn, ExecFailureIsReportedByTheChild) {
    SpawnOptions s;
    s.program = "/nonexistent/telvano";
    s.argv = {s.program};
    auto child = spawn(s);
    ASSERT_FALSE(child);
    EXPECT_TRUE(child.error().is(core::CoreError::Kind::P2p));
    EXPECT_EQ(child.error().text(), "execve: " + core::IoError::from_errno(ENOENT).display());
}

TEST(Spawn, AFolderThatCannotBeEnteredFallsBackToTheRoot) {
    TempDir dir;
    const auto out = dir / "out";
    SpawnOptions s = shell("pwd > " + out.string());
    s.cwd = (dir / "missing").string();
    auto child = spawn(s);
    ASSERT_TRUE(child);
    EXPECT_EQ(wait_for_file(out), "/\n");
}

TEST(Spawn, ExitStatusAndTerminateThatEscalates) {
    TempDir dir;
    const auto ready = dir / "ready";
    // Ignores SIGTERM and has a child of its own: both go with SIGKILL to the group.
    auto child = spawn(shell("trap '' TERM; sleep 100 & echo $! > " + ready.string() + "; wait"));
    ASSERT_TRUE(child);
    const std::string grandchild = wait_for_file(ready);
    EXPECT_FALSE(child->exit_status());
    const auto start = std::chrono::steady_clock::now();
    child->terminate(100ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    EXPECT_EQ(child->exit_status(), 128 + SIGKILL);
    const int gpid = std::stoi(grandchild);
    for (int i = 0; i < 500 && alive(gpid); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(alive(gpid)) << "the child's own child outlived it";

    auto polite = spawn(shell("trap 'exit 5' TERM; sleep 100 & wait"));
    ASSERT_TRUE(polite);
    std::this_thread::sleep_for(50ms);  // let the shell install its trap
    polite->terminate(5s);
    EXPECT_EQ(polite->exit_status(), 5);
}

TEST(Spawn, WhatAnEndedChildLeftInItsGroupIsKilled) {
    TempDir dir;
    const auto left = dir / "left";
    auto child = spawn(shell("sleep 100 & echo $! > " + left.string()));
    ASSERT_TRUE(child);
    const int orphan = std::stoi(wait_for_file(left));
    for (int i = 0; i < 500 && !child->exit_status(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(child->exit_status(), 0);
    for (int i = 0; i < 500 && alive(orphan); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(alive(orphan));
}

TEST(Spawn, DroppingARunningChildKillsIt) {
    int pid = 0;
    {
        auto child = spawn(shell("sleep 100"));
        ASSERT_TRUE(child);
        pid = child->pid();
    }
    EXPECT_FALSE(alive(pid));
}

// The kernel sets the dumpable flag to fs.suid_dumpable at a change of account; at 1 the
// account's other processes could trace the new one or read its memory. Whatever the setting,
// the process comes out of become() undumpable, as it went in.
TEST(Become, LeavesTheProcessUndumpableWhateverTheSetting) {
    ASSERT_EQ(::geteuid(), 0u) << "só o root muda de conta";
    for (const char* setting : {"0", "1", "2"}) {
        int report[2];
        ASSERT_EQ(::pipe(report), 0);
        int dumpable = -1;
        {
            test::SuidDumpableLock lock(true);
            const auto before = test::suid_dumpable();
            ASSERT_TRUE(before);
            ASSERT_TRUE(test::set_suid_dumpable(setting));
            const pid_t child = ::fork();
            if (child == 0) {
                ::close(report[0]);
                int got = -2;
                if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 && become(Credentials{65534, 65534, {65534}}))
                    got = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
                (void)!::write(report[1], &got, sizeof got);
                ::_exit(0);
            }
            ::close(report[1]);
            (void)!::read(report[0], &dumpable, sizeof dumpable);
            ::close(report[0]);
            // At once: the setting holds for the whole machine.
            EXPECT_TRUE(test::set_suid_dumpable(*before));
            ASSERT_GT(child, 0);
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
        }
        EXPECT_EQ(dumpable, 0) << "fs.suid_dumpable = " << setting;
    }
}

}  // namespace
}  // namespace telvano::platform::process
