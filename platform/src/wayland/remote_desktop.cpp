// The compositor's remote-desktop session over sd-bus. One connection per session, since the
// compositor accepts a session's calls only from the connection that created it. The
// connection is not thread-safe: a mutex serialises it between the callers (capture set-up,
// injector) and the session's bus thread, which handles the signals (the session closed, the
// compositor gone, the stream's parameters) and notices a lost bus.

#include "telvano/platform/remote_desktop.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "telvano/core/log.hpp"
#include "telvano/core/log_fields.hpp"
#include "wayland/pipewire_stream.hpp"

namespace telvano::platform::remote_desktop {
namespace {

constexpr const char* kRemoteDesktop = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kRemoteDesktopPath = "/org/gnome/Mutter/RemoteDesktop";
constexpr const char* kRemoteDesktopSession = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr const char* kScreenCast = "org.gnome.Mutter.ScreenCast";
constexpr const char* kScreenCastPath = "/org/gnome/Mutter/ScreenCast";
constexpr const char* kScreenCastSession = "org.gnome.Mutter.ScreenCast.Session";
constexpr const char* kScreenCastStream = "org.gnome.Mutter.ScreenCast.Stream";
constexpr const char* kDisplayConfig = "org.gnome.Mutter.DisplayConfig";
constexpr const char* kDisplayConfigPath = "/org/gnome/Mutter/DisplayConfig";

std::shared_ptr<spdlog::logger> logger() {
    static const auto l = core::log::get("telvano_platform::remote_desktop");
    return l;
}

std::optional<std::string_view> lookup(std::span<const std::string> env, std::string_view name) {
    for (const std::string& entry : env)
        if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
            return std::string_view(entry).substr(name.size() + 1);
    return std::nullopt;
}

struct BusError {
    sd_bus_error e = SD_BUS_ERROR_NULL;
    ~BusError() { sd_bus_error_free(&e); }
    // The compositor's message, else the system's for `r`.
    std::string text(int r) const {
        if (sd_bus_error_is_set(&e) && e.message && *e.message) return e.message;
        if (sd_bus_error_is_set(&e) && e.name) return e.name;
        return std::strerror(-r);
    }
};

struct Reply {
    sd_bus_message* m = nullptr;
    ~Reply() { sd_bus_message_unref(m); }
};

struct Message {
    sd_bus_message* m = nullptr;
    ~Message() { sd_bus_message_unref(m); }
};

std::uint64_t usec(std::chrono::milliseconds d) {
    return static_cast<std::uint64_t>(std::max<std::int64_t>(d.count(), 1)) * 1000;
}

// "position" and "size" of a stream's Parameters (a{sv}); untouched when absent.
int read_parameters(sd_bus_message* m, Rect& rect) {
    int r = sd_bus_message_enter_container(m, 'a', "{sv}");
    if (r < 0) return r;
    while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char* key = nullptr;
        if ((r = sd_bus_message_read(m, "s", &key)) < 0) return r;
        const std::string_view k(key);
        if ((k == "position" || k == "size") && sd_bus_message_enter_container(m, 'v', "(ii)") > 0) {
            int a = 0, b = 0;
            if ((r = sd_bus_message_read(m, "(ii)", &a, &b)) < 0) return r;
            if (k == "position") {
                rect.x = a;
                rect.y = b;
            } else {
                rect.width = a;
                rect.height = b;
            }
            if ((r = sd_bus_message_exit_container(m)) < 0) return r;
        } else if ((r = sd_bus_message_skip(m, "v")) < 0) {
            return r;
        }
        if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    }
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}

// A connection to the session bus of `options`, or why there is none.
Expected<sd_bus*> connect_bus(const Options& options) {
    std::string address;
    if (options.bus_address) {
        address = *options.bus_address;
    } else if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) {
        address = a;
    } else if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir && *dir) {
        address = fmt::format("unix:path={}/bus", dir);
    } else {
        return std::unexpected(
            "sem barramento de sessão D-Bus: DBUS_SESSION_BUS_ADDRESS e XDG_RUNTIME_DIR não definidos");
    }
    sd_bus* bus = nullptr;
    int r = sd_bus_new(&bus);
    if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0) r = sd_bus_set_description(bus, "telvano-desktop-remoto");
    if (r >= 0) r = sd_bus_start(bus);
    if (r < 0) {
        sd_bus_flush_close_unref(bus);
        return std::unexpected(
            fmt::format("barramento de sessão D-Bus ({}): {}", address, std::strerror(-r)));
    }
    return bus;
}

constexpr std::string_view kCannotShare = "esta área de trabalho não deixa o Velmora compartilhar a tela";

// Which of the two interfaces have no owner on `bus`; the owners of those that have one.
Expected<std::vector<std::string>> find_missing(sd_bus* bus, std::string& rd_owner, std::string& sc_owner) {
    std::vector<std::string> missing;
    for (const char* name : {kScreenCast, kRemoteDesktop}) {
        BusError error;
        Reply reply;
        int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "GetNameOwner", &error.e, &reply.m, "s", name);
        const char* unique = nullptr;
        if (r < 0 && sd_bus_error_has_name(&error.e, SD_BUS_ERROR_NAME_HAS_NO_OWNER)) {
            missing.push_back(name);
            continue;
        }
        if (r < 0 || (r = sd_bus_message_read(reply.m, "s", &unique)) < 0)
            return std::unexpected(
                fmt::format("barramento de sessão D-Bus: GetNameOwner: {}", error.text(r)));
        (name == kRemoteDesktop ? rd_owner : sc_owner) = unique;
    }
    return missing;
}

std::string lacking(const std::vector<std::string>& missing) {
    std::string names = missing.front();
    if (missing.size() == 2) names += " e " + missing.back();
    return fmt::format("{}: ela não oferece o compartilhamento de tela do GNOME ({} no barramento da sessão)",
                       kCannotShare, names);
}

}  // namespace

std::optional<std::string> sharing_unavailable(const Options& options) {
    auto bus = connect_bus(options);
    if (!bus) return fmt::format("{}: {}", kCannotShare, bus.error());
    std::string rd_owner, sc_owner;
    auto missing = find_missing(*bus, rd_owner, sc_owner);
    sd_bus_flush_close_unref(*bus);
    // A bus that does not answer says nothing of the compositor: the session's set-up will.
    if (!missing || missing->empty()) return std::nullopt;
    return lacking(*missing);
}

bool probe_screen_cast(const Options& options) {
    auto bus = connect_bus(options);
    if (!bus) return false;
    Message m;
    Reply reply;
    BusError error;
    int r = sd_bus_message_new_method_call(*bus, &m.m, kScreenCast, kScreenCastPath,
                                           "org.freedesktop.DBus.Properties", "Get");
    if (r >= 0) r = sd_bus_message_append(m.m, "ss", kScreenCast, "Version");
    if (r >= 0)
        r = sd_bus_call(*bus, m.m, usec(std::min(options.timeout, std::chrono::milliseconds(2000))), &error.e,
                        &reply.m);
    sd_bus_flush_close_unref(*bus);
    return r >= 0;
}

bool wayland_session(std::span<const std::string> env) {
    const auto display = lookup(env, "WAYLAND_DISPLAY");
    return (display && !display->empty()) || lookup(env, "XDG_SESSION_TYPE") == "wayland";
}

bool wayland_session() {
    std::vector<std::string> env;
    for (const char* name : {"WAYLAND_DISPLAY", "XDG_SESSION_TYPE"})
        if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    return wayland_session(env);
}

struct Session::Impl {
    Options options;
    mutable std::mutex bus_mutex;  // guards the connection and what the signal handlers write
    sd_bus* bus = nullptr;
    std::vector<sd_bus_slot*> slots;
    std::string owner;  // the compositor's unique name
    std::string rd_path, sc_path, stream;
    std::uint32_t node = 0;
    bool node_seen = false;
    int wake = -1;
    std::thread thread;
    std::atomic<bool> quit{false};

    mutable std::mutex state_mutex;  // the state the bus thread updates
    mutable std::condition_variable closed_cv;
    std::atomic<bool> is_closed{false};
    bool by_compositor = false;
    std::optional<std::string> monitors_at_open;
    std::optional<std::uint32_t> pipewire_at_open;
    std::string reason;
    Rect rect;
    std::optional<std::pair<int, int>> picture;

    ~Impl() {
        if (thread.joinable()) {
            quit.store(true);
            (void)eventfd_write(wake, 1);
            thread.join();
        }
        {
            std::lock_guard lock(bus_mutex);
            if (bus && !rd_path.empty() && !is_closed.load()) {
                BusError error;
                // Short: a hung compositor must not hold up the end of the session; closing the
                // connection ends the session there anyway.
                Message m;
                if (sd_bus_message_new_method_call(bus, &m.m, kRemoteDesktop, rd_path.c_str(),
                                                   kRemoteDesktopSession, "Stop") >= 0) {
                    Reply reply;
                    (void)sd_bus_call(bus, m.m,
                                      usec(std::min(options.timeout, std::chrono::milliseconds(1000))),
                                      &error.e, &reply.m);
                }
            }
            for (sd_bus_slot* s : slots) sd_bus_slot_unref(s);
            slots.clear();
            if (bus) sd_bus_flush_close_unref(bus);
            bus = nullptr;
        }
        if (wake >= 0) ::close(wake);
    }

    void mark_closed(std::string why, bool compositor = false) {
        {
            std::lock_guard lock(state_mutex);
            if (is_closed.load()) return;
            reason = std::move(why);
            by_compositor = compositor;
            is_closed.store(true);
        }
        closed_cv.notify_all();
        logger()->debug("sessão de desktop remoto encerrada: {}", reason);
    }

    // The compositor's monitor configuration as it reports it (serial left out), to tell
    // whether it changed: the serial changes only when monitors come and go.
    std::optional<std::string> monitors_state() {
        Message m;
        Reply reply;
        BusError error;
        int r = sd_bus_message_new_method_call(bus, &m.m, kDisplayConfig, kDisplayConfigPath, kDisplayConfig,
                                               "GetCurrentState");
        if (r >= 0)
            r = sd_bus_call(bus, m.m, usec(std::min(options.timeout, std::chrono::milliseconds(2000))),
                            &error.e, &reply.m);
        if (r < 0) return std::nullopt;
        char* text = nullptr;
        std::size_t size = 0;
        FILE* out = open_memstream(&text, &size);
        if (out == nullptr) return std::nullopt;
        r = sd_bus_message_dump(reply.m, out, SD_BUS_MESSAGE_DUMP_SUBTREE_ONLY);
        std::fclose(out);
        std::string state(text ? text : "", size);
        std::free(text);
        if (r < 0) return std::nullopt;
        state.erase(0, state.find('\n'));
        return state;
    }

    // --- signal handlers, called inside sd_bus_process with bus_mutex held ---

    static int on_closed(sd_bus_message*, void* data, sd_bus_error*) {
        static_cast<Impl*>(data)->mark_closed("o compositor encerrou a sessão", true);
        return 0;
    }

    static int on_owner_changed(sd_bus_message* m, void* data, sd_bus_error*) {
        auto* self = static_cast<Impl*>(data);
        const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
        if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
        if (std::string_view(name) == kRemoteDesktop && self->owner == old_owner)
            self->mark_closed("o compositor saiu do barramento da sessão");
        return 0;
    }

    static int on_stream_added(sd_bus_message* m, void* data, sd_bus_error*) {
        auto* self = static_cast<Impl*>(data);
        std::uint32_t node = 0;
        if (sd_bus_message_read(m, "u", &node) < 0) return 0;
        self->node = node;
        self->node_seen = true;
        return 0;
    }

    static int on_properties(sd_bus_message* m, void* data, sd_bus_error*) {
        auto* self = static_cast<Impl*>(data);
        const char* iface = nullptr;
        if (sd_bus_message_read(m, "s", &iface) < 0 || std::string_view(iface) != kScreenCastStream) return 0;
        Rect rect;
        {
            std::lock_guard lock(self->state_mutex);
            rect = self->rect;
        }
        // a{sv} of changed properties: only Parameters matters.
        if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return 0;
        while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
            const char* name = nullptr;
            if (sd_bus_message_read(m, "s", &name) < 0) return 0;
            if (std::string_view(name) == "Parameters" &&
                sd_bus_message_enter_container(m, 'v', "a{sv}") > 0) {
                if (read_parameters(m, rect) < 0) return 0;
                sd_bus_message_exit_container(m);
            } else if (sd_bus_message_skip(m, "v") < 0) {
                return 0;
            }
            sd_bus_message_exit_container(m);
        }
        std::lock_guard lock(self->state_mutex);
        self->rect = rect;
        return 0;
    }

    // --- calls (bus_mutex held) ---

    Expected<void> call(const std::string& what, const char* destination, const std::string& path,
                        const char* iface, const char* member, Reply& reply,
                        const std::function<int(sd_bus_message*)>& args = nullptr) {
        Message m;
        int r = sd_bus_message_new_method_call(bus, &m.m, destination, path.c_str(), iface, member);
        if (r >= 0 && args) r = args(m.m);
        if (r < 0) return std::unexpected(fmt::format("{}: {}", what, std::strerror(-r)));
        BusError error;
        r = sd_bus_call(bus, m.m, usec(options.timeout), &error.e, &reply.m);
        if (r < 0) return std::unexpected(fmt::format("{}: {}", what, error.text(r)));
        return {};
    }

    Expected<void> input_call(const char* member, const std::function<int(sd_bus_message*)>& args) {
        if (is_closed.load())
            return std::unexpected("sessão de desktop remoto encerrada: " + closed_reason());
        Expected<void> r;
        {
            std::lock_guard lock(bus_mutex);
            Reply reply;
            r = call(fmt::format("RemoteDesktop.Session.{}", member), kRemoteDesktop, rd_path,
                     kRemoteDesktopSession, member, reply, args);
            // The compositor says a session is closed (the person stopped the sharing, say)
            // before it drops the session's object, so a call that failed on its absence may have
            // read that Closed off the socket unhandled: handled now, the failure is the end.
            if (!r) {
                while (sd_bus_process(bus, nullptr) > 0) {
                }
            }
        }
        // The call may have read signals off the socket: the bus thread handles them.
        (void)eventfd_write(wake, 1);
        if (!r && is_closed.load())
            return std::unexpected("sessão de desktop remoto encerrada: " + closed_reason());
        return r;
    }

    std::string closed_reason() const {
        std::lock_guard lock(state_mutex);
        return reason;
    }

    Expected<void> setup();
    Expected<void> wait_for_node();
    void run();
};

Expected<void> Session::Impl::setup() {
    auto connected = connect_bus(options);
    if (!connected) return std::unexpected(std::move(connected.error()));
    bus = *connected;
    int r = 0;

    // Both interfaces, named when missing: other compositors offer neither.
    std::string sc_owner;
    auto missing = find_missing(bus, owner, sc_owner);
    if (!missing) return std::unexpected(std::move(missing.error()));
    if (!missing->empty()) return std::unexpected(lacking(*missing));

    sd_bus_slot* slot = nullptr;
    const std::string owner_rule = fmt::format(
        "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='"
        "NameOwnerChanged',"
        "arg0='{}'",
        kRemoteDesktop);
    if ((r = sd_bus_add_match(bus, &slot, owner_rule.c_str(), on_owner_changed, this)) < 0)
        return std::unexpected(fmt::format("AddMatch: {}", std::strerror(-r)));
    slots.push_back(slot);

    {
        Reply reply;
        if (auto c = call("RemoteDesktop.CreateSession", kRemoteDesktop, kRemoteDesktopPath, kRemoteDesktop,
                          "CreateSession", reply);
            !c)
            return c;
        const char* path = nullptr;
        if ((r = sd_bus_message_read(reply.m, "o", &path)) < 0)
            return std::unexpected(fmt::format("RemoteDesktop.CreateSession: {}", std::strerror(-r)));
        rd_path = path;
    }
    if ((r = sd_bus_match_signal(bus, &slot, owner.c_str(), rd_path.c_str(), kRemoteDesktopSession, "Closed",
                                 on_closed, this)) < 0)
        return std::unexpected(fmt::format("AddMatch: {}", std::strerror(-r)));
    slots.push_back(slot);

    std::string session_id;
    {
        BusError error;
        char* id = nullptr;
        r = sd_bus_get_property_string(bus, kRemoteDesktop, rd_path.c_str(), kRemoteDesktopSession,
                                       "SessionId", &error.e, &id);
        if (r < 0) return std::unexpected(fmt::format("RemoteDesktop.Session.SessionId: {}", error.text(r)));
        session_id = id;
        std::free(id);
    }
    {
        Reply reply;
        if (auto c = call("ScreenCast.CreateSession", kScreenCast, kScreenCastPath, kScreenCast,
                          "CreateSession", reply,
                          [&](sd_bus_message* m) {
                              return sd_bus_message_append(m, "a{sv}", 1, "remote-desktop-session-id", "s",
                                                           session_id.c_str());
                          });
            !c)
            return c;
        const char* path = nullptr;
        if ((r = sd_bus_message_read(reply.m, "o", &path)) < 0)
            return std::unexpected(fmt::format("ScreenCast.CreateSession: {}", std::strerror(-r)));
        sc_path = path;
    }
    {
        Reply reply;
        const auto mode = static_cast<std::uint32_t>(options.cursor);
        if (auto c = call("ScreenCast.Session.RecordMonitor", kScreenCast, sc_path, kScreenCastSession,
                          "RecordMonitor", reply,
                          [&](sd_bus_message* m) {
                              return sd_bus_message_append(m, "sa{sv}", options.connector.c_str(), 1,
                                                           "cursor-mode", "u", mode);
                          });
            !c)
            return c;
        const char* path = nullptr;
        if ((r = sd_bus_message_read(reply.m, "o", &path)) < 0)
            return std::unexpected(fmt::format("ScreenCast.Session.RecordMonitor: {}", std::strerror(-r)));
        stream = path;
    }
    // The node comes with Start; the handlers are in place before it.
    if ((r = sd_bus_match_signal(bus, &slot, sc_owner.c_str(), stream.c_str(), kScreenCastStream,
                                 "PipeWireStreamAdded", on_stream_added, this)) < 0 ||
        (slots.push_back(slot), r = sd_bus_match_signal(bus, &slot, sc_owner.c_str(), stream.c_str(),
                                                        "org.freedesktop.DBus.Properties",
                                                        "PropertiesChanged", on_properties, this)) < 0)
        return std::unexpected(fmt::format("AddMatch: {}", std::strerror(-r)));
    slots.push_back(slot);
    {
        Reply reply;
        if (auto c = call("RemoteDesktop.Session.Start", kRemoteDesktop, rd_path, kRemoteDesktopSession,
                          "Start", reply);
            !c)
            return c;
    }
    if (auto w = wait_for_node(); !w) return w;
    monitors_at_open = monitors_state();

    {
        BusError error;
        Reply reply;
        r = sd_bus_get_property(bus, kScreenCast, stream.c_str(), kScreenCastStream, "Parameters", &error.e,
                                &reply.m, "a{sv}");
        // The reply stands inside the property's variant.
        Rect got;
        if (r >= 0 && read_parameters(reply.m, got) >= 0) rect = got;
    }
    wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return std::unexpected(fmt::format("eventfd: {}", std::strerror(errno)));
    return {};
}

Expected<void> Session::Impl::wait_for_node() {
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    for (;;) {
        int r;
        while ((r = sd_bus_process(bus, nullptr)) > 0) {
        }
        if (r < 0) return std::unexpected(fmt::format("barramento de sessão D-Bus: {}", std::strerror(-r)));
        if (is_closed.load())
            return std::unexpected("o compositor encerrou a sessão antes de transmitir a tela");
        if (node_seen) return {};
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return std::unexpected(
                "ScreenCast.Stream: o compositor não anunciou o nó PipeWire da transmissão");
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
        if ((r = sd_bus_wait(bus, static_cast<std::uint64_t>(left.count()))) < 0)
            return std::unexpected(fmt::format("barramento de sessão D-Bus: {}", std::strerror(-r)));
    }
}

// The bus thread: handles signals as they come, until the session object goes.
void Session::Impl::run() {
    pthread_setname_np(pthread_self(), "desktop-remoto");
    bool lost = false;
    while (!quit.load()) {
        int fd = -1;
        short events = 0;
        std::uint64_t until = UINT64_MAX;
        {
            std::lock_guard lock(bus_mutex);
            if (!lost) {
                int r;
                while ((r = sd_bus_process(bus, nullptr)) > 0) {
                }
                if (r < 0) {
                    lost = true;
                    mark_closed(
                        fmt::format("conexão com o barramento da sessão perdida: {}", std::strerror(-r)));
                } else {
                    fd = sd_bus_get_fd(bus);
                    events = static_cast<short>(sd_bus_get_events(bus));
                    (void)sd_bus_get_timeout(bus, &until);
                }
            }
        }
        int timeout_ms = -1;
        if (until != UINT64_MAX) {
            timespec ts{};
            clock_gettime(CLOCK_MONOTONIC, &ts);
            const std::uint64_t now = std::uint64_t(ts.tv_sec) * 1'000'000 + std::uint64_t(ts.tv_nsec) / 1000;
            timeout_ms = until <= now
                             ? 0
                             : static_cast<int>(std::min<std::uint64_t>((until - now + 999) / 1000, 60'000));
        }
        pollfd fds[2] = {{wake, POLLIN, 0}, {fd, events, 0}};
        (void)::poll(fds, fd >= 0 ? 2 : 1, timeout_ms);
        eventfd_t ignored = 0;
        (void)eventfd_read(wake, &ignored);
    }
}

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Session::~Session() = default;

Expected<std::shared_ptr<Session>> Session::open(const Options& options) {
    auto impl = std::make_unique<Impl>();
    impl->options = options;
    if (auto r = impl->setup(); !r) return std::unexpected(std::move(r.error()));
    // The server the stream runs on now, to tell later whether it went away.
    impl->pipewire_at_open = pipewire::server_instance(std::chrono::seconds(2));
    logger()->debug("sessão de desktop remoto iniciada{}{}{}", core::log::field("sessao", impl->rd_path),
                    core::log::field("transmissao", impl->stream), core::log::field("no", impl->node));
    Impl* raw = impl.get();
    std::shared_ptr<Session> session(new Session(std::move(impl)));
    try {
        raw->thread = std::thread([raw] { raw->run(); });
    } catch (const std::system_error& e) {
        return std::unexpected(fmt::format("thread do desktop remoto: {}", e.code().message()));
    }
    return session;
}

const std::string& Session::stream_path() const {
    return impl_->stream;
}
std::uint32_t Session::node_id() const {
    return impl_->node;
}
CursorMode Session::cursor() const {
    return impl_->options.cursor;
}

Rect Session::monitor() const {
    std::lock_guard lock(impl_->state_mutex);
    return impl_->rect;
}

std::pair<int, int> Session::picture_size() const {
    std::lock_guard lock(impl_->state_mutex);
    return impl_->picture.value_or(std::pair{impl_->rect.width, impl_->rect.height});
}

void Session::note_picture_size(int width, int height) {
    std::lock_guard lock(impl_->state_mutex);
    impl_->picture = std::pair{width, height};
}

Expected<void> Session::notify_pointer_motion_absolute(double x, double y) {
    return impl_->input_call("NotifyPointerMotionAbsolute", [&](sd_bus_message* m) {
        return sd_bus_message_append(m, "sdd", impl_->stream.c_str(), x, y);
    });
}

Expected<void> Session::notify_pointer_motion_relative(double dx, double dy) {
    return impl_->input_call("NotifyPointerMotionRelative",
                             [&](sd_bus_message* m) { return sd_bus_message_append(m, "dd", dx, dy); });
}

Expected<void> Session::notify_pointer_button(std::int32_t button, bool pressed) {
    return impl_->input_call("NotifyPointerButton", [&](sd_bus_message* m) {
        return sd_bus_message_append(m, "ib", button, int(pressed));
    });
}

Expected<void> Session::notify_pointer_axis_discrete(Axis axis, std::int32_t steps) {
    return impl_->input_call("NotifyPointerAxisDiscrete", [&](sd_bus_message* m) {
        return sd_bus_message_append(m, "ui", static_cast<std::uint32_t>(axis), steps);
    });
}

Expected<void> Session::notify_keyboard_keycode(std::uint32_t keycode, bool pressed) {
    return impl_->input_call("NotifyKeyboardKeycode", [&](sd_bus_message* m) {
        return sd_bus_message_append(m, "ub", keycode, int(pressed));
    });
}

Expected<void> Session::notify_keyboard_keysym(std::uint32_t keysym, bool pressed) {
    return impl_->input_call("NotifyKeyboardKeysym", [&](sd_bus_message* m) {
        return sd_bus_message_append(m, "ub", keysym, int(pressed));
    });
}

bool Session::closed() const {
    return impl_->is_closed.load();
}

std::string Session::closed_reason() const {
    return impl_->closed_reason();
}

bool Session::closed_by_compositor() const {
    std::lock_guard lock(impl_->state_mutex);
    return impl_->is_closed.load() && impl_->by_compositor;
}

bool Session::wait_closed(std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->state_mutex);
    return impl_->closed_cv.wait_for(lock, limit, [&] { return impl_->is_closed.load(); });
}

bool Session::renewable() const {
    if (impl_->monitors_at_open) {
        std::optional<std::string> now;
        {
            std::lock_guard lock(impl_->bus_mutex);
            now = impl_->monitors_state();
        }
        // The call may have read signals off the socket (the session's Closed, say): the bus
        // thread handles them.
        (void)eventfd_write(impl_->wake, 1);
        if (now && *now != *impl_->monitors_at_open) return true;
    }
    // A server that does not answer, or answers as another instance, has taken the compositor's
    // streams with it; the compositor streams again on the one that comes back.
    return impl_->pipewire_at_open &&
           pipewire::server_instance(std::chrono::seconds(1)) != impl_->pipewire_at_open;
}

Expected<std::shared_ptr<Session>> SessionShare::acquire() {
    std::lock_guard lock(mutex_);
    if (auto s = current_.lock(); s && !s->closed()) return s;
    auto opened = Session::open(options_);
    if (!opened) return opened;
    current_ = *opened;
    return opened;
}

Expected<std::shared_ptr<Session>> SessionShare::acquire_for_capture() {
    std::lock_guard lock(mutex_);
    if (auto s = current_.lock(); s && !s->closed() && !s->captured_) {
        s->captured_ = true;
        return s;
    }
    auto opened = Session::open(options_);
    if (!opened) return opened;
    (*opened)->captured_ = true;
    current_ = *opened;
    return opened;
}

}  // namespace telvano::platform::remote_desktop
