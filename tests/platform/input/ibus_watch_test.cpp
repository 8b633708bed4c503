// The IBus watch's parts that need no IBus: where it finds the bus, as IBus's own clients do, and
// how it matches the keys sent to the calls IBus gets for them and their answers.

#include "wayland/ibus_watch.hpp"

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/child.hpp"
#include "support/env_guard.hpp"

namespace {

using namespace telvano::platform::wayland;
using telvano::test::EnvGuard;
using telvano::test::TempDir;

// Takes the first line of the first file that has one, D-Bus's own before the system's. An empty
// result means that neither gave an ID, and the test stops on it.
std::string machine_id() {
    for (const char* path : {"/var/lib/dbus/machine-id", "/etc/machine-id"}) {
        std::ifstream in(path);
        std::string id;
        if (std::getline(in, id) && !id.empty()) return id;
    }
    return "";
}

// The Wayland display takes precedence over the X one. An X display is split at the colon:
// "remote:2" gives the host "remote" and the number 2, while ":1.0" has no host, so "unix" stands
// in, and the screen number is dropped.
TEST(IbusAddress, TheFileIsNamedByMachineHostAndDisplayAsIbusNamesIt) {
    const std::string id = machine_id();
    ASSERT_FALSE(id.empty()) << "no machine ID";
    struct Case {
        const char* what;
        // No value means that the variable is unset for the case.
        std::optional<std::string> wayland, x;
        std::string name;
    };
    const Case cases[] = {
        {"Wayland: the display's whole name", "wayland-0", ":1", id + "-unix-wayland-0"},
        {"X: its number, without the screen", std::nullopt, ":1.0", id + "-unix-1"},
        {"X on a host", std::nullopt, "remote:2", id + "-remote-2"},
        {"no display", std::nullopt, std::nullopt, id + "-unix-0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EnvGuard env;
        // The file variable has to be unset, because it overrides the name that is being tested,
        // as the checks after the loop show.
        env.unset("IBUS_ADDRESS_FILE").set("XDG_CONFIG_HOME", "/config");
        c.wayland ? env.set("WAYLAND_DISPLAY", *c.wayland) : env.unset("WAYLAND_DISPLAY");
        c.x ? env.set("DISPLAY", *c.x) : env.unset("DISPLAY");
        EXPECT_EQ(ibus_address_file(), "/config/ibus/bus/" + c.name);
    }
    EnvGuard env;
    env.set("IBUS_ADDRESS_FILE", "/elsewhere");
    EXPECT_EQ(ibus_address_file(), "/elsewhere");
    // Without XDG_CONFIG_HOME the folder is .config under HOME.
    env.unset("IBUS_ADDRESS_FILE")
        .unset("XDG_CONFIG_HOME")
        .set("HOME", "/home/p")
        .set("WAYLAND_DISPLAY", "w");
    EXPECT_EQ(ibus_address_file(), "/home/p/.config/ibus/bus/" + id + "-unix-w");
}

// The checks go through the sources of the address in turn: no file, a file whose daemon runs, a
// file whose daemon is gone, and last the environment variable.
TEST(IbusAddress, IsTheEnvironmentsOrTheFilesWhileItsDaemonRuns) {
    TempDir dir;
    EnvGuard env;
    const std::string file = (dir.path() / "bus").string();
    env.unset("IBUS_ADDRESS").set("IBUS_ADDRESS_FILE", file);
    EXPECT_FALSE(ibus_address()) << "no file";

    // The stream is a temporary, so the file is flushed and closed at the end of the statement,
    // before ibus_address reads it. The address itself holds an equals sign, so only the first one
    // on the line separates name from value.
    const auto write = [&](long pid) {
        std::ofstream(file) << "# This file is created by ibus-daemon, please do not modify it.\n"
                            << "IBUS_ADDRESS=unix:path=/run/ibus/dbus-x,guid=0123\n"
                            << "IBUS_DAEMON_PID=" << pid << "\n";
    };
    // This process's own PID is one that is sure to be running.
    write(::getpid());
    EXPECT_EQ(ibus_address(), "unix:path=/run/ibus/dbus-x,guid=0123");
    // PIDs end well below this.
    write(1L << 30);
    auto gone = ibus_address();
    ASSERT_FALSE(gone);
    EXPECT_NE(gone.error().find("não está em execução"), std::string::npos) << gone.error();

    // The file still names the dead daemon, so an address here shows that the variable wins
    // without the file having a say.
    env.set("IBUS_ADDRESS", "unix:path=/given");
    EXPECT_EQ(ibus_address(), "unix:path=/given");
}

// A daemon of the same user on another display (a second session of that user) takes none of this
// session's keys: the host types at full speed, not with the blind pauses of a daemon it cannot
// watch.
TEST(IbusDaemon, CountsOnlyADaemonOfThisSessionsDisplay) {
    TempDir dir;
    const std::filesystem::path daemon = dir.path() / "ibus-daemon";
    // A copy of sleep under the daemon's name gives a process to be found by that name, without
    // needing IBus.
    std::filesystem::copy_file("/bin/sleep", daemon);
    const std::string runtime = (dir.path() / "run").string();
    // The daemon's displays are set in its own environment, which is what the cases below are
    // compared with.
    telvano::test::Child running({daemon.string(), "60"}, {"WAYLAND_DISPLAY=wayland-9",
                                                           "XDG_RUNTIME_DIR=" + runtime, "DISPLAY=:64999"});
    {
        // Until the copy runs under its name.
        EnvGuard env;
        env.set("WAYLAND_DISPLAY", "wayland-9").set("XDG_RUNTIME_DIR", runtime);
        // Waits 500 times 10 ms, so about 5 seconds at most. If it runs out, the cases below
        // report the failure.
        for (int i = 0; i < 500 && !ibus_daemon_running(); ++i) ::usleep(10'000);
    }
    struct Case {
        const char* what;
        std::optional<std::string> wayland, runtime, x;
        bool ours;
    };
    // With a Wayland display set, that name and the runtime folder decide and X is ignored: the
    // first case counts despite a different X display, and the next two do not count despite the
    // same one. Only without Wayland does the X display decide.
    const Case cases[] = {
        {"its Wayland display", "wayland-9", runtime, ":1", true},
        {"a display of that name in another runtime folder", "wayland-9", runtime + "-b", ":64999", false},
        {"another Wayland display", "wayland-8", runtime, ":64999", false},
        {"its X display", std::nullopt, std::nullopt, ":64999", true},
        {"another X display", std::nullopt, std::nullopt, ":64998", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EnvGuard env;
        c.wayland ? env.set("WAYLAND_DISPLAY", *c.wayland) : env.unset("WAYLAND_DISPLAY");
        c.runtime ? env.set("XDG_RUNTIME_DIR", *c.runtime) : env.unset("XDG_RUNTIME_DIR");
        c.x ? env.set("DISPLAY", *c.x) : env.unset("DISPLAY");
        EXPECT_EQ(ibus_daemon_running(), c.ours);
    }
}

TEST(KeyMatcher, MatchesCallsInOrderAndWaitsForTheirAnswers) {
    KeyMatcher m;
    const KeyEvent shift_down{KEY_LEFTSHIFT, true}, a_down{KEY_A, true}, a_up{KEY_A, false},
        shift_up{KEY_LEFTSHIFT, false};
    // The keys are queued in the order they are sent, and a call can match only in that order.
    m.expect(std::vector{shift_down, a_down, a_up, shift_up});
    EXPECT_TRUE(m.waiting());
    // A refused call leaves the queue as it was: the same press of A is accepted below, once Shift
    // has been matched.
    EXPECT_FALSE(m.call(":1.5", 7, a_down)) << "not the next key: the person's own, say";
    EXPECT_TRUE(m.call(":1.5", 8, shift_down));
    EXPECT_TRUE(m.matched_any());
    EXPECT_TRUE(m.call(":1.5", 9, a_down));
    // The press of A was already taken by serial 9 and its release is next, so another press does
    // not fit.
    EXPECT_FALSE(m.call(":1.9", 3, a_down)) << "a second call for the key (XIM's)";
    EXPECT_TRUE(m.call(":1.5", 10, a_up));
    EXPECT_TRUE(m.call(":1.5", 11, shift_up));
    // An answer is paired with its call by client and serial together. Answers may come out of
    // order: 11 arrives before 10 here.
    m.answer(":1.5", 8);
    m.answer(":1.5", 9);
    m.answer(":1.9", 10);  // another client's call with that serial
    m.answer(":1.5", 11);
    EXPECT_TRUE(m.waiting()) << "the release of a is unanswered";
    m.answer(":1.5", 10);
    EXPECT_FALSE(m.waiting());
}

TEST(KeyMatcher, KeysThatMaySkipIbusArePassedOverByALaterCall) {
    KeyMatcher m;
    // The third member marks a key that may never reach IBus, and such a key is not waited for
    // until a call for it arrives.
    const KeyEvent super_down{KEY_LEFTMETA, true, true}, c_down{KEY_C, true, true}, c_up{KEY_C, false, true},
        super_up{KEY_LEFTMETA, false, true}, x_down{KEY_X, true};
    m.expect(std::vector{super_down, c_down, c_up, super_up});
    EXPECT_FALSE(m.waiting()) << "only keys that may skip IBus";
    // Matching the press of C passes over Super's press, which is still at the head of the queue.
    // From then on the matched call is owed an answer.
    EXPECT_TRUE(m.call(":1.5", 1, c_down)) << "the compositor kept Super's press";
    EXPECT_TRUE(m.waiting());
    m.answer(":1.5", 1);
    // The releases of C and Super are still queued in front of X, and X's call passes over both.
    m.expect(std::vector{x_down});
    EXPECT_TRUE(m.call(":1.5", 2, x_down)) << "the rest skipped IBus";
    m.answer(":1.5", 2);
    EXPECT_FALSE(m.waiting());
    m.expect(std::vector{x_down});
    // Clearing drops the unanswered key and also the memory that anything ever matched.
    m.clear();
    EXPECT_FALSE(m.waiting());
    EXPECT_FALSE(m.matched_any());
}

}  // namespace
