/*
 * Checks how a console session maps to an input desktop name, how an environment block is split,
 * how the agent's environment is built and how an account is looked up by uid. The environment
 * tests pass a session, an account, the variables of a process in that session and an optional
 * runtime folder to agent_environment, then read single values back through get. Sessions come
 * from session_of, so they are x11 unless a test overwrites the type. Inputs are literals except
 * in the last test, which queries the user database of the machine it runs on.
 */
#include "telvano/platform/session.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "telvano/platform/remote_desktop.hpp"

namespace telvano::platform::session {
namespace {

ConsoleSession session_of(std::string id, std::string klass,
                          std::optional<std::string> display = std::nullopt) {
    return ConsoleSession{std::move(id), std::move(klass), "x11", 1000, std::move(display)};
}

// The name is the session id, a slash, then Winlogon for the greeter and lock-screen classes; the
// background row shows that a class outside those two gets Default, as user does.
TEST(InputDesktop, GreeterAndLockScreenAreTheLogonDesktop) {
    const struct {
        const char* id;
        const char* klass;
        const char* desktop;
    } cases[] = {
        {"2", "user", "2/Default"},
        {"c1", "greeter", "c1/Winlogon"},
        {"7", "lock-screen", "7/Winlogon"},
        {"3", "background", "3/Default"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(input_desktop_name(session_of(c.id, c.klass)), c.desktop) << c.klass;
    // Another session is another desktop even with the same class.
    EXPECT_NE(input_desktop_name(session_of("2", "user")), input_desktop_name(session_of("5", "user")));
}

TEST(SplitEnviron, KeepsOnlyAssignments) {
    // The explicit length is needed because construction from a plain char pointer would stop at
    // the first NUL. The literal spells out 27 bytes and the 28th is its implicit terminator, so
    // the image also ends in an empty entry, which must be dropped like junk (no equals sign) and
    // =x (no name).
    const std::string image("A=1\0B=two words\0junk\0=x\0C=\0", 28);
    EXPECT_EQ(split_environ(image), (std::vector<std::string>{"A=1", "B=two words", "C="}));
    // The view stops before the terminator, so a last entry with no NUL after it must still be
    // kept.
    EXPECT_EQ(split_environ(std::string_view("D=4", 3)), std::vector<std::string>{"D=4"});
}

// Returns the first match only, so a duplicate further on goes unnoticed. A variable set to
// nothing gives an empty string, while an absent one gives nullopt.
std::optional<std::string> get(const std::vector<std::string>& env, const std::string& name) {
    for (const auto& e : env) {
        // Searching from position 0 makes this a prefix test, and the equals sign keeps a name
        // from matching a longer one that starts the same way.
        if (e.rfind(name + "=", 0) == 0) return e.substr(name.size() + 1);
    }
    return std::nullopt;
}

TEST(AgentEnvironment, AccountSessionAndDisplay) {
    const Account account{1000, 1000, "ana", "/home/ana", "/bin/bash", {1000, 27}};
    const std::vector<std::string> session_env{"DISPLAY=:1",
                                               "XAUTHORITY=/run/user/1000/gdm/Xauthority",
                                               "LANG=pt_BR.UTF-8",
                                               "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus",
                                               "SECRET_TOKEN=do-not-copy",
                                               "PATH=/home/ana/bin:/usr/bin"};
    const auto env = agent_environment(session_of("4", "user", ":0"), account, session_env, "/run/user/1000");
    EXPECT_EQ(get(env, "HOME"), "/home/ana");
    EXPECT_EQ(get(env, "USER"), "ana");
    EXPECT_EQ(get(env, "LOGNAME"), "ana");
    EXPECT_EQ(get(env, "SHELL"), "/bin/bash");
    EXPECT_EQ(get(env, "PATH"), "/home/ana/bin:/usr/bin");
    EXPECT_EQ(get(env, "XDG_SESSION_ID"), "4");
    EXPECT_EQ(get(env, "XDG_SEAT"), "seat0");
    // logind's display wins over what a process of the session says.
    EXPECT_EQ(get(env, "DISPLAY"), ":0");
    EXPECT_EQ(get(env, "XAUTHORITY"), "/run/user/1000/gdm/Xauthority");
    EXPECT_EQ(get(env, "LANG"), "pt_BR.UTF-8");
    EXPECT_EQ(get(env, "XDG_RUNTIME_DIR"), "/run/user/1000");
    EXPECT_EQ(get(env, "DBUS_SESSION_BUS_ADDRESS"), "unix:path=/run/user/1000/bus");
    // Session variables are picked by name, not copied wholesale: one the agent has no use for
    // stays behind.
    EXPECT_FALSE(get(env, "SECRET_TOKEN"));
    // get would hide a second DISPLAY, so the entries are counted: :0 must replace the process's
    // :1, not sit beside it.
    EXPECT_EQ(std::count_if(env.begin(), env.end(),
                            [](const std::string& e) { return e.rfind("DISPLAY=", 0) == 0; }),
              1);
}

TEST(AgentEnvironment, WithoutASessionProcessTheDefaultsStandIn) {
    const Account account{1000, 1000, "ana", "/nonexistent/ana", "/bin/sh", {}};
    const auto env = agent_environment(session_of("4", "greeter"), account, {}, "/run/user/1000");
    EXPECT_EQ(get(env, "PATH"), "/usr/local/bin:/usr/bin:/bin");
    EXPECT_EQ(get(env, "XDG_SESSION_CLASS"), "greeter");
    EXPECT_EQ(get(env, "XDG_RUNTIME_DIR"), "/run/user/1000");
    // With no process to copy from, the bus address is the runtime folder plus /bus.
    EXPECT_EQ(get(env, "DBUS_SESSION_BUS_ADDRESS"), "unix:path=/run/user/1000/bus");
    EXPECT_FALSE(get(env, "DISPLAY"));
    EXPECT_FALSE(get(env, "XAUTHORITY"));

    // Without a runtime folder there is nothing to derive a bus address from, so both variables
    // stay unset.
    const auto wayland =
        agent_environment(session_of("5", "user"), account,
                          std::vector<std::string>{"WAYLAND_DISPLAY=wayland-0"}, std::nullopt);
    EXPECT_EQ(get(wayland, "WAYLAND_DISPLAY"), "wayland-0");
    EXPECT_FALSE(get(wayland, "XDG_RUNTIME_DIR"));
    EXPECT_FALSE(get(wayland, "DBUS_SESSION_BUS_ADDRESS"));
}

// The agent captures and injects through the layer of the session it runs in: the compositor's
// interfaces when the session is Wayland's (even a greeter's, whose environment no process
// gives), X otherwise.
TEST(AgentEnvironment, ChoosesTheWaylandLayerInAWaylandSession) {
    const Account account{1000, 1000, "ana", "/home/ana", "/bin/bash", {}};
    const std::vector<std::string> gnome_shell{
        "WAYLAND_DISPLAY=wayland-0", "DISPLAY=:0", "XAUTHORITY=/run/user/1000/.mutter-Xwaylandauth.AB12CD",
        "XDG_RUNTIME_DIR=/run/user/1000", "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus"};
    const struct {
        const char* what;
        const char* type;
        const char* klass;
        std::vector<std::string> session_env;
        bool wayland;
    } cases[] = {
        {"a GNOME Wayland session", "wayland", "user", gnome_shell, true},
        {"a Wayland greeter", "wayland", "greeter", {}, true},
        {"a Wayland display named by a process only", "", "user", {"WAYLAND_DISPLAY=wayland-1"}, true},
        {"an X session", "x11", "user", {"DISPLAY=:0", "XAUTHORITY=/home/ana/.Xauthority"}, false},
        {"an empty Wayland display", "x11", "user", {"WAYLAND_DISPLAY=", "DISPLAY=:0"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ConsoleSession session = session_of("4", c.klass);
        // Replaces the x11 set by session_of. The greeter row has no variables at all, so its type
        // alone must lead to Wayland; the row with an empty type relies on WAYLAND_DISPLAY alone.
        session.type = c.type;
        const auto env = agent_environment(session, account, c.session_env, "/run/user/1000");
        // wayland_session sees only the built environment, so agent_environment must carry the
        // session's type into it.
        EXPECT_EQ(remote_desktop::wayland_session(env), c.wayland);
        // What the Wayland layer needs to reach the compositor and its PipeWire.
        EXPECT_EQ(get(env, "XDG_RUNTIME_DIR"), "/run/user/1000");
        EXPECT_EQ(get(env, "DBUS_SESSION_BUS_ADDRESS"), "unix:path=/run/user/1000/bus");
    }
}

TEST(Account, ReadsThePasswordDatabase) {
    auto me = account(::getuid());
    ASSERT_TRUE(me) << me.error().message();
    EXPECT_EQ(me->uid, ::getuid());
    EXPECT_FALSE(me->name.empty());
    // The primary group must be listed among the groups too.
    EXPECT_NE(std::find(me->groups.begin(), me->groups.end(), me->gid), me->groups.end());

    // Fits in a 32-bit uid and is assumed to belong to no account on the test machine.
    auto nobody = account(4'000'000'000u);
    ASSERT_FALSE(nobody);
    EXPECT_TRUE(nobody.error().is(core::CoreError::Kind::P2p));
}

}  // namespace
}  // namespace telvano::platform::session
