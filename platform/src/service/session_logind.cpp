/*
 * Finds the login session that is active on seat0 and gathers what a process needs to run in it:
 * the account with its groups, and an environment. logind supplies the session's id, class, type
 * and display, while /proc supplies the variables that the session's own processes carry.
 * agent_environment merges these, so the other look-ups come before it. A missing value becomes an
 * empty result or a default; the account look-up alone returns an error with a message.
 */
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "telvano/platform/fd.hpp"
#include "telvano/platform/session.hpp"

namespace telvano::platform::session {
namespace {

struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};
using CString = std::unique_ptr<char, FreeDeleter>;

// Calls an sd-login look-up that allocates its answer, then takes that answer, so that it is
// read only after the call has filled it, and freed on every path.
template <class Call>
std::optional<std::string> look_up(Call&& call) {
    char* raw = nullptr;
    const int rc = call(&raw);
    CString owned(raw);
    if (rc < 0 || !owned) return std::nullopt;
    return std::string(owned.get());
}

// Files under /proc report a size of zero, so the length cannot be asked for beforehand and the
// file is read in pieces. The cap is tested after each append, so the result can pass it by at
// most one 4096-byte buffer.
std::optional<std::string> read_small_file(const std::string& path, std::size_t cap) {
    const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string out;
    std::array<char, 4096> buf;
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf.data(), static_cast<std::size_t>(n));
        if (out.size() > cap) break;
    }
    return out;
}

bool names_display(std::span<const std::string> env) {
    return env_value(env, "DISPLAY") || env_value(env, "WAYLAND_DISPLAY");
}

}  // namespace

std::optional<ConsoleSession> active_console_session() {
    uid_t uid = 0;
    auto id = look_up([&](char** raw) { return sd_seat_get_active("seat0", raw, &uid); });
    if (!id) return std::nullopt;
    ConsoleSession s;
    s.id = std::move(*id);
    s.uid = uid;
    const char* sid = s.id.c_str();
    // A class that cannot be read counts as an ordinary user session.
    s.session_class = look_up([&](char** raw) { return sd_session_get_class(sid, raw); }).value_or("user");
    s.type = look_up([&](char** raw) { return sd_session_get_type(sid, raw); }).value_or("");
    s.display = look_up([&](char** raw) { return sd_session_get_display(sid, raw); });
    // An empty display becomes no display, so that agent_environment falls back to the DISPLAY of
    // the session's processes.
    if (s.display && s.display->empty()) s.display.reset();
    return s;
}

// Session "3" of class "user" gives "3/Default"; with class "greeter" or "lock-screen" it gives
// "3/Winlogon". The name therefore changes with the session as well as with its class.
std::string input_desktop_name(const ConsoleSession& session) {
    const bool logon = session.session_class == "greeter" || session.session_class == "lock-screen";
    return session.id + (logon ? "/Winlogon" : "/Default");
}

core::Result<Account> account(std::uint32_t uid) {
    // sysconf may answer -1 for no fixed limit, hence the starting size of 16384. The loop below
    // doubles the buffer on ERANGE and gives up once it has reached 1 MiB.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    int rc;
    while ((rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    if (rc != 0)
        return core::fail(core::CoreError::p2p("getpwuid_r: " + core::IoError::from_errno(rc).display()));
    // getpwuid_r returns 0 with a null result when no entry matches, so an unknown user needs a
    // test of its own.
    if (!found)
        return core::fail(
            core::CoreError::p2p("getpwuid_r: usuário " + std::to_string(uid) + " não encontrado"));
    Account a;
    a.uid = uid;
    a.gid = pw.pw_gid;
    // The strings in pw point into buf, so the account takes copies that outlive it.
    a.name = pw.pw_name;
    a.home = pw.pw_dir ? pw.pw_dir : "/";
    a.shell = pw.pw_shell && *pw.pw_shell ? pw.pw_shell : "/bin/sh";
    int count = 32;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    // A negative return means the array was too small, and glibc then stores the needed number in
    // count. With 40 groups, the first call sets count to 40, the array grows from 32 and the
    // second call fits. Where count did not grow, doubling keeps the loop moving.
    while (::getgrouplist(a.name.c_str(), a.gid, groups.data(), &count) < 0) {
        if (count <= static_cast<int>(groups.size())) count = static_cast<int>(groups.size()) * 2;
        groups.resize(static_cast<std::size_t>(count));
    }
    // On success count is the number of groups found, which can be less than the array's size.
    a.groups.assign(groups.begin(), groups.begin() + count);
    return a;
}

// Splits the NUL-separated text of a process's environ file. Entries with no '=' or with an empty
// name are dropped, so the entries "A=1", "junk", "=x" and "B=" leave "A=1" and "B=". A last entry
// without its NUL is still taken.
std::vector<std::string> split_environ(std::string_view image) {
    std::vector<std::string> out;
    while (!image.empty()) {
        const std::size_t end = image.find('\0');
        const std::string_view entry = image.substr(0, end);
        // An empty entry fails the find first, so front() is not called on it.
        if (entry.find('=') != std::string_view::npos && entry.front() != '=') out.emplace_back(entry);
        if (end == std::string_view::npos) break;
        image.remove_prefix(end + 1);
    }
    return out;
}

// The '=' must come right after the name, so "DISPLAY" does not match "DISPLAY_X=1". The first
// match wins. The view points into env's strings and lasts only as long as they stay unchanged.
std::optional<std::string_view> env_value(std::span<const std::string> env, std::string_view name) {
    for (const std::string& entry : env) {
        if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
            entry[name.size()] == '=')
            return std::string_view(entry).substr(name.size() + 1);
    }
    return std::nullopt;
}

// Looks for a process of the session's user and session whose environment names a display.
// Processes can exit during the scan, so a failed look-up just skips that entry.
std::vector<std::string> session_process_environment(const ConsoleSession& session) {
    std::vector<std::string> best;
    DIR* proc = ::opendir("/proc");
    if (!proc) return best;
    while (dirent* e = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        // Only a name that is wholly a positive number stands for a process.
        if (pid <= 0 || *end != '\0') continue;
        const std::string dir = std::string("/proc/") + e->d_name;
        struct stat st;
        if (::stat(dir.c_str(), &st) != 0 || st.st_uid != session.uid) continue;
        auto sid = look_up([&](char** raw) { return sd_pid_get_session(static_cast<pid_t>(pid), raw); });
        if (!sid || *sid != session.id) continue;
        auto image = read_small_file(dir + "/environ", 1 << 20);
        if (!image) continue;
        std::vector<std::string> env = split_environ(*image);
        if (!names_display(env)) continue;
        // With DISPLAY set, an X client may also need XAUTHORITY; without DISPLAY there is nothing
        // to authorise. An incomplete environment is kept only if it is the first found, and the
        // scan goes on until a complete one replaces it.
        const bool complete = env_value(env, "XAUTHORITY") || !env_value(env, "DISPLAY");
        if (best.empty() || complete) best = std::move(env);
        if (complete) break;
    }
    ::closedir(proc);
    return best;
}

std::optional<std::string> runtime_dir(std::uint32_t uid) {
    const std::string dir = "/run/user/" + std::to_string(uid);
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return dir;
}

// Builds a fresh list instead of editing session_env, so only the variables named here reach the
// result.
std::vector<std::string> agent_environment(const ConsoleSession& session, const Account& account,
                                           std::span<const std::string> session_env,
                                           const std::optional<std::string>& runtime) {
    std::vector<std::string> env;
    auto put = [&](std::string_view name, std::string_view value) {
        env.push_back(std::string(name) + "=" + std::string(value));
    };
    auto copy = [&](std::string_view name) {
        if (auto v = env_value(session_env, name)) put(name, *v);
    };
    put("HOME", account.home);
    put("USER", account.name);
    put("LOGNAME", account.name);
    put("SHELL", account.shell);
    put("PATH", env_value(session_env, "PATH").value_or("/usr/local/bin:/usr/bin:/bin"));
    put("XDG_SESSION_ID", session.id);
    put("XDG_SEAT", "seat0");
    put("XDG_SESSION_CLASS", session.session_class);
    if (!session.type.empty()) put("XDG_SESSION_TYPE", session.type);

    // The display from logind takes precedence over the one found in the process environment.
    if (session.display) {
        put("DISPLAY", *session.display);
    } else {
        copy("DISPLAY");
    }
    // The file in the home directory is a fallback, used only when some display is known and the
    // file exists.
    if (auto xauth = env_value(session_env, "XAUTHORITY")) {
        put("XAUTHORITY", *xauth);
    } else if (session.display || env_value(session_env, "DISPLAY")) {
        const std::string fallback = account.home + "/.Xauthority";
        if (::access(fallback.c_str(), F_OK) == 0) put("XAUTHORITY", fallback);
    }
    copy("WAYLAND_DISPLAY");
    if (auto dir = env_value(session_env, "XDG_RUNTIME_DIR")) {
        put("XDG_RUNTIME_DIR", *dir);
    } else if (runtime) {
        put("XDG_RUNTIME_DIR", *runtime);
    }
    if (auto bus = env_value(session_env, "DBUS_SESSION_BUS_ADDRESS")) {
        put("DBUS_SESSION_BUS_ADDRESS", *bus);
    } else if (runtime) {
        // A runtime directory of "/run/user/1000" gives "unix:path=/run/user/1000/bus".
        put("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + *runtime + "/bus");
    }
    // These are copied only where the session has them; none gets a default.
    for (const char* name : {"LANG", "LANGUAGE", "LC_ALL", "LC_CTYPE", "LC_MESSAGES", "LC_TIME", "LC_NUMERIC",
                             "XDG_CURRENT_DESKTOP", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"})
        copy(name);
    return env;
}

}  // namespace telvano::platform::session
