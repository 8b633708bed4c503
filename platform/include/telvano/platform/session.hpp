#pragma once
// The interactive console session as logind (sd-login) sees it: the active session of seat0,
// its user, the desktop it stands for and the environment a program needs to reach its
// display.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "telvano/core/error.hpp"

namespace telvano::platform::session {

struct ConsoleSession {
    std::string id;             // logind session id
    std::string session_class;  // "user", "greeter", "lock-screen", ...
    std::string type;           // "x11", "wayland", "tty", ...
    std::uint32_t uid = 0;
    std::optional<std::string> display;  // the X11 display logind records for it

    bool operator==(const ConsoleSession&) const = default;
};

// The active session of seat0; none when the seat has none or logind does not answer.
std::optional<ConsoleSession> active_console_session();

// The desktop that receives input: the session id and "Default" for a user session, or
// "Winlogon" for a greeter or lock-screen session ("c2/Default", "c1/Winlogon"). A change of
// active session is thus a change of desktop.
std::string input_desktop_name(const ConsoleSession& session);

struct Account {
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::string name;
    std::string home;
    std::string shell;
    std::vector<std::uint32_t> groups;  // supplementary groups, the primary one included
};

// The password-database entry of uid and its groups.
core::Result<Account> account(std::uint32_t uid);

// The environment of one of the session's own processes that names a display (the one that
// also names an X authority file when there are several); empty when none is found.
std::vector<std::string> session_process_environment(const ConsoleSession& session);

// The environment of a program started in the session: the account's basics (HOME, USER,
// LOGNAME, SHELL, PATH), the session's identity (XDG_SESSION_ID, XDG_SEAT, ...) and its
// display, locale and bus variables taken from a process of the session; logind's display
// wins over the process's, and the user's runtime folder and bus stand in when the process
// names none. `runtime_dir` is the user's runtime folder when it exists.
std::vector<std::string> agent_environment(const ConsoleSession& session, const Account& account,
                                           std::span<const std::string> session_env,
                                           const std::optional<std::string>& runtime_dir);

// "/run/user/<uid>" when that folder exists.
std::optional<std::string> runtime_dir(std::uint32_t uid);

// Splits a /proc/<pid>/environ image into "NAME=value" entries.
std::vector<std::string> split_environ(std::string_view image);
// The value of the first entry of `env` named `name`.
std::optional<std::string_view> env_value(std::span<const std::string> env, std::string_view name);

}  // namespace telvano::platform::session
