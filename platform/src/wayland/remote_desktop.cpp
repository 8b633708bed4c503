// The compositor's remote-desktop session over sd-bus. One connection per session, since the
// compositor accepts a session's calls only from the connection that created it. sd-bus
// connections are not thread-safe: the opening thread sets the session up on it, and from then
// on the session's bus thread alone uses it. That thread handles the signals (the session
// closed, the compositor gone, the stream's parameters), notices a lost bus and sends what
// callers queue for it: input as asynchronous calls in the order queued, whose answers it hands
// back to the caller waiting for them, and the few questions asked later (the monitors).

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
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <thread>
#include <type_traits>
#include <variant>

#include "telvano/core/log.hpp"
#include "telvano/core/log_fields.hpp"
#include "wayland/bus_timeout.hpp"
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

namespace {

// The answers to a caller's input calls, filled in on the bus thread: done once every call has its
// answer, or the bus thread gave up on them.
struct Answers {
    std::mutex mutex;
    std::condition_variable cv;
    std::size_t waiting = 0;
    bool done = false;
    std::optional<std::string> error;  // the first one

    void fail(std::string why) {
        std::lock_guard lock(mutex);
        if (!error) error = std::move(why);
    }
    // One call answered (or never sent); the caller wakes with the last.
    void answered() {
        {
            std::lock_guard lock(mutex);
            if (waiting > 0 && --waiting > 0) return;
            done = true;
        }
        cv.notify_all();
    }
    void give_up(const std::string& why) {
        {
            std::lock_guard lock(mutex);
            if (!error) error = why;
            done = true;
        }
        cv.notify_all();
    }
    Expected<void> wait() {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return done; });
        if (error) return std::unexpected(*error);
        return {};
    }
};

const char* member_of(const InputCall& call) {
    return std::visit(
        [](const auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, input::PointerMotionAbsolute>)
                return "NotifyPointerMotionAbsolute";
            if constexpr (std::is_same_v<T, input::PointerMotionRelative>)
                return "NotifyPointerMotionRelative";
            if constexpr (std::is_same_v<T, input::PointerButton>) return "NotifyPointerButton";
            if constexpr (std::is_same_v<T, input::PointerAxisDiscrete>) return "NotifyPointerAxisDiscrete";
            if constexpr (std::is_same_v<T, input::KeyboardKeycode>) return "NotifyKeyboardKeycode";
            if constexpr (std::is_same_v<T, input::KeyboardKeysym>) return "NotifyKeyboardKeysym";
        },
        call);
}

int append_args(sd_bus_message* m, const InputCall& call, const std::string& stream) {
    return std::visit(
        [&](const auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, input::PointerMotionAbsolute>)
                return sd_bus_message_append(m, "sdd", stream.c_str(), c.x, c.y);
            if constexpr (std::is_same_v<T, input::PointerMotionRelative>)
                return sd_bus_message_append(m, "dd", c.dx, c.dy);
            if constexpr (std::is_same_v<T, input::PointerButton>)
                return sd_bus_message_append(m, "ib", c.button, int(c.pressed));
            if constexpr (std::is_same_v<T, input::PointerAxisDiscrete>)
                return sd_bus_message_append(m, "ui", static_cast<std::uint32_t>(c.axis), c.steps);
            if constexpr (std::is_same_v<T, input::KeyboardKeycode>)
                return sd_bus_message_append(m, "ub", c.keycode, int(c.pressed));
            if constexpr (std::is_same_v<T, input::KeyboardKeysym>)
                return sd_bus_message_append(m, "ub", c.keysym, int(c.pressed));
        },
        call);
}

}  // namespace

struct Session::Impl {
    Options options;
    // The connection: the opening thread's during setup(), then the bus thread's alone.
    sd_bus* bus = nullptr;
    std::vector<sd_bus_slot*> slots;
    std::string owner;  // the compositor's unique name
    std::string rd_path, sc_path, stream;
    // Announced on the bus thread, read by the captures' threads as they renew.
    std::atomic<std::uint32_t> node{0};
    bool node_seen = false;
    std::thread thread;
    // An input call sent and not yet answered: its answer goes to `answers`, named by `member`.
    struct Pending {
        Impl* impl;
        std::shared_ptr<Answers> answers;
        const char* member;
    };
    std::list<Pending> pending;  // bus thread only
    bool lost = false;

    // What callers hand the bus thread, in order; the eventfd wakes it for them.
    using Job = std::function<void()>;
    std::mutex jobs_mutex;
    std::deque<Job> jobs;
    bool quit = false;
    int wake = -1;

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
            {
                std::lock_guard lock(jobs_mutex);
                quit = true;
            }
            (void)eventfd_write(wake, 1);
            thread.join();
        } else {
            close_bus();
        }
        if (wake >= 0) ::close(wake);
    }

    // Stops the session unless the compositor closed it, then closes the connection; on the bus
    // thread once it runs.
    void close_bus() {
        if (bus && !lost && !rd_path.empty() && !is_closed.load()) {
            BusError error;
            // Short: a hung compositor must not hold up the end of the session; closing the
            // connection ends the session there anyway.
            Message m;
            if (sd_bus_message_new_method_call(bus, &m.m, kRemoteDesktop, rd_path.c_str(),
                                               kRemoteDesktopSession, "Stop") >= 0) {
                Reply reply;
                (void)sd_bus_call(bus, m.m, usec(std::min(options.timeout, std::chrono::milliseconds(1000))),
                                  &error.e, &reply.m);
            }
        }
        for (sd_bus_slot* s : slots) sd_bus_slot_unref(s);
        slots.clear();
        if (bus) sd_bus_flush_close_unref(bus);
        bus = nullptr;
        // No answer comes any more.
        for (Pending& p : pending) p.answers->give_up("sessão de desktop remoto encerrada");
        pending.clear();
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

    std::string closed_text() const { return "sessão de desktop remoto encerrada: " + closed_reason(); }

    // Queues `job` for the bus thread; false when it no longer takes any.
    bool post(Job job) {
        bool first = false;
        {
            std::lock_guard lock(jobs_mutex);
            if (quit) return false;
            first = jobs.empty();
            jobs.push_back(std::move(job));
        }
        if (first) (void)eventfd_write(wake, 1);
        return true;
    }

    // Adds a match for `handler` on the connection, kept until it closes.
    Expected<void> match(const std::string& rule, sd_bus_message_handler_t handler) {
        sd_bus_slot* slot = nullptr;
        if (int r = sd_bus_add_match(bus, &slot, rule.c_str(), handler, this); r < 0)
            return std::unexpected(fmt::format("AddMatch: {}", std::strerror(-r)));
        slots.push_back(slot);
        return {};
    }
    Expected<void> match_signal(const std::string& sender, const std::string& path, const char* iface,
                                const char* member, sd_bus_message_handler_t handler) {
        return match(fmt::format("type='signal',sender='{}',path='{}',interface='{}',member='{}'", sender,
                                 path, iface, member),
                     handler);
    }

    // The compositor's monitor configuration as it reports it (serial left out), to tell
    // whether it changed: the serial changes only when monitors come and go. On the bus thread
    // once it runs.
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

    // --- signal handlers, called inside sd_bus_process on the thread that has the connection ---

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
        self->node.store(node, std::memory_order_relaxed);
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

    // The answer to one input call. The compositor says a session is closed (the person stopped
    // the sharing, say) before it drops the session's object, and messages are handled in the
    // order they came: a call that failed on its absence finds the session closed.
    static int on_input_answer(sd_bus_message* m, void* data, sd_bus_error*) {
        auto* p = static_cast<Pending*>(data);
        if (const sd_bus_error* e = sd_bus_message_get_error(m)) {
            const std::string text = e->message && *e->message ? e->message : (e->name ? e->name : "erro");
            p->answers->fail(fmt::format("RemoteDesktop.Session.{}: {}", p->member, text));
        }
        p->answers->answered();
        p->impl->pending.remove_if([p](const Pending& q) { return &q == p; });
        return 0;
    }

    // --- calls ---

    // One call during setup, waiting for its answer.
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

    // A call during setup that answers with an object path, and that path.
    Expected<std::string> call_for_path(const std::string& what, const char* destination,
                                        const std::string& path, const char* iface, const char* member,
                                        const std::function<int(sd_bus_message*)>& args = nullptr) {
        Reply reply;
        if (auto c = call(what, destination, path, iface, member, reply, args); !c)
            return std::unexpected(std::move(c.error()));
        const char* answer = nullptr;
        if (int r = sd_bus_message_read(reply.m, "o", &answer); r < 0)
            return std::unexpected(fmt::format("{}: {}", what, std::strerror(-r)));
        return std::string(answer);
    }

    // On the bus thread: sends `calls` as asynchronous calls, in order, their answers to `answers`.
    void send_input(const std::vector<InputCall>& calls, const std::shared_ptr<Answers>& answers) {
        if (lost || is_closed.load()) return answers->give_up(closed_text());
        for (const InputCall& c : calls) {
            const char* member = member_of(c);
            Message m;
            int r = sd_bus_message_new_method_call(bus, &m.m, kRemoteDesktop, rd_path.c_str(),
                                                   kRemoteDesktopSession, member);
            if (r >= 0) r = append_args(m.m, c, stream);
            Pending& p = pending.emplace_back(Pending{this, answers, member});
            // The slot floats: sd-bus frees it with the answer, or with the connection.
            if (r >= 0) r = sd_bus_call_async(bus, nullptr, m.m, on_input_answer, &p, usec(options.timeout));
            if (r < 0) {
                pending.pop_back();
                answers->fail(fmt::format("RemoteDesktop.Session.{}: {}", member, std::strerror(-r)));
                answers->answered();
            }
        }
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

    if (auto m =
            match(fmt::format("type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                              "member='NameOwnerChanged',arg0='{}'",
                              kRemoteDesktop),
                  on_owner_changed);
        !m)
        return m;

    auto created = call_for_path("RemoteDesktop.CreateSession", kRemoteDesktop, kRemoteDesktopPath,
                                 kRemoteDesktop, "CreateSession");
    if (!created) return std::unexpected(std::move(created.error()));
    rd_path = std::move(*created);
    if (auto m = match_signal(owner, rd_path, kRemoteDesktopSession, "Closed", on_closed); !m) return m;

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
    auto screen_cast = call_for_path(
        "ScreenCast.CreateSession", kScreenCast, kScreenCastPath, kScreenCast, "CreateSession",
        [&](sd_bus_message* m) {
            return sd_bus_message_append(m, "a{sv}", 1, "remote-desktop-session-id", "s", session_id.c_str());
        });
    if (!screen_cast) return std::unexpected(std::move(screen_cast.error()));
    sc_path = std::move(*screen_cast);
    const auto mode = static_cast<std::uint32_t>(options.cursor);
    auto recorded = call_for_path("ScreenCast.Session.RecordMonitor", kScreenCast, sc_path,
                                  kScreenCastSession, "RecordMonitor", [&](sd_bus_message* m) {
                                      return sd_bus_message_append(m, "sa{sv}", options.connector.c_str(), 1,
                                                                   "cursor-mode", "u", mode);
                                  });
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    stream = std::move(*recorded);
    // The node comes with Start; the handlers are in place before it.
    if (auto m = match_signal(sc_owner, stream, kScreenCastStream, "PipeWireStreamAdded", on_stream_added);
        !m)
        return m;
    if (auto m = match_signal(sc_owner, stream, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                              on_properties);
        !m)
        return m;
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

// The bus thread: runs what callers queued, in order, and handles what the bus sends, until
// the session object goes; then it stops the session and closes the connection.
void Session::Impl::run() {
    pthread_setname_np(pthread_self(), "desktop-remoto");
    for (;;) {
        std::deque<Job> now;
        bool quitting = false;
        {
            std::lock_guard lock(jobs_mutex);
            now.swap(jobs);
            quitting = quit;
        }
        for (Job& job : now) job();
        if (quitting) break;
        int fd = -1;
        short events = 0;
        std::uint64_t until = UINT64_MAX;
        if (!lost) {
            int r;
            while ((r = sd_bus_process(bus, nullptr)) > 0) {
            }
            if (r < 0) {
                lost = true;
                mark_closed(fmt::format("conexão com o barramento da sessão perdida: {}", std::strerror(-r)));
                for (Pending& p : pending) p.answers->give_up(closed_text());
            } else {
                fd = sd_bus_get_fd(bus);
                events = static_cast<short>(sd_bus_get_events(bus));
                (void)sd_bus_get_timeout(bus, &until);
            }
        }
        pollfd fds[2] = {{wake, POLLIN, 0}, {fd, events, 0}};
        (void)::poll(fds, fd >= 0 ? 2 : 1, wayland::poll_timeout_ms(until));
        eventfd_t ignored = 0;
        (void)eventfd_read(wake, &ignored);
    }
    close_bus();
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
                    core::log::field("transmissao", impl->stream),
                    core::log::field("no", impl->node.load(std::memory_order_relaxed)));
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
    return impl_->node.load(std::memory_order_relaxed);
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

Expected<void> Session::notify(std::span<const InputCall> calls) {
    if (calls.empty()) return {};
    if (impl_->is_closed.load()) return std::unexpected(impl_->closed_text());
    auto answers = std::make_shared<Answers>();
    answers->waiting = calls.size();
    Impl* impl = impl_.get();
    if (!impl->post([impl, answers, c = std::vector<InputCall>(calls.begin(), calls.end())] {
            impl->send_input(c, answers);
        }))
        return std::unexpected(impl->closed_text());
    auto r = answers->wait();
    if (!r && impl->is_closed.load()) return std::unexpected(impl->closed_text());
    return r;
}

bool Session::closed() const {
    return impl_->is_closed.load();
}

std::string Session::closed_reason() const {
    return impl_->closed_reason();
}

bool Session::wait_closed(std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->state_mutex);
    return impl_->closed_cv.wait_for(lock, limit, [&] { return impl_->is_closed.load(); });
}

Ending Session::ending() const {
    Impl* impl = impl_.get();
    if (impl->monitors_at_open) {
        // Asked on the bus thread, which has the connection.
        auto now = std::make_shared<std::promise<std::optional<std::string>>>();
        auto got = now->get_future();
        if (impl->post([impl, now] { now->set_value(impl->lost ? std::nullopt : impl->monitors_state()); })) {
            const std::optional<std::string> state = got.get();
            if (state && *state != *impl->monitors_at_open) return Ending::Renewable;
        }
    }
    // A server that does not answer, or answers as another instance, has taken the compositor's
    // streams with it; the compositor streams again on the one that comes back.
    if (impl->pipewire_at_open &&
        pipewire::server_instance(std::chrono::seconds(1)) != impl->pipewire_at_open)
        return Ending::Renewable;
    std::lock_guard lock(impl->state_mutex);
    return impl->is_closed.load() && impl->by_compositor ? Ending::StoppedHere : Ending::BySystem;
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
