/*
 * Locates the session's IBus bus, joins it as an observer, and lets other threads wait until the
 * keys they announced have been handled there. An address from ibus_address goes to
 * IbusWatch::open, which subscribes to the traffic and then hands the connection to a thread in
 * run. That thread passes each message through Handlers::filter, which updates the focus, the
 * counters and the KeyMatcher under mutex_ and signals changed_. Callers announce keys with expect
 * before sending them, since key calls seen earlier are ignored, and then call wait_answered. Once
 * the connection is lost it stays lost, and waiting callers are released.
 */
#include "wayland/ibus_watch.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string_view>
#include <system_error>

#include "telvano/platform/session.hpp"
#include "wayland/bus_timeout.hpp"

namespace telvano::platform::wayland {
namespace {

// The match rules in open spell this name out again, so both places must change together.
constexpr const char* kInputContext = "org.freedesktop.IBus.InputContext";
// IBus's flag for a key's release in ProcessKeyEvent's state.
constexpr std::uint32_t kReleaseMask = 1u << 30;

// The predicate takes unsigned char because isspace is undefined for negative values. The reverse
// search's base() lies just past the last non-space character, so the second erase removes only
// the tail.
std::string trimmed(std::string s) {
    const auto space = [](unsigned char c) { return std::isspace(c) != 0; };
    s.erase(s.begin(), std::find_if_not(s.begin(), s.end(), space));
    s.erase(std::find_if_not(s.rbegin(), s.rend(), space).base(), s.end());
    return s;
}

// A file that is missing or unreadable gives an empty string, which callers treat as no value.
std::string first_line(const char* path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return trimmed(std::move(line));
}

// A variable set to the empty string counts as unset.
const char* env(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

}  // namespace

// With machine ID "abc", WAYLAND_DISPLAY "wayland-0" gives the file name "abc-unix-wayland-0";
// without it, DISPLAY ":1.0" gives "abc-unix-1". Nothing here checks that the file exists.
std::optional<std::string> ibus_address_file() {
    if (const char* file = env("IBUS_ADDRESS_FILE")) return file;
    std::string id = first_line("/var/lib/dbus/machine-id");
    if (id.empty()) id = first_line("/etc/machine-id");
    if (id.empty()) return std::nullopt;
    // On Wayland the display's whole name, else DISPLAY's host and number without the screen.
    std::string host = "unix", number = "0";
    if (const char* wayland = std::getenv("WAYLAND_DISPLAY")) {
        number = wayland;
    } else if (const char* x = std::getenv("DISPLAY")) {
        // "box:10.0" splits into host "box" and number "10". Without a colon the whole text is the
        // host and the number stays "0".
        const std::string_view d(x);
        const auto colon = d.find(':');
        host = std::string(d.substr(0, colon));
        if (colon != std::string_view::npos) {
            const std::string_view rest = d.substr(colon + 1);
            number = std::string(rest.substr(0, rest.find('.')));
        }
        if (host.empty()) host = "unix";
    }
    std::filesystem::path config;
    if (const char* c = env("XDG_CONFIG_HOME"))
        config = c;
    else if (const char* home = env("HOME"))
        config = std::filesystem::path(home) / ".config";
    else
        return std::nullopt;
    return (config / "ibus" / "bus" / fmt::format("{}-{}-{}", id, host, number)).string();
}

// An address in the environment wins and is returned unchecked; one read from the file counts only
// while the daemon that wrote it runs.
std::expected<std::string, std::string> ibus_address() {
    if (const char* a = env("IBUS_ADDRESS")) return a;
    const auto file = ibus_address_file();
    if (!file) return std::unexpected("sem o ID da máquina ou a pasta de configuração para achar o IBus");
    std::ifstream in(*file);
    // Opening a stream need not set errno, so ENOENT stands in when it is zero.
    if (!in) return std::unexpected(fmt::format("{}: {}", *file, std::strerror(errno ? errno : ENOENT)));
    std::string address;
    long pid = -1;
    // 13 and 16 are the lengths of the two prefixes. The lines may come in either order, the last
    // of each kind wins, and others are skipped.
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("IBUS_ADDRESS="))
            address = trimmed(line.substr(13));
        else if (line.starts_with("IBUS_DAEMON_PID="))
            pid = std::strtol(line.c_str() + 16, nullptr, 10);
    }
    if (address.empty()) return std::unexpected(fmt::format("{}: sem IBUS_ADDRESS", *file));
    // Signal 0 only tests that the process exists. The check for pid <= 0 must come first: a
    // missing line leaves -1 and unparsable text gives 0, and kill would take those for groups of
    // processes.
    if (pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) != 0)
        return std::unexpected(fmt::format("{}: o ibus-daemon que o escreveu não está em execução", *file));
    return address;
}

namespace {

// Whether a process started with `environment` serves this process's display: the same
// Wayland display (a name without a slash lies in the runtime folder), else the same X display.
// One that names no display, or a process without one, cannot be told apart.
bool serves_our_display(std::span<const std::string> environment) {
    const auto wayland = session::env_value(environment, "WAYLAND_DISPLAY"),
               x = session::env_value(environment, "DISPLAY");
    const char* our_wayland = env("WAYLAND_DISPLAY");
    const char* our_x = env("DISPLAY");
    if ((!our_wayland && !our_x) || (!wayland && !x)) return true;
    if (our_wayland) {
        // An absent value compares unequal, so a daemon that names only an X display is refused
        // when this process has a Wayland one.
        if (wayland != std::string_view(our_wayland)) return false;
        if (std::strchr(our_wayland, '/')) return true;
        const char* our_runtime = env("XDG_RUNTIME_DIR");
        const auto runtime = session::env_value(environment, "XDG_RUNTIME_DIR");
        // The same name in two runtime folders means two displays; if either folder is unknown,
        // the name alone decides.
        return !our_runtime || !runtime || *runtime == our_runtime;
    }
    // Reached only without a Wayland display of our own, and the first check has then made sure
    // that our_x is not null.
    return x == std::string_view(our_x);
}

}  // namespace

// Searches the process list instead of the address file, so it can find a daemon whose file is
// missing or stale. If /proc cannot be opened, the loop has no entries and the answer is false.
bool ibus_daemon_running() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.empty() ||
            !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        struct stat st {};
        // The stat also fails for a process that ended after the folder was listed; such entries
        // are passed over.
        if (::stat(e.path().c_str(), &st) != 0 || st.st_uid != ::getuid()) continue;
        if (first_line((e.path() / "comm").c_str()) != "ibus-daemon") continue;
        // A daemon whose environment cannot be read is taken to be this session's.
        std::ifstream in(e.path() / "environ", std::ios::binary);
        const std::string environ{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (!in.is_open() || environ.empty() || serves_our_display(session::split_environ(environ)))
            return true;
    }
    return false;
}

// Expected keys that may be skipped do not keep a caller waiting by themselves; unanswered calls
// and required keys do.
bool KeyMatcher::waiting() const {
    return !calls_.empty() ||
           std::any_of(expected_.begin(), expected_.end(), [](const KeyEvent& k) { return !k.may_skip; });
}

// Keys must be called in the order expected, apart from skippable ones. With A skippable and B
// required, a call for B drops A and matches B. A call for an unrelated C also drops A but stops
// at B, which stays expected.
bool KeyMatcher::call(const std::string& sender, std::uint64_t serial, KeyEvent key) {
    const auto same = [&](const KeyEvent& k) { return k.code == key.code && k.pressed == key.pressed; };
    while (!expected_.empty() && expected_.front().may_skip && !same(expected_.front()))
        expected_.pop_front();
    if (expected_.empty() || !same(expected_.front())) return false;
    expected_.pop_front();
    // Serials are counted per connection, so the sender is kept too; the answer carries that name
    // as its destination.
    calls_.emplace_back(sender, serial);
    matched_any_ = true;
    return true;
}

void KeyMatcher::answer(const std::string& destination, std::uint64_t serial) {
    std::erase_if(calls_, [&](const auto& c) { return c.second == serial && c.first == destination; });
}

// Resetting matched_any_ too keeps one round's match from hiding a bypass in the next.
void KeyMatcher::clear() {
    expected_.clear();
    calls_.clear();
    matched_any_ = false;
}

// Called inside sd_bus_process on the thread that has the connection.
struct IbusWatch::Handlers {
    static bool to_us(sd_bus* bus, sd_bus_message* m) {
        const char* unique = nullptr;
        const char* destination = sd_bus_message_get_destination(m);
        return destination && sd_bus_get_unique_name(bus, &unique) >= 0 && unique &&
               std::strcmp(destination, unique) == 0;
    }

    // Every message before sd-bus's own handling. A copy of another client's call is swallowed:
    // answered here, its error would reach that client under its own serial.
    static int filter(sd_bus_message* m, void* data, sd_bus_error*) {
        // Returning 1 ends sd-bus's handling of the message; returning 0 lets it go on.
        auto* self = static_cast<IbusWatch*>(data);
        std::uint8_t type = 0;
        if (sd_bus_message_get_type(m, &type) < 0) return 1;
        // Must come before the branches below: they would swallow the replies to our own AddMatch
        // calls, and open would time out.
        if (to_us(self->bus_, m)) return 0;
        if (type == SD_BUS_MESSAGE_METHOD_CALL) {
            const char* interface = sd_bus_message_get_interface(m);
            if (interface && std::strcmp(interface, kInputContext) == 0) self->context_call(m);
            return 1;
        }
        if (type == SD_BUS_MESSAGE_METHOD_RETURN || type == SD_BUS_MESSAGE_METHOD_ERROR) {
            std::uint64_t serial = 0;
            const char* destination = sd_bus_message_get_destination(m);
            if (destination && sd_bus_message_get_reply_cookie(m, &serial) >= 0) {
                std::lock_guard lock(self->mutex_);
                // Checked before the answer is taken, so waiters are woken only when the last
                // outstanding call is settled and not by unrelated replies.
                if (self->matcher_.waiting()) {
                    self->matcher_.answer(destination, serial);
                    if (!self->matcher_.waiting()) self->changed_.notify_all();
                }
            }
            return 1;
        }
        if (type == SD_BUS_MESSAGE_SIGNAL && sd_bus_message_is_signal(m, kInputContext, "CommitText") > 0) {
            self->committed(m);
            return 1;
        }
        return 0;
    }
};

// Of a commit only that it came to the focused context: its text is never read.
void IbusWatch::committed(sd_bus_message* m) {
    const char* path = sd_bus_message_get_path(m);
    std::lock_guard lock(mutex_);
    if (path && focus_ == Focus::Context && focused_ == path) {
        ++commits_;
        changed_.notify_all();
    }
}

void IbusWatch::context_call(sd_bus_message* m) {
    const char* member = sd_bus_message_get_member(m);
    const char* path = sd_bus_message_get_path(m);
    if (!member || !path) return;
    std::lock_guard lock(mutex_);
    if (std::strcmp(member, "ProcessKeyEvent") == 0) {
        // Read only while keys of ours wait for their call, and then never the key value.
        if (!matcher_.waiting()) return;
        std::uint32_t code = 0, state = 0;
        std::uint64_t serial = 0;
        const char* sender = sd_bus_message_get_sender(m);
        // The arguments are key value, key code and state, three unsigned integers: the first is
        // skipped, the other two are read. The cookie is the serial that the reply will refer to.
        if (!sender || sd_bus_message_get_cookie(m, &serial) < 0 || sd_bus_message_skip(m, "u") < 0 ||
            sd_bus_message_read(m, "uu", &code, &state) < 0)
            return;
        // A state with bit 30 set is a release, so pressed becomes false. A matched call also
        // shows which context has the focus, even if its FocusIn came before the watch was
        // connected.
        if (matcher_.call(sender, serial, KeyEvent{code, (state & kReleaseMask) == 0})) {
            focus_ = Focus::Context;
            focused_ = path;
        }
        code = state = 0;
    } else if (std::strcmp(member, "SetCursorLocation") == 0 ||
               std::strcmp(member, "SetCursorLocationRelative") == 0) {
        // Reports from other contexts are ignored. The counter only grows, so a caller can compare
        // it with an earlier reading.
        if (focus_ == Focus::Context && focused_ == path) {
            ++cursor_reports_;
            focus_reported_ = true;
            changed_.notify_all();
        }
    } else if (std::strcmp(member, "FocusIn") == 0) {
        // A newly focused context has to report its cursor again before reports_cursor is true.
        focus_ = Focus::Context;
        focused_ = path;
        focus_reported_ = false;
    } else if (std::strcmp(member, "FocusOut") == 0 || std::strcmp(member, "Destroy") == 0) {
        // The path check handles overlapping changes: after FocusIn a, FocusIn b, FocusOut a, the
        // focus stays with b. While the focus is still unknown, any FocusOut or Destroy settles it
        // as none.
        if (focus_ == Focus::Unknown || focused_ == path) {
            focus_ = Focus::None;
            focused_.clear();
            focus_reported_ = false;
        }
    }
}

// Returns a watch only after the bus has answered every match rule, so traffic from then on is
// observed. The thread starts last, which keeps the connection in one thread at a time. On failure
// the destructor cleans up whatever was already set.
std::expected<std::unique_ptr<IbusWatch>, std::string> IbusWatch::open(const std::string& address,
                                                                       std::chrono::milliseconds timeout) {
    std::unique_ptr<IbusWatch> self(new IbusWatch());
    const auto failed = [&](int r, const char* step) {
        return std::unexpected(
            fmt::format("barramento do IBus ({}): {}: {}", address, step, std::strerror(-r)));
    };
    int r = sd_bus_new(&self->bus_);
    if (r >= 0) r = sd_bus_set_address(self->bus_, address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(self->bus_, 1);
    if (r >= 0) r = sd_bus_set_description(self->bus_, "telvano-ibus");
    if (r >= 0) r = sd_bus_negotiate_fds(self->bus_, 0);
    if (r >= 0) r = sd_bus_start(self->bus_);
    if (r < 0) return failed(r, "conexão");
    // Installed before the first match rule, so that no copied call reaches sd-bus's own handling.
    if ((r = sd_bus_add_filter(self->bus_, &self->filter_, &Handlers::filter, self.get())) < 0)
        return failed(r, "filtro");

    // Asked asynchronously: sd-bus takes a reply for its own only when it is addressed to it, and
    // the copies of other clients' replies come with these rules' answers.
    struct Setup {
        int left = 0;
        std::string error;
    } setup;
    const auto answered = [](sd_bus_message* m, void* data, sd_bus_error*) -> int {
        auto* s = static_cast<Setup*>(data);
        // A refusal counts as an answer too, so the loop below ends; the first error is kept for
        // the caller.
        --s->left;
        if (const sd_bus_error* e = sd_bus_message_get_error(m); e && s->error.empty())
            s->error = e->message ? e->message : (e->name ? e->name : "erro");
        return 1;
    };
    for (const char* rule :
         {"type='method_call',interface='org.freedesktop.IBus.InputContext'", "type='method_return'",
          "type='error'",
          "type='signal',interface='org.freedesktop.IBus.InputContext',member='CommitText'"}) {
        if ((r = sd_bus_call_method_async(self->bus_, nullptr, "org.freedesktop.DBus",
                                          "/org/freedesktop/DBus", "org.freedesktop.DBus", "AddMatch",
                                          answered, &setup, "s", rule)) < 0)
            return failed(r, "AddMatch");
        ++setup.left;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (setup.left > 0) {
        // Stops at the last answer even if more messages are queued; the thread handles those.
        while ((r = sd_bus_process(self->bus_, nullptr)) > 0 && setup.left > 0) {
        }
        if (r < 0) return failed(r, "AddMatch");
        if (setup.left == 0) break;
        const auto now = std::chrono::steady_clock::now();
        // Tested after the queue is drained, so answers that have already arrived count even when
        // the time is up.
        if (now >= deadline) return failed(-ETIMEDOUT, "AddMatch");
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
        // A wait cut short by a signal is repeated with the time left worked out anew.
        if ((r = sd_bus_wait(self->bus_, static_cast<std::uint64_t>(left.count()))) < 0 && r != -EINTR)
            return failed(r, "AddMatch");
    }
    if (!setup.error.empty())
        return std::unexpected(fmt::format("barramento do IBus ({}): AddMatch: {}", address, setup.error));

    // Lets the destructor interrupt the thread's poll, which may otherwise have no time limit.
    self->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (self->wake_ < 0) return failed(-errno, "eventfd");
    try {
        // The object stays at its heap address when the pointer is returned, and the destructor
        // joins the thread before the object goes.
        IbusWatch* raw = self.get();
        self->thread_ = std::thread([raw] { raw->run(); });
    } catch (const std::system_error& e) {
        return std::unexpected(fmt::format("thread do IBus: {}", e.code().message()));
    }
    return self;
}

// The thread must be joined before the slot, the bus and the eventfd are released, because run
// uses them. It is not joinable when open failed before starting it.
IbusWatch::~IbusWatch() {
    if (thread_.joinable()) {
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        (void)eventfd_write(wake_, 1);
        thread_.join();
    }
    if (filter_) sd_bus_slot_unref(filter_);
    // Not flushed: nothing the watch sends must arrive, and a daemon that takes no data would
    // hold the flush for sd-bus's 90 s.
    if (bus_) sd_bus_close_unref(bus_);
    if (wake_ >= 0) ::close(wake_);
}

// Pending keys are dropped because their answers can no longer be seen; the notification ends the
// waits at once instead of at their limits.
void IbusWatch::mark_lost(std::string why) {
    std::lock_guard lock(mutex_);
    lost_ = std::move(why);
    matcher_.clear();
    changed_.notify_all();
}

// Handles what the bus sends until the watch goes or the connection is lost (the daemon ended or
// was replaced).
void IbusWatch::run() {
    pthread_setname_np(pthread_self(), "ibus");
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (quit_) return;
        }
        int r;
        // Drained before polling: messages that sd-bus has already read into its queue would not
        // make the descriptor readable again.
        while ((r = sd_bus_process(bus_, nullptr)) > 0) {
        }
        if (r < 0 || !sd_bus_is_open(bus_)) {
            mark_lost(fmt::format("conexão com o barramento do IBus perdida: {}",
                                  std::strerror(r < 0 ? -r : ECONNRESET)));
            return;
        }
        // An absolute time by which sd-bus wants to be called again; UINT64_MAX means none.
        std::uint64_t until = UINT64_MAX;
        (void)sd_bus_get_timeout(bus_, &until);
        pollfd fds[2] = {{wake_, POLLIN, 0},
                         {sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0}};
        (void)::poll(fds, 2, poll_timeout_ms(until));
        // Resets the eventfd so that the next poll can sleep; it is non-blocking, so reading it
        // unsignalled returns at once.
        eventfd_t ignored = 0;
        (void)eventfd_read(wake_, &ignored);
    }
}

// An unknown focus counts as going through IBus, whereas context_focused needs a context actually
// seen.
bool IbusWatch::through_ibus() const {
    std::lock_guard lock(mutex_);
    return lost_.empty() && focus_ != Focus::None;
}

bool IbusWatch::context_focused() const {
    std::lock_guard lock(mutex_);
    return lost_.empty() && focus_ == Focus::Context;
}

std::string IbusWatch::lost() const {
    std::lock_guard lock(mutex_);
    return lost_;
}

// After a loss nothing could match the keys, so they are not recorded.
void IbusWatch::expect(std::span<const KeyEvent> keys) {
    std::lock_guard lock(mutex_);
    if (lost_.empty()) matcher_.expect(keys);
}

std::uint64_t IbusWatch::cursor_reports() const {
    std::lock_guard lock(mutex_);
    return cursor_reports_;
}

bool IbusWatch::reports_cursor() const {
    std::lock_guard lock(mutex_);
    return lost_.empty() && focus_ == Focus::Context && focus_reported_;
}

// Take `seen` from cursor_reports before the action that should cause a report; a report that
// comes before this call then still counts.
bool IbusWatch::wait_cursor_report(std::uint64_t seen, std::chrono::milliseconds limit) {
    return wait_beyond(cursor_reports_, seen, limit);
}

std::uint64_t IbusWatch::commits() const {
    std::lock_guard lock(mutex_);
    return commits_;
}

bool IbusWatch::wait_commit(std::uint64_t seen, std::chrono::milliseconds limit) {
    return wait_beyond(commits_, seen, limit);
}

// The count is taken by reference so that the condition reads the member afresh under the lock at
// each wake-up. With seen 4 and a count already at 5 it returns true at once; a timeout or a lost
// connection gives false.
bool IbusWatch::wait_beyond(const std::uint64_t& count, std::uint64_t seen, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return count > seen || !lost_.empty(); }) && lost_.empty();
}

IbusWatch::Wait IbusWatch::wait_answered(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!lost_.empty()) return Wait::Lost;
    if (!matcher_.waiting()) return Wait::Nothing;
    const bool done = changed_.wait_for(lock, limit, [&] { return !matcher_.waiting() || !lost_.empty(); });
    if (!lost_.empty()) return Wait::Lost;
    // No expected key was called in within the limit, so the focused program is taken to bypass
    // IBus. through_ibus is then false until a FocusIn or a matched key names a context again.
    const bool bypassed = !done && !matcher_.matched_any();
    if (bypassed) {
        focus_ = Focus::None;
        focused_.clear();
    }
    // Leftovers of this round must not be matched against the next round's keys. If one of two
    // required keys was called in and the time ran out, the result is Expired, not Bypassed.
    matcher_.clear();
    return done ? Wait::Answered : bypassed ? Wait::Bypassed : Wait::Expired;
}

}  // namespace telvano::platform::wayland
