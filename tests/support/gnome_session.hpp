#pragma once
// A private headless GNOME session for one test program: a runtime folder of its own (0700), a
// session bus and a stand-in system bus (dbus-daemons of our own), PipeWire and WirePlumber on
// the session bus, and gnome-shell headless on one virtual monitor with Xwayland, as GNOME users
// run it (or bare mutter, for a case that needs nothing of the shell). Every process is started
// here and stopped by its PID, newest first, and dies with the test program if the program dies
// (PR_SET_PDEATHSIG; so start the session on the main thread). Start one per test program: the
// compositor takes seconds to come up.
//
// The session's settings live in a keyfile of its own (GSETTINGS_BACKEND=keyfile); settings()
// reads and changes them as the desktop's settings do, and the compositor follows.
//
// env() is what a client of the session needs: XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS,
// WAYLAND_DISPLAY, DISPLAY and XAUTHORITY (Xwayland's), XDG_SESSION_TYPE=wayland, and the
// session's settings (GSETTINGS_BACKEND, XDG_CONFIG_HOME).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace telvano::test {

class GnomeSession {
public:
    enum class Compositor {
        GnomeShell,
        // Bare mutter: the compositor without the shell.
        Mutter,
        // The buses alone, as on a Wayland session whose compositor offers no GNOME interfaces.
        BusOnly,
    };

    struct Options {
        unsigned width = 1280;
        unsigned height = 720;
        std::chrono::seconds timeout{30};
        Compositor compositor = Compositor::GnomeShell;
        // More of the session's settings from its first moment, as keyfile groups:
        // "[org/gnome/desktop/input-sources]\nsources=[('xkb', 'br')]\n".
        std::string settings = {};
        // gnome-shell extensions (folders named by their UUID), installed for the session's user
        // and on from the start.
        std::vector<std::filesystem::path> extensions = {};
        // Whether gnome-shell finds ibus-daemon and starts it, as on a default install, where
        // Wayland programs with text input then take their keys through IBus (and injected keys
        // arrive with their modifiers misplaced: README); without it, the compositor's PATH has
        // every program of /usr/bin but that one.
        bool input_method = false;
    };

    static std::expected<std::unique_ptr<GnomeSession>, std::string> start(Options options) {
        std::vector<const char*> programs = {"dbus-daemon"};
        if (options.compositor != Compositor::BusOnly)
            programs.insert(programs.end(), {"pipewire", "wireplumber", "Xwayland", "gsettings"});
        if (options.compositor == Compositor::GnomeShell) programs.push_back("gnome-shell");
        if (options.compositor == Compositor::Mutter) programs.push_back("mutter");
        for (const char* program : programs) {
            if (!in_path(program))
                return std::unexpected(
                    std::string(program) +
                    " is not installed: scripts/setup installs what the Wayland tests need");
        }
        if (auto r = options.compositor != Compositor::BusOnly ? x11_socket_dir()
                                                               : std::expected<void, std::string>();
            !r)
            return std::unexpected(r.error());
        std::string tmpl = (std::filesystem::temp_directory_path() / "telvano-gnome-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) return std::unexpected(std::string("mkdtemp: ") + std::strerror(errno));
        std::unique_ptr<GnomeSession> s(new GnomeSession(tmpl, options));
        if (auto r = s->start_all(); !r) return std::unexpected(r.error() + s->logs());
        return s;
    }

    ~GnomeSession() {
        stop();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    GnomeSession(const GnomeSession&) = delete;
    GnomeSession& operator=(const GnomeSession&) = delete;

    const std::filesystem::path& dir() const { return dir_; }
    std::string runtime_dir() const { return (dir_ / "run").string(); }
    const std::string& bus_address() const { return bus_address_; }
    const std::string& wayland_display() const { return wayland_display_; }
    const std::string& x_display() const { return x_display_; }
    const std::string& xauthority() const { return xauthority_; }
    unsigned width() const { return options_.width; }
    unsigned height() const { return options_.height; }
    pid_t compositor_pid() const { return compositor_; }
    pid_t pipewire_pid() const { return pipewire_; }

    std::vector<std::string> env() const {
        return {"XDG_RUNTIME_DIR=" + runtime_dir(),    "DBUS_SESSION_BUS_ADDRESS=" + bus_address_,
                "WAYLAND_DISPLAY=" + wayland_display_, "DISPLAY=" + x_display_,
                "XAUTHORITY=" + xauthority_,           "XDG_SESSION_TYPE=wayland",
                "GSETTINGS_BACKEND=keyfile",           "XDG_CONFIG_HOME=" + config_home()};
    }

    // Runs `gsettings ARGS...` on the session's settings ("set", schema, key, value, say): its
    // output, or why it failed.
    std::expected<std::string, std::string> settings(std::vector<std::string> args) {
        args.insert(args.begin(), "gsettings");
        const std::string out = (dir_ / "gsettings.out").string();
        std::filesystem::remove(out);
        auto pid = spawn("gsettings", args, base_env(), -1, out);
        if (!pid) return std::unexpected(pid.error());
        int status = 0;
        while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
        }
        std::ifstream in(out);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::unexpected("gsettings: " + text);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }

    // Kills the compositor, as a crash would (and with it Xwayland and every Wayland client's
    // connection).
    void kill_compositor() {
        if (compositor_ <= 0) return;
        ::kill(compositor_, SIGKILL);
        int status = 0;
        while (::waitpid(compositor_, &status, 0) < 0 && errno == EINTR) {
        }
        compositor_ = -1;
    }

    // A new compositor on the same buses and runtime folder; DISPLAY and XAUTHORITY may change.
    std::expected<void, std::string> restart_compositor() {
        end_compositor();
        if (auto r = start_compositor(); !r) return std::unexpected(r.error() + logs());
        return {};
    }

    // Kills PipeWire, as a crash would; WirePlumber, which lives on its connection, ends with it.
    void kill_pipewire() {
        if (pipewire_ > 0) {
            ::kill(pipewire_, SIGKILL);
            int status = 0;
            while (::waitpid(pipewire_, &status, 0) < 0 && errno == EINTR) {
            }
            pipewire_ = -1;
        }
        end(wireplumber_);
    }

    // PipeWire and WirePlumber (again, as the user's session manager brings them back); returns
    // once PipeWire takes connections.
    std::expected<void, std::string> start_pipewire() {
        auto pw = spawn("pipewire", {"pipewire"}, base_env());
        if (!pw) return std::unexpected(pw.error());
        pipewire_ = *pw;
        // A killed server leaves its socket behind: it is up once the socket takes a connection.
        if (auto r = wait_for([&] { return accepts((dir_ / "run" / "pipewire-0").string()); },
                              "pipewire's socket", pipewire_);
            !r)
            return r;
        auto wp = spawn("wireplumber", {"wireplumber"}, base_env());
        if (!wp) return std::unexpected(wp.error());
        wireplumber_ = *wp;
        return {};
    }

    // Weston on the session's bus (one started without a compositor), headless: a Wayland
    // compositor that offers none of GNOME's interfaces. wayland_display() then names it.
    std::expected<void, std::string> start_weston() {
        if (!in_path("weston"))
            return std::unexpected(
                "weston is not installed: scripts/setup installs what the Wayland tests need");
        wayland_display_ = "wayland-weston";
        auto w = spawn("weston",
                       {"weston", "--backend=headless-backend.so", "--socket=" + wayland_display_,
                        "--width=" + std::to_string(options_.width),
                        "--height=" + std::to_string(options_.height), "--idle-time=0"},
                       base_env());
        if (!w) return std::unexpected(w.error());
        weston_ = *w;
        if (auto r = wait_for([&] { return accepts((dir_ / "run" / wayland_display_).string()); }, "weston",
                              weston_);
            !r)
            return std::unexpected(r.error() + logs());
        return {};
    }

    // Does what a click on gnome-shell's screen-sharing indicator does (the "×" in the top bar),
    // through the extension in tests/fixtures/gnome-shell, which the session must have: how many
    // sharings the indicator showed and stopped.
    std::expected<unsigned, std::string> stop_sharing() {
        std::string error = "no session bus";
        unsigned stopped = 0;
        const bool called = on_bus([&](sd_bus* bus) {
            sd_bus_error e = SD_BUS_ERROR_NULL;
            sd_bus_message* reply = nullptr;
            const int r =
                sd_bus_call_method(bus, "org.gnome.Shell", "/org/telvano/Test/ScreenSharingIndicator",
                                   "org.telvano.Test.ScreenSharingIndicator", "Stop", &e, &reply, "");
            const bool ok = r >= 0 && sd_bus_message_read(reply, "u", &stopped) >= 0;
            if (!ok) error = e.message ? e.message : std::strerror(-r);
            sd_bus_error_free(&e);
            sd_bus_message_unref(reply);
            return ok;
        });
        if (!called) return std::unexpected("the screen-sharing indicator's stop: " + error);
        return stopped;
    }

    void stop() {
        end(weston_);
        end_compositor();
        end(wireplumber_);
        end(pipewire_);
        end(dbus_);
        end(system_dbus_);
    }

    // The last lines of each program's output, for a failure message.
    std::string logs() const {
        std::string out;
        for (const char* name : {"system-dbus", "dbus", "pipewire", "wireplumber", "compositor", "weston"}) {
            std::ifstream in(dir_ / (std::string(name) + ".log"));
            std::vector<std::string> lines;
            for (std::string l; std::getline(in, l);) lines.push_back(l);
            out += std::string("\n--- ") + name + " ---\n";
            for (std::size_t i = lines.size() > 15 ? lines.size() - 15 : 0; i < lines.size(); ++i)
                out += lines[i] + "\n";
        }
        return out;
    }

private:
    GnomeSession(std::filesystem::path dir, Options options) : dir_(std::move(dir)), options_(options) {}

    static bool in_path(const std::string& program) {
        const char* path = ::getenv("PATH");
        std::stringstream dirs(path ? path : "/usr/bin:/bin");
        for (std::string d; std::getline(dirs, d, ':');)
            if (!d.empty() && ::access((d + "/" + program).c_str(), X_OK) == 0) return true;
        return false;
    }

    // Xwayland's sockets go into /tmp/.X11-unix, which mutter wants world-writable and sticky, as
    // the system's tmpfiles make it at boot; made so here when this user may (mutter's own
    // mkdir loses the bits to the umask).
    static std::expected<void, std::string> x11_socket_dir() {
        const char* dir = "/tmp/.X11-unix";
        struct stat st {};
        if (::lstat(dir, &st) != 0) {
            if (::mkdir(dir, 01777) != 0 && errno != EEXIST)
                return std::unexpected(std::string("mkdir /tmp/.X11-unix: ") + std::strerror(errno));
            if (::lstat(dir, &st) != 0)
                return std::unexpected(std::string("/tmp/.X11-unix: ") + std::strerror(errno));
        }
        if (!S_ISDIR(st.st_mode)) return std::unexpected("/tmp/.X11-unix is not a folder");
        if ((st.st_mode & 07777) == 01777) return {};
        if (::chmod(dir, 01777) != 0)
            return std::unexpected(std::string("/tmp/.X11-unix must have mode 1777 for Xwayland: chmod: ") +
                                   std::strerror(errno));
        return {};
    }

    std::string config_home() const { return (dir_ / "home/.config").string(); }

    std::vector<std::string> base_env() const {
        const std::string home = (dir_ / "home").string();
        std::vector<std::string> env = {
            "PATH=/usr/bin:/bin", "HOME=" + home, "XDG_CONFIG_HOME=" + config_home(),
            "XDG_DATA_HOME=" + home + "/.local/share", "XDG_STATE_HOME=" + home + "/.local/state",
            "XDG_CACHE_HOME=" + home + "/.cache", "XDG_RUNTIME_DIR=" + runtime_dir(), "LANG=C.UTF-8",
            // Settings in a file of the session's own: no dconf database is touched, and the
            // settings written at the start hold from the compositor's first moment.
            "GSETTINGS_BACKEND=keyfile"};
        if (!bus_address_.empty()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address_);
        if (!system_bus_address_.empty()) env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + system_bus_address_);
        return env;
    }

    // Starts `argv` with `env`, its output (both streams) appended to <name>.log, or to `log`;
    // `keep_fd` (or -1) is handed over under the same number.
    std::expected<pid_t, std::string> spawn(const std::string& name, std::vector<std::string> argv,
                                            std::vector<std::string> env, int keep_fd = -1,
                                            std::string log = {}) {
        if (log.empty()) log = (dir_ / (name + ".log")).string();
        std::vector<char*> args, envp;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid < 0) return std::unexpected(std::string("fork: ") + std::strerror(errno));
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(127);
            const int in = ::open("/dev/null", O_RDONLY);
            const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (in < 0 || out < 0) ::_exit(127);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
            if (keep_fd >= 0) ::fcntl(keep_fd, F_SETFD, 0);
            // Its own process group: a terminal's ^C reaches the test, which stops the session.
            ::setpgid(0, 0);
            ::execvpe(args[0], args.data(), envp.data());
            ::_exit(127);
        }
        return pid;
    }

    // Ends a process of ours: SIGTERM, then SIGKILL if it is still there after 5 s.
    static void end(pid_t& pid) {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int status = 0;
        for (;;) {
            const pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid || (r < 0 && errno != EINTR)) break;
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid = -1;
    }

    // Ends the compositor and every ibus-daemon of the session: those it started, which would
    // outlive it, and those an earlier compositor left when it was killed.
    void end_compositor() {
        end(compositor_);
        end_input_method();
    }

    // The session's ibus-daemons, told by their home; a zombie is gone.
    std::vector<pid_t> input_method_daemons() const {
        const std::string home = "HOME=" + (dir_ / "home").string();
        std::vector<pid_t> out;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
            const std::string name = e.path().filename().string();
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream comm(e.path() / "comm");
            std::string program;
            if (!std::getline(comm, program) || program != "ibus-daemon" || zombie(e.path())) continue;
            std::ifstream environ(e.path() / "environ");
            for (std::string entry; std::getline(environ, entry, '\0');) {
                if (entry == home) {
                    out.push_back(std::stoi(name));
                    break;
                }
            }
        }
        return out;
    }

    static bool zombie(const std::filesystem::path& proc) {
        std::ifstream stat(proc / "stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        return close == std::string::npos || line.size() < close + 3 || line[close + 2] == 'Z';
    }

    // Kills a daemon with its process group (it leads one: its engines, ibus-x11 and the rest).
    // SIGKILL, since an ibus-daemon told to end can hang in its exit and go on accepting
    // connections that it never answers.
    static void kill_input_method(pid_t daemon) {
        ::kill(-daemon, SIGKILL);
        ::kill(daemon, SIGKILL);
    }

    void end_input_method() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (auto daemons = input_method_daemons(); !daemons.empty(); daemons = input_method_daemons()) {
            for (const pid_t p : daemons) kill_input_method(p);
            if (std::chrono::steady_clock::now() > deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // Whether the daemon at `address` answers as a bus within a second.
    static bool input_method_answers(const std::string& address) {
        sd_bus* bus = nullptr;
        int r = sd_bus_new(&bus);
        if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
        if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
        if (r >= 0) r = sd_bus_set_method_call_timeout(bus, 1'000'000);
        if (r >= 0) r = sd_bus_start(bus);
        int owned = 0;
        if (r >= 0) {
            sd_bus_message* reply = nullptr;
            r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "NameHasOwner", nullptr, &reply, "s",
                                   "org.freedesktop.IBus");
            if (r >= 0) r = sd_bus_message_read(reply, "b", &owned);
            sd_bus_message_unref(reply);
        }
        sd_bus_flush_close_unref(bus);
        return r >= 0 && owned;
    }

    // gnome-shell starts ibus-daemon twice: once at its start and once, told to replace the
    // first, with XIM once Xwayland is up. The two race: both may run, either may be named in
    // the address file, and the first can hang in its exit, holding the second up. Ready once
    // the XIM daemon alone runs, is named in the address file and answers.
    std::expected<void, std::string> settle_input_method() {
        const std::filesystem::path files = std::filesystem::path(config_home()) / "ibus/bus";
        const auto named = [&](pid_t daemon) {
            std::error_code ec;
            for (const auto& e : std::filesystem::directory_iterator(files, ec)) {
                std::ifstream in(e.path());
                std::string address, pid;
                for (std::string l; std::getline(in, l);) {
                    if (l.starts_with("IBUS_ADDRESS=")) address = l.substr(13);
                    if (l.starts_with("IBUS_DAEMON_PID=")) pid = l.substr(16);
                }
                if (!address.empty() && pid == std::to_string(daemon)) return address;
            }
            return std::string();
        };
        const auto ready = [&] {
            pid_t xim = -1;
            const auto daemons = input_method_daemons();
            for (const pid_t p : daemons) {
                std::ifstream in("/proc/" + std::to_string(p) + "/cmdline");
                std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                if (cmdline.find(std::string("--xim") + '\0') != std::string::npos) xim = std::max(xim, p);
            }
            if (xim < 0) return false;
            for (const pid_t p : daemons)
                if (p != xim) kill_input_method(p);
            const std::string address = named(xim);
            return daemons.size() == 1 && !address.empty() && input_method_answers(address);
        };
        return wait_for(ready, "gnome-shell's ibus-daemon", compositor_);
    }

    bool running(pid_t pid) const {
        int status = 0;
        return pid > 0 && ::waitpid(pid, &status, WNOHANG) == 0;
    }

    // Copies the extensions into the user's folder for them; the settings that turn them on.
    std::string install_extensions() {
        if (options_.extensions.empty()) return {};
        std::string uuids;
        for (const auto& from : options_.extensions) {
            const auto to = dir_ / "home/.local/share/gnome-shell/extensions" / from.filename();
            std::filesystem::create_directories(to);
            std::filesystem::copy(from, to, std::filesystem::copy_options::recursive);
            uuids += (uuids.empty() ? "'" : ", '") + from.filename().string() + "'";
        }
        return "[org/gnome/shell]\nenabled-extensions=[" + uuids + "]\n\n";
    }

    std::expected<void, std::string> start_all() {
        for (const char* d :
             {"run", "home", "home/.config/glib-2.0/settings", "home/.local/share", "home/.cache"})
            std::filesystem::create_directories(dir_ / d);
        std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);
        // No animations: a window is where it will stay, and looks as it will, once it is shown.
        // No hot corner (a pointer at 0,0 would open the overview), no blank screen or lock while
        // the tests run.
        std::ofstream(dir_ / "home/.config/glib-2.0/settings/keyfile")
            << "[org/gnome/desktop/interface]\nenable-animations=false\nenable-hot-corners=false\n\n"
            << "[org/gnome/desktop/session]\nidle-delay=uint32 0\n\n"
            << "[org/gnome/desktop/screensaver]\nlock-enabled=false\n\n"
            // Banners (gnome-shell's note that the session is root's, say) would cover windows.
            << "[org/gnome/desktop/notifications]\nshow-banners=false\n\n"
            << install_extensions() << options_.settings;

        // The stand-in system bus: gnome-shell asks it for logind and others, and ends at start
        // when /run/systemd/seats exists but no system bus answers. Anything goes on it.
        std::ofstream(dir_ / "system.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n  <type>system</type>\n  <auth>EXTERNAL</auth>\n"
               "  <listen>unix:path="
            << runtime_dir()
            << "/system_bus_socket</listen>\n"
               "  <policy context=\"default\">\n    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
               "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n";
        auto system = start_bus("system-dbus", {"--config-file=" + (dir_ / "system.conf").string()});
        if (!system) return std::unexpected(system.error());
        system_dbus_ = system->first;
        system_bus_address_ = system->second;
        // The session bus, on a socket in the runtime folder.
        auto session = start_bus("dbus", {"--session", "--address=unix:path=" + runtime_dir() + "/bus"});
        if (!session) return std::unexpected(session.error());
        dbus_ = session->first;
        bus_address_ = session->second;
        if (options_.compositor == Compositor::BusOnly) return {};

        if (auto r = start_pipewire(); !r) return r;
        return start_compositor();
    }

    // A dbus-daemon with `args`: its PID and the address it reports on a pipe.
    std::expected<std::pair<pid_t, std::string>, std::string> start_bus(const std::string& name,
                                                                        std::vector<std::string> args) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return std::unexpected(std::string("pipe: ") + std::strerror(errno));
        args.insert(args.begin(), "dbus-daemon");
        args.insert(args.end(), {"--nofork", "--nopidfile", "--print-address=" + std::to_string(fds[1])});
        auto pid = spawn(name, args, base_env(), fds[1]);
        ::close(fds[1]);
        if (!pid) {
            ::close(fds[0]);
            return std::unexpected(pid.error());
        }
        auto line = read_line(fds[0]);
        ::close(fds[0]);
        if (!line) {
            end(*pid);
            return std::unexpected(name + ": dbus-daemon did not report its address: " + line.error());
        }
        return std::pair{*pid, *line};
    }

    std::expected<void, std::string> start_compositor() {
        wayland_display_ = "wayland-telvano";
        const std::string size = std::to_string(options_.width) + "x" + std::to_string(options_.height);
        const char* program = options_.compositor == Compositor::Mutter ? "mutter" : "gnome-shell";
        constexpr const char* kStarted = "GNOME Shell started at";
        const std::size_t starts = log_count("compositor", kStarted);
        std::vector<std::string> env = base_env();
        if (!options_.input_method) {
            auto path = path_without("ibus-daemon");
            if (!path) return std::unexpected(path.error());
            env.front() = "PATH=" + *path;
        }
        auto c = spawn("compositor",
                       {program, "--headless", "--wayland", "--virtual-monitor", size, "--wayland-display",
                        wayland_display_},
                       env);
        if (!c) return std::unexpected(c.error());
        compositor_ = *c;
        // The compositor's interfaces come with its start; gnome-shell's own name once its
        // interface is up, after Xwayland.
        std::vector<const char*> names = {"org.gnome.Mutter.ScreenCast", "org.gnome.Mutter.RemoteDesktop"};
        if (options_.compositor == Compositor::GnomeShell) names.push_back("org.gnome.Shell");
        if (auto r = wait_for(
                [&] {
                    for (const char* n : names)
                        if (!owned(n)) return false;
                    return true;
                },
                std::string(program) + "'s D-Bus interfaces", compositor_);
            !r)
            return r;
        if (auto r = find_xwayland(); !r) return r;
        if (options_.compositor != Compositor::GnomeShell) return {};
        // gnome-shell starts in its overview, over every window; the session is a desktop once
        // it has started and the overview is gone.
        if (auto r = wait_for([&] { return log_count("compositor", kStarted) > starts; },
                              "gnome-shell's start", compositor_);
            !r)
            return r;
        if (auto r =
                wait_for([&] { return hide_overview(); }, "gnome-shell without its overview", compositor_);
            !r)
            return r;
        if (options_.input_method) return settle_input_method();
        return {};
    }

    // A folder of links to every program of /usr/bin but `left_out`, made once, to stand for
    // PATH.
    std::expected<std::string, std::string> path_without(const std::string& left_out) const {
        const std::filesystem::path bin = dir_ / ("bin-without-" + left_out);
        std::error_code ec;
        if (std::filesystem::exists(bin, ec)) return bin.string();
        std::filesystem::create_directory(bin, ec);
        for (const auto& e : std::filesystem::directory_iterator("/usr/bin", ec)) {
            if (e.path().filename() == left_out) continue;
            std::filesystem::create_symlink(e.path(), bin / e.path().filename(), ec);
            if (ec) return std::unexpected("a PATH without " + left_out + ": " + ec.message());
        }
        if (ec) return std::unexpected("a PATH without " + left_out + ": " + ec.message());
        return bin.string();
    }

    // DISPLAY and XAUTHORITY of the compositor's Xwayland, from its command line, once its
    // socket takes connections.
    std::expected<void, std::string> find_xwayland() {
        x_display_.clear();
        xauthority_.clear();
        const auto found = [&] {
            for (const pid_t child : children(compositor_)) {
                std::ifstream in("/proc/" + std::to_string(child) + "/cmdline");
                std::vector<std::string> args;
                for (std::string a; std::getline(in, a, '\0');) args.push_back(a);
                if (args.empty() || !args[0].ends_with("Xwayland")) continue;
                std::string display, auth;
                for (std::size_t i = 1; i < args.size(); ++i) {
                    if (args[i].starts_with(":")) display = args[i];
                    if (args[i] == "-auth" && i + 1 < args.size()) auth = args[i + 1];
                }
                if (display.empty() || !accepts("/tmp/.X11-unix/X" + display.substr(1))) return false;
                x_display_ = display;
                xauthority_ = auth;
                return true;
            }
            return false;
        };
        return wait_for(found, "Xwayland", compositor_);
    }

    static std::vector<pid_t> children(pid_t pid) {
        std::vector<pid_t> out;
        std::error_code ec;
        for (const auto& task :
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
            std::ifstream in(task.path() / "children");
            for (pid_t child = 0; in >> child;) out.push_back(child);
        }
        return out;
    }

    static bool accepts(const std::string& socket_path) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        return ok;
    }

    // Runs `call` on a connection of its own to the session bus; false when there is none.
    template <class Call>
    bool on_bus(Call call) const {
        sd_bus* bus = nullptr;
        if (sd_bus_new(&bus) < 0) return false;
        bool ok = false;
        if (sd_bus_set_address(bus, bus_address_.c_str()) >= 0 && sd_bus_set_bus_client(bus, 1) >= 0 &&
            sd_bus_start(bus) >= 0)
            ok = call(bus);
        sd_bus_flush_close_unref(bus);
        return ok;
    }

    bool owned(const char* name) const {
        return on_bus([&](sd_bus* bus) {
            sd_bus_message* reply = nullptr;
            int value = 0;
            const bool has =
                sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "NameHasOwner", nullptr, &reply, "s", name) >= 0 &&
                sd_bus_message_read(reply, "b", &value) >= 0 && value != 0;
            sd_bus_message_unref(reply);
            return has;
        });
    }

    // Asks gnome-shell to leave its overview: whether it is off screen then.
    bool hide_overview() const {
        constexpr const char* kShell = "org.gnome.Shell";
        constexpr const char* kPath = "/org/gnome/Shell";
        return on_bus([&](sd_bus* bus) {
            if (sd_bus_set_property(bus, kShell, kPath, kShell, "OverviewActive", nullptr, "b", 0) < 0)
                return false;
            int active = 1;
            return sd_bus_get_property_trivial(bus, kShell, kPath, kShell, "OverviewActive", nullptr, 'b',
                                               &active) >= 0 &&
                   active == 0;
        });
    }

    std::size_t log_count(const std::string& name, const std::string& text) const {
        std::ifstream in(dir_ / (name + ".log"));
        std::size_t n = 0;
        for (std::string l; std::getline(in, l);) n += l.find(text) != std::string::npos;
        return n;
    }

    template <class Ready>
    std::expected<void, std::string> wait_for(Ready ready, const std::string& what, pid_t pid) {
        const auto deadline = std::chrono::steady_clock::now() + options_.timeout;
        while (!ready()) {
            if (!running(pid)) return std::unexpected(what + ": the program ended before it was ready");
            if (std::chrono::steady_clock::now() > deadline)
                return std::unexpected(what + " did not come up in time");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return {};
    }

    std::expected<std::string, std::string> read_line(int fd) {
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + options_.timeout;
        while (text.find('\n') == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::unexpected("no answer in time");
            pollfd p{fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) continue;
            char buf[256];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::unexpected("the program ended");
            text.append(buf, static_cast<std::size_t>(n));
        }
        text.erase(text.find('\n'));
        return text;
    }

    std::filesystem::path dir_;
    Options options_;
    pid_t system_dbus_ = -1, dbus_ = -1, pipewire_ = -1, wireplumber_ = -1, compositor_ = -1, weston_ = -1;
    std::string system_bus_address_, bus_address_, wayland_display_, x_display_, xauthority_;
};

}  // namespace telvano::test
