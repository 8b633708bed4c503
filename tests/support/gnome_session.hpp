#pragma once
// A private headless GNOME session for one test program: a runtime folder of its own (0700), a
// session bus (dbus-daemon), PipeWire and WirePlumber on it, and mutter headless on one virtual
// monitor with Xwayland. Every process is started here and stopped by its PID, newest first, and
// dies with the test program if the program dies (PR_SET_PDEATHSIG; so start the session on the
// main thread). Start one per test program: mutter takes seconds to come up.
//
// env() is what a client of the session needs: XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS,
// WAYLAND_DISPLAY, DISPLAY and XAUTHORITY (Xwayland's) and XDG_SESSION_TYPE=wayland.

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

#include <cerrno>
#include <chrono>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace telvano::test {

class GnomeSession {
public:
    struct Options {
        unsigned width = 1280;
        unsigned height = 720;
        std::chrono::seconds timeout{30};
        // false: the bus alone, as on a Wayland session whose compositor offers no GNOME interfaces.
        bool compositor = true;
    };

    static std::expected<std::unique_ptr<GnomeSession>, std::string> start(Options options) {
        for (const char* program : {"dbus-daemon", "pipewire", "wireplumber", "mutter", "Xwayland"}) {
            if (!options.compositor && std::string_view(program) != "dbus-daemon") continue;
            if (!in_path(program))
                return std::unexpected(
                    std::string(program) +
                    " is not installed: scripts/setup installs what the Wayland tests need");
        }
        if (auto r = options.compositor ? x11_socket_dir() : std::expected<void, std::string>(); !r)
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
    pid_t compositor_pid() const { return mutter_; }
    pid_t pipewire_pid() const { return pipewire_; }

    std::vector<std::string> env() const {
        return {"XDG_RUNTIME_DIR=" + runtime_dir(),    "DBUS_SESSION_BUS_ADDRESS=" + bus_address_,
                "WAYLAND_DISPLAY=" + wayland_display_, "DISPLAY=" + x_display_,
                "XAUTHORITY=" + xauthority_,           "XDG_SESSION_TYPE=wayland"};
    }

    // Kills mutter, as a crash would (and with it Xwayland and every Wayland client's connection).
    void kill_compositor() {
        if (mutter_ <= 0) return;
        ::kill(mutter_, SIGKILL);
        int status = 0;
        while (::waitpid(mutter_, &status, 0) < 0 && errno == EINTR) {
        }
        mutter_ = -1;
    }

    // A new mutter on the same bus and runtime folder; DISPLAY and XAUTHORITY may change.
    std::expected<void, std::string> restart_compositor() {
        end(mutter_);
        if (auto r = start_mutter(); !r) return std::unexpected(r.error() + logs());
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

    // PipeWire and WirePlumber again, as the user's session manager brings them back; returns
    // once PipeWire takes connections.
    std::expected<void, std::string> start_pipewire() {
        std::vector<std::string> env = base_env();
        env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address_);
        auto pw = spawn("pipewire", {"pipewire"}, env);
        if (!pw) return std::unexpected(pw.error());
        pipewire_ = *pw;
        // A killed server leaves its socket behind: it is back once the socket takes a connection.
        if (auto r = wait_for([&] { return accepts(dir_ / "run" / "pipewire-0"); }, "pipewire's socket",
                              pipewire_);
            !r)
            return r;
        auto wp = spawn("wireplumber", {"wireplumber"}, env);
        if (!wp) return std::unexpected(wp.error());
        wireplumber_ = *wp;
        return {};
    }

    // Weston on the session's bus (one started without a compositor), headless: a Wayland
    // compositor that offers none of GNOME's interfaces. wayland_display() then names it.
    std::expected<void, std::string> start_weston() {
        wayland_display_ = "wayland-weston";
        auto w = spawn("weston",
                       {"weston", "--backend=headless-backend.so", "--socket=" + wayland_display_,
                        "--width=" + std::to_string(options_.width),
                        "--height=" + std::to_string(options_.height), "--idle-time=0"},
                       base_env());
        if (!w) return std::unexpected(w.error());
        weston_ = *w;
        if (auto r = wait_for([&] { return accepts(dir_ / "run" / wayland_display_); }, "weston", weston_);
            !r)
            return std::unexpected(r.error() + logs());
        return {};
    }

    void stop() {
        end(weston_);
        end(mutter_);
        end(wireplumber_);
        end(pipewire_);
        end(dbus_);
    }

    // The last lines of each program's output, for a failure message.
    std::string logs() const {
        std::string out;
        for (const char* name : {"dbus", "pipewire", "wireplumber", "mutter", "weston"}) {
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

    std::vector<std::string> base_env() const {
        const std::string home = (dir_ / "home").string();
        return {"PATH=/usr/bin:/bin", "HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config",
                "XDG_DATA_HOME=" + home + "/.local/share", "XDG_STATE_HOME=" + home + "/.local/state",
                "XDG_CACHE_HOME=" + home + "/.cache", "XDG_RUNTIME_DIR=" + runtime_dir(), "LANG=C.UTF-8",
                // Settings in a file of the session's own: no dconf database is touched, and the
                // settings written at the start hold from mutter's first moment.
                "GSETTINGS_BACKEND=keyfile"};
    }

    // Starts `argv` with `env`, its output (both streams) appended to <name>.log; `keep_fd` (or
    // -1) is handed over under the same number.
    std::expected<pid_t, std::string> spawn(const std::string& name, std::vector<std::string> argv,
                                            std::vector<std::string> env, int keep_fd = -1) {
        const std::string log = (dir_ / (name + ".log")).string();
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

    // Whether a Unix socket at `path` takes a connection.
    static bool accepts(const std::filesystem::path& path) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        return ok;
    }

    bool running(pid_t pid) const {
        int status = 0;
        return pid > 0 && ::waitpid(pid, &status, WNOHANG) == 0;
    }

    std::expected<void, std::string> start_all() {
        for (const char* d :
             {"run", "home", "home/.config/glib-2.0/settings", "home/.local/share", "home/.cache"})
            std::filesystem::create_directories(dir_ / d);
        std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);
        // No animations: a window is where it will stay, and looks as it will, once it is shown.
        std::ofstream(dir_ / "home/.config/glib-2.0/settings/keyfile")
            << "[org/gnome/desktop/interface]\nenable-animations=false\n";

        // The bus, on a socket in the runtime folder; its address comes back on a pipe.
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return std::unexpected(std::string("pipe: ") + std::strerror(errno));
        const std::string address = "unix:path=" + runtime_dir() + "/bus";
        auto dbus = spawn("dbus",
                          {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address,
                           "--print-address=" + std::to_string(fds[1])},
                          base_env(), fds[1]);
        ::close(fds[1]);
        if (!dbus) {
            ::close(fds[0]);
            return std::unexpected(dbus.error());
        }
        dbus_ = *dbus;
        auto line = read_line(fds[0]);
        ::close(fds[0]);
        if (!line) return std::unexpected("dbus-daemon did not report its address: " + line.error());
        bus_address_ = *line;
        if (!options_.compositor) return {};

        std::vector<std::string> env = base_env();
        env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address_);
        auto pw = spawn("pipewire", {"pipewire"}, env);
        if (!pw) return std::unexpected(pw.error());
        pipewire_ = *pw;
        if (auto r = wait_for([&] { return std::filesystem::exists(dir_ / "run" / "pipewire-0"); },
                              "pipewire's socket", pipewire_);
            !r)
            return r;
        auto wp = spawn("wireplumber", {"wireplumber"}, env);
        if (!wp) return std::unexpected(wp.error());
        wireplumber_ = *wp;
        return start_mutter();
    }

    std::expected<void, std::string> start_mutter() {
        std::vector<std::string> env = base_env();
        env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address_);
        wayland_display_ = "wayland-telvano";
        const std::filesystem::path x_env = dir_ / "x.env";
        std::filesystem::remove(x_env);
        // Mutter hands DISPLAY and XAUTHORITY of its Xwayland to the command it runs, and quits
        // when that command ends; the command writes them down and lives as long as mutter.
        const std::string script =
            "printf '%s\\n%s\\n' \"$DISPLAY\" \"$XAUTHORITY\" > \"$1.tmp\" && mv \"$1.tmp\" \"$1\" && "
            "exec tail -f --pid=$PPID /dev/null";
        const std::string size = std::to_string(options_.width) + "x" + std::to_string(options_.height);
        auto m = spawn("mutter",
                       {"mutter", "--headless", "--wayland", "--virtual-monitor", size, "--wayland-display",
                        wayland_display_, "--", "sh", "-c", script, "sh", x_env.string()},
                       env);
        if (!m) return std::unexpected(m.error());
        mutter_ = *m;
        if (auto r = wait_for([&] { return std::filesystem::exists(x_env); }, "Xwayland", mutter_); !r)
            return r;
        std::ifstream in(x_env);
        std::getline(in, x_display_);
        std::getline(in, xauthority_);
        if (x_display_.empty()) return std::unexpected("mutter started no Xwayland");
        return wait_for(
            [&] { return owned("org.gnome.Mutter.ScreenCast") && owned("org.gnome.Mutter.RemoteDesktop"); },
            "mutter's screen-cast and remote-desktop interfaces", mutter_);
    }

    bool owned(const char* name) const {
        sd_bus* bus = nullptr;
        if (sd_bus_new(&bus) < 0) return false;
        bool has = false;
        if (sd_bus_set_address(bus, bus_address_.c_str()) >= 0 && sd_bus_set_bus_client(bus, 1) >= 0 &&
            sd_bus_start(bus) >= 0) {
            sd_bus_message* reply = nullptr;
            int value = 0;
            if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "NameHasOwner", nullptr, &reply, "s", name) >= 0 &&
                sd_bus_message_read(reply, "b", &value) >= 0)
                has = value != 0;
            sd_bus_message_unref(reply);
        }
        sd_bus_flush_close_unref(bus);
        return has;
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
    pid_t dbus_ = -1, pipewire_ = -1, wireplumber_ = -1, mutter_ = -1, weston_ = -1;
    std::string bus_address_, wayland_display_, x_display_, xauthority_;
};

}  // namespace telvano::test
