#pragma once
// A watch on the session's IBus bus, for pacing injected keys. gnome-shell hands every key to
// IBus and the compositor passes it on only when IBus answers, but before mutter 49.1 it tells the
// program the modifiers of the moment it passes the key on, not those the key came with: a key
// sent just before a change of Shift, AltGr or Ctrl arrives with the change. ibus-daemon copies
// the method calls and replies of its clients to any client whose match rules ask for them, so
// the watch sees gnome-shell's (and ibus-x11's) ProcessKeyEvent calls and their answers, and the
// injector waits until IBus has answered its keys before it changes a modifier.
//
// The watch sees every key the person at the computer types. It reads only the evdev code and
// press or release of a call, and only while keys of the injector's wait for it; of a call that
// is not one of those keys it keeps nothing, and no key value is ever read. Of the focused
// context's cursor reports it keeps only how many came, never where the cursor is.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct sd_bus;
struct sd_bus_message;
struct sd_bus_slot;

namespace telvano::platform::wayland {

// A key event by evdev code. One that may skip IBus: the compositor keeps some for itself (a
// lone Super's press, the shell's shortcuts).
struct KeyEvent {
    std::uint32_t code = 0;
    bool pressed = false;
    bool may_skip = false;
    bool operator==(const KeyEvent&) const = default;
};

// Where ibus-daemon writes its address for a display: $XDG_CONFIG_HOME/ibus/bus/ named by the
// machine's ID, the host ("unix") and the display (WAYLAND_DISPLAY as it stands, else DISPLAY's
// number), as IBus's own clients compute it; none without a machine ID.
std::optional<std::string> ibus_address_file();
// The session's IBus address: IBUS_ADDRESS, else the one in the address file, when the daemon
// that wrote it still runs; why not, when neither.
std::expected<std::string, std::string> ibus_address();
// Whether an ibus-daemon of this user runs for this session: one started on another display (a
// session of the same user elsewhere) takes none of this session's keys.
bool ibus_daemon_running();

// Matches key events, as they are sent, to the ProcessKeyEvent calls IBus gets for them and their
// answers: in order, by evdev code and press or release; calls that match nothing (the person's
// own keys, a second call for one key) are passed over, and so are keys that may skip IBus when a
// call comes for a later one. Not thread-safe; IbusWatch guards it.
class KeyMatcher {
public:
    void expect(std::span<const KeyEvent> keys) {
        expected_.insert(expected_.end(), keys.begin(), keys.end());
    }
    // Whether keys (but those that may skip IBus) are waiting for a call, or calls for their answer.
    bool waiting() const;
    // Whether any key has been matched to a call since the last clear().
    bool matched_any() const { return matched_any_; }
    // A ProcessKeyEvent call from `sender` with `serial`: whether it is the next key's.
    bool call(const std::string& sender, std::uint64_t serial, KeyEvent key);
    // The answer (a reply or an error) to `destination`'s call `serial`.
    void answer(const std::string& destination, std::uint64_t serial);
    void clear();

private:
    std::deque<KeyEvent> expected_;
    std::vector<std::pair<std::string, std::uint64_t>> calls_;
    bool matched_any_ = false;
};

class IbusWatch {
public:
    // Connects to the IBus bus at `address` as a client and asks for copies of the input
    // contexts' calls and of every reply and error; at most `timeout` for each step.
    static std::expected<std::unique_ptr<IbusWatch>, std::string> open(const std::string& address,
                                                                       std::chrono::milliseconds timeout);
    ~IbusWatch();
    IbusWatch(const IbusWatch&) = delete;
    IbusWatch& operator=(const IbusWatch&) = delete;

    // Whether keys now go through IBus as far as the watch can tell: an input context has the
    // focus, or the watch has not yet seen which (it learns from the calls for the keys it waits
    // for). False once the connection is lost.
    bool through_ibus() const;
    // Whether an input context is known to have the focus: the watch saw it get it, or IBus
    // answer a key of ours there.
    bool context_focused() const;
    // Why the connection was lost; empty while it lives.
    std::string lost() const;

    // Keys about to be sent, in order: said before they go, so that no call comes too early.
    void expect(std::span<const KeyEvent> keys);

    enum class Wait {
        Nothing,   // no key was waiting
        Answered,  // IBus answered every key
        Expired,   // the limit passed with keys unanswered; what was waiting is forgotten
        Bypassed,  // no call came for any key within the limit: they did not go through IBus
        Lost,      // the connection was lost
    };
    // Waits until IBus has answered every key expected so far, at most `limit`. When no call came
    // for any of them, no context has the focus until one gets it.
    Wait wait_answered(std::chrono::milliseconds limit);

    // The program's reports of where its text cursor is (the SetCursorLocation calls of the
    // focused context; of a call only that it came is kept). A program reports when it has
    // handled keys that moved its cursor, which is the one sign of that the bus carries.
    // How many came so far, and whether any came since the context got the focus.
    std::uint64_t cursor_reports() const;
    bool reports_cursor() const;
    // Until a report later than the first `seen`, at most `limit`: whether one came.
    bool wait_cursor_report(std::uint64_t seen, std::chrono::milliseconds limit);

    // The texts IBus committed to the focused context (its CommitText signals; of a signal only
    // that it came is kept): a composed character is on its way to the program.
    std::uint64_t commits() const;
    // Until a commit later than the first `seen`, at most `limit`: whether one came.
    bool wait_commit(std::uint64_t seen, std::chrono::milliseconds limit);

    struct Handlers;

private:
    IbusWatch() = default;
    void run();
    void context_call(sd_bus_message* m);
    void committed(sd_bus_message* m);
    bool wait_beyond(const std::uint64_t& count, std::uint64_t seen, std::chrono::milliseconds limit);
    void mark_lost(std::string why);

    sd_bus* bus_ = nullptr;
    sd_bus_slot* filter_ = nullptr;
    int wake_ = -1;
    std::thread thread_;

    enum class Focus { Unknown, Context, None };
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    KeyMatcher matcher_;
    Focus focus_ = Focus::Unknown;
    std::string focused_;  // the context with the focus, when known
    std::uint64_t cursor_reports_ = 0, commits_ = 0;
    bool focus_reported_ = false;  // a cursor report came since the focus last changed
    std::string lost_;
    bool quit_ = false;
};

}  // namespace telvano::platform::wayland
