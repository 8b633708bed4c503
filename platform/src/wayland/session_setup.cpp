/*
 * Sets up a screen-sharing session with the GNOME compositor over D-Bus and keeps what its signals
 * report. setup() connects, then creates a remote-desktop session, a screen cast bound to it by id
 * and a recording of one monitor, where later calls need ids or paths from earlier answers; Start
 * then makes the compositor announce the PipeWire node. The signal handlers run inside
 * sd_bus_process(), on whichever thread has the connection, and pass on the end of the session and
 * the monitor's rectangle through SessionState, whose mutex and condition variable serve the
 * callers' threads. close() undoes a complete or a half-done setup().
 */
#include "wayland/session_setup.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "telvano/core/log.hpp"

namespace telvano::platform::remote_desktop {
namespace {

constexpr const char* kRemoteDesktopPath = "/org/gnome/Mutter/RemoteDesktop";
constexpr const char* kScreenCastSession = "org.gnome.Mutter.ScreenCast.Session";
constexpr const char* kScreenCastStream = "org.gnome.Mutter.ScreenCast.Stream";
constexpr const char* kDisplayConfig = "org.gnome.Mutter.DisplayConfig";
constexpr const char* kDisplayConfigPath = "/org/gnome/Mutter/DisplayConfig";

std::shared_ptr<spdlog::logger> logger() {
    static const auto l = core::log::get("telvano_platform::remote_desktop");
    return l;
}

// "position" and "size" of a stream's Parameters (a{sv}); untouched when absent.
int read_parameters(sd_bus_message* m, Rect& rect) {
    // Every container entered has to be left again before the next read, or sd-bus refuses it for
    // a wrong type. Errors come back as negative errno values, perhaps with rect half filled, so
    // both callers parse into a copy and drop it on failure.
    int r = sd_bus_message_enter_container(m, 'a', "{sv}");
    if (r < 0) return r;
    while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char* key = nullptr;
        if ((r = sd_bus_message_read(m, "s", &key)) < 0) return r;
        const std::string_view k(key);
        // Entering the variant as "(ii)" doubles as a type check: a "position" of another type is
        // not entered and goes to the skip below like an unknown key. For example, position (1920,
        // 0) and size (2560, 1440) give a rect at x 1920, y 0, 2560 wide and 1440 high.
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
    // Zero means the array ran out, which is the normal way out of the loop; a negative value is a
    // malformed message.
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}

}  // namespace

// Picks the most telling text there is: the peer's message when it is not empty, else the D-Bus
// error name, else the errno text. r is the negative result of the failed call, hence the sign
// change.
std::string BusError::text(int r) const {
    if (sd_bus_error_is_set(&e) && e.message && *e.message) return e.message;
    if (sd_bus_error_is_set(&e) && e.name) return e.name;
    return std::strerror(-r);
}

// Looks for the bus in a fixed order: the address in the options, the session bus variable, then
// the "bus" socket in the runtime directory. A variable set to an empty string counts as not set.
// On success the caller owns the connection and must close it; on failure nothing is left open.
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
    // Marks the peer as a bus daemon, so that starting the connection sends the Hello call that
    // gives it a unique name. This has to be set before sd_bus_start().
    if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0) r = sd_bus_set_description(bus, "telvano-desktop-remoto");
    if (r >= 0) r = sd_bus_start(bus);
    if (r < 0) {
        // Also reached when sd_bus_new() failed and bus is still null, which sd-bus accepts here.
        sd_bus_flush_close_unref(bus);
        return std::unexpected(
            fmt::format("barramento de sessão D-Bus ({}): {}", address, std::strerror(-r)));
    }
    return bus;
}

// Asks the bus daemon who owns the two names. A name without an owner goes into the result and
// leaves its output string untouched; any other failure is an error, since it says nothing about
// what the compositor offers.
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
        // The short circuit keeps the reply from being read after a failed call, and r then holds
        // whichever of the two errors happened, for the text below.
        if (r < 0 || (r = sd_bus_message_read(reply.m, "s", &unique)) < 0)
            return std::unexpected(
                fmt::format("barramento de sessão D-Bus: GetNameOwner: {}", error.text(r)));
        (name == kRemoteDesktop ? rd_owner : sc_owner) = unique;
    }
    return missing;
}

// Needs a list that is not empty, which both callers check first. find_missing() looks for two
// names, so one " e " is enough to join them.
std::string lacking(const std::vector<std::string>& missing) {
    std::string names = missing.front();
    if (missing.size() == 2) names += " e " + missing.back();
    return fmt::format("{}: ela não oferece o compartilhamento de tela do GNOME ({} no barramento da sessão)",
                       kCannotShare, names);
}

// The first reason stands: later calls return at once. So when the compositor closes the session
// and the bus is lost afterwards, by_compositor stays true and Session::ending() can still tell
// that the compositor stopped it.
void SessionState::mark_closed(std::string why, bool compositor) {
    {
        std::lock_guard lock(mutex);
        if (is_closed.load()) return;
        reason = std::move(why);
        by_compositor = compositor;
        // Set under the mutex because wait_closed() tests it while holding that mutex; otherwise a
        // waiter could test it, miss the notification and sleep out its whole limit.
        is_closed.store(true);
    }
    closed_cv.notify_all();
    logger()->debug("sessão de desktop remoto encerrada: {}", reason);
}

std::string SessionState::closed_reason() const {
    std::lock_guard lock(mutex);
    return reason;
}

// An early return leaves the connection, the slots and perhaps a created session in place. The
// destructor of Session::Impl then reaches close() through end(), which gives them back, so no
// step here has to clean up.
Expected<void> SessionSetup::setup() {
    auto connected = connect_bus(options_);
    if (!connected) return std::unexpected(std::move(connected.error()));
    bus_ = *connected;
    int r = 0;

    // Both interfaces, named when missing: other compositors offer neither.
    std::string sc_owner;
    auto missing = find_missing(bus_, owner_, sc_owner);
    if (!missing) return std::unexpected(std::move(missing.error()));
    if (!missing->empty()) return std::unexpected(lacking(*missing));

    // In place before the session is created, so that a compositor leaving the bus during the
    // steps below is noticed as well.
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
    rd_path_ = std::move(*created);
    if (auto m = match_signal(owner_, rd_path_, kRemoteDesktopSession, "Closed", on_closed); !m) return m;

    std::string session_id;
    {
        BusError error;
        char* id = nullptr;
        r = sd_bus_get_property_string(bus_, kRemoteDesktop, rd_path_.c_str(), kRemoteDesktopSession,
                                       "SessionId", &error.e, &id);
        if (r < 0) return std::unexpected(fmt::format("RemoteDesktop.Session.SessionId: {}", error.text(r)));
        // sd-bus allocates this string for the caller, so it is copied and then freed.
        session_id = id;
        std::free(id);
    }
    auto screen_cast = call_for_path(
        "ScreenCast.CreateSession", kScreenCast, kScreenCastPath, kScreenCast, "CreateSession",
        [&](sd_bus_message* m) {
            // The 1 is the number of dictionary entries that follow, each a key, a type and a
            // value. This entry ties the screen cast to the remote-desktop session, whose Start
            // below then starts the stream too.
            return sd_bus_message_append(m, "a{sv}", 1, "remote-desktop-session-id", "s", session_id.c_str());
        });
    if (!screen_cast) return std::unexpected(std::move(screen_cast.error()));
    sc_path_ = std::move(*screen_cast);
    const auto mode = static_cast<std::uint32_t>(options_.cursor);
    auto recorded = call_for_path("ScreenCast.Session.RecordMonitor", kScreenCast, sc_path_,
                                  kScreenCastSession, "RecordMonitor", [&](sd_bus_message* m) {
                                      return sd_bus_message_append(m, "sa{sv}", options_.connector.c_str(), 1,
                                                                   "cursor-mode", "u", mode);
                                  });
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    stream_ = std::move(*recorded);
    // The node comes with Start; the handlers are in place before it.
    if (auto m = match_signal(sc_owner, stream_, kScreenCastStream, "PipeWireStreamAdded", on_stream_added);
        !m)
        return m;
    if (auto m = match_signal(sc_owner, stream_, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                              on_properties);
        !m)
        return m;
    {
        Reply reply;
        if (auto c = call("RemoteDesktop.Session.Start", kRemoteDesktop, rd_path_, kRemoteDesktopSession,
                          "Start", reply);
            !c)
            return c;
    }
    // A signal that came in during the Start call is only queued by sd_bus_call(); its handler
    // runs when wait_for_node() processes the bus.
    if (auto w = wait_for_node(); !w) return w;
    // The state that Session::ending() compares with a later one: a difference makes the ending
    // Renewable. If the compositor did not answer here, the comparison is left out.
    monitors_at_open = monitors_state();

    {
        BusError error;
        Reply reply;
        r = sd_bus_get_property(bus_, kScreenCast, stream_.c_str(), kScreenCastStream, "Parameters", &error.e,
                                &reply.m, "a{sv}");
        // The reply stands inside the property's variant.
        Rect got;
        // Failing to get the parameters does not fail the set-up; the rectangle then stays as it
        // was. No lock is taken because Session::open() starts the bus thread, and hands out the
        // session, after setup() has returned.
        if (r >= 0 && read_parameters(reply.m, got) >= 0) state_.rect = got;
    }
    return {};
}

// Runs the bus on the opening thread until on_stream_added() has seen the node, the session
// closes, the bus fails or the time is up.
Expected<void> SessionSetup::wait_for_node() {
    const auto deadline = std::chrono::steady_clock::now() + options_.timeout;
    for (;;) {
        int r;
        // Empties the queue before anything is tested or waited for, since one wake-up can bring
        // several messages and the node may be in any of them.
        while ((r = sd_bus_process(bus_, nullptr)) > 0) {
        }
        if (r < 0) return std::unexpected(fmt::format("barramento de sessão D-Bus: {}", std::strerror(-r)));
        // Tested before the node: a session that was announced and closed in the same batch counts
        // as closed.
        if (state_.is_closed.load())
            return std::unexpected("o compositor encerrou a sessão antes de transmitir a tela");
        if (node_seen_) return {};
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return std::unexpected(
                "ScreenCast.Stream: o compositor não anunciou o nó PipeWire da transmissão");
        // The wait gets what is left, not the full timeout, so unrelated messages cannot stretch
        // it: with a timeout of 5 s and 1.2 s gone, it is 3,800,000 microseconds.
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
        if ((r = sd_bus_wait(bus_, static_cast<std::uint64_t>(left.count()))) < 0)
            return std::unexpected(fmt::format("barramento de sessão D-Bus: {}", std::strerror(-r)));
    }
}

// Turns the compositor's monitor state into text that can be compared as a whole, without knowing
// its structure. Uses the connection, so after the set-up it has to run on the bus thread, as
// ending() arranges. Waits two seconds at most, or less when the options' timeout is shorter.
std::optional<std::string> SessionSetup::monitors_state() {
    Message m;
    Reply reply;
    BusError error;
    int r = sd_bus_message_new_method_call(bus_, &m.m, kDisplayConfig, kDisplayConfigPath, kDisplayConfig,
                                           "GetCurrentState");
    if (r >= 0)
        r = sd_bus_call(bus_, m.m, usec(std::min(options_.timeout, std::chrono::milliseconds(2000))),
                        &error.e, &reply.m);
    if (r < 0) return std::nullopt;
    char* text = nullptr;
    std::size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    if (out == nullptr) return std::nullopt;
    r = sd_bus_message_dump(reply.m, out, SD_BUS_MESSAGE_DUMP_SUBTREE_ONLY);
    // Closing the stream is what makes text and size final, so they are read after it. The buffer
    // is then ours to free, even when the dump failed.
    std::fclose(out);
    std::string state(text ? text : "", size);
    std::free(text);
    if (r < 0) return std::nullopt;
    // Leaves the first line out of the comparison: "a\nb\nc" becomes "\nb\nc". Without a newline,
    // find() gives npos and the whole text goes.
    state.erase(0, state.find('\n'));
    return state;
}

// Stop is sent only when the caller asks for it and a session was created; Session::Impl::end()
// does not ask when the bus is lost or the session already closed. A second call does nothing,
// because the slots and the bus are cleared.
void SessionSetup::close(bool stop) {
    if (bus_ && stop && !rd_path_.empty()) {
        BusError error;
        // Short: a hung compositor must not hold up the end of the session; closing the
        // connection ends the session there anyway.
        Message m;
        if (sd_bus_message_new_method_call(bus_, &m.m, kRemoteDesktop, rd_path_.c_str(),
                                           kRemoteDesktopSession, "Stop") >= 0) {
            Reply reply;
            (void)sd_bus_call(bus_, m.m, usec(std::min(options_.timeout, std::chrono::milliseconds(1000))),
                              &error.e, &reply.m);
        }
    }
    // Slots go before the connection: each holds a reference to the bus and a handler that points
    // to this object.
    for (sd_bus_slot* s : slots_) sd_bus_slot_unref(s);
    slots_.clear();
    if (bus_) sd_bus_flush_close_unref(bus_);
    bus_ = nullptr;
}

// Hands this object to the handler as its data, so it must stay at the same address until close()
// drops the slot.
Expected<void> SessionSetup::match(const std::string& rule, sd_bus_message_handler_t handler) {
    sd_bus_slot* slot = nullptr;
    if (int r = sd_bus_add_match(bus_, &slot, rule.c_str(), handler, this); r < 0)
        return std::unexpected(fmt::format("AddMatch: {}", std::strerror(-r)));
    slots_.push_back(slot);
    return {};
}

Expected<void> SessionSetup::match_signal(const std::string& sender, const std::string& path,
                                          const char* iface, const char* member,
                                          sd_bus_message_handler_t handler) {
    return match(fmt::format("type='signal',sender='{}',path='{}',interface='{}',member='{}'", sender, path,
                             iface, member),
                 handler);
}

// The common path of the method calls in setup(): args, when given, appends the arguments, and
// what opens the error text. The reply belongs to the caller, and strings read from it live as
// long as it does.
Expected<void> SessionSetup::call(const std::string& what, const char* destination, const std::string& path,
                                  const char* iface, const char* member, Reply& reply,
                                  const std::function<int(sd_bus_message*)>& args) {
    Message m;
    int r = sd_bus_message_new_method_call(bus_, &m.m, destination, path.c_str(), iface, member);
    if (r >= 0 && args) r = args(m.m);
    if (r < 0) return std::unexpected(fmt::format("{}: {}", what, std::strerror(-r)));
    BusError error;
    r = sd_bus_call(bus_, m.m, usec(options_.timeout), &error.e, &reply.m);
    if (r < 0) return std::unexpected(fmt::format("{}: {}", what, error.text(r)));
    return {};
}

Expected<std::string> SessionSetup::call_for_path(const std::string& what, const char* destination,
                                                  const std::string& path, const char* iface,
                                                  const char* member,
                                                  const std::function<int(sd_bus_message*)>& args) {
    Reply reply;
    if (auto c = call(what, destination, path, iface, member, reply, args); !c)
        return std::unexpected(std::move(c.error()));
    const char* answer = nullptr;
    if (int r = sd_bus_message_read(reply.m, "o", &answer); r < 0)
        return std::unexpected(fmt::format("{}: {}", what, std::strerror(-r)));
    // Copied because answer points into reply, which ends with this function.
    return std::string(answer);
}

int SessionSetup::on_closed(sd_bus_message*, void* data, sd_bus_error*) {
    static_cast<SessionSetup*>(data)->state_.mark_closed("o compositor encerrou a sessão", true);
    return 0;
}

int SessionSetup::on_owner_changed(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* self = static_cast<SessionSetup*>(data);
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
    // The old owner must be the one this session was made with, so a change between other owners
    // does not end it. With owner_ ":1.42", a change from ":1.42" to nobody or to ":1.90" closes
    // the session.
    if (std::string_view(name) == kRemoteDesktop && self->owner_ == old_owner)
        self->state_.mark_closed("o compositor saiu do barramento da sessão");
    return 0;
}

int SessionSetup::on_stream_added(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* self = static_cast<SessionSetup*>(data);
    std::uint32_t node = 0;
    if (sd_bus_message_read(m, "u", &node) < 0) return 0;
    // Atomic because Session::node_id() reads it from other threads. node_seen_ serves
    // wait_for_node(), which runs this handler on its own thread.
    self->node.store(node, std::memory_order_relaxed);
    self->node_seen_ = true;
    return 0;
}

int SessionSetup::on_properties(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* self = static_cast<SessionSetup*>(data);
    const char* iface = nullptr;
    if (sd_bus_message_read(m, "s", &iface) < 0 || std::string_view(iface) != kScreenCastStream) return 0;
    Rect rect;
    {
        std::lock_guard lock(self->state_.mutex);
        // Starts from the current rectangle, since a signal may carry just one of the two values:
        // 1920x1080 at (0, 0) with a new position (1920, 0) keeps its size. The lock is not held
        // while parsing.
        rect = self->state_.rect;
    }
    // a{sv} of changed properties: only Parameters matters.
    if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return 0;
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
        const char* name = nullptr;
        if (sd_bus_message_read(m, "s", &name) < 0) return 0;
        if (std::string_view(name) == "Parameters" && sd_bus_message_enter_container(m, 'v', "a{sv}") > 0) {
            // Returns before the store below, so a malformed signal leaves the known rectangle
            // whole.
            if (read_parameters(m, rect) < 0) return 0;
            sd_bus_message_exit_container(m);
        } else if (sd_bus_message_skip(m, "v") < 0) {
            return 0;
        }
        sd_bus_message_exit_container(m);
    }
    std::lock_guard lock(self->state_.mutex);
    self->state_.rect = rect;
    return 0;
}

}  // namespace telvano::platform::remote_desktop
