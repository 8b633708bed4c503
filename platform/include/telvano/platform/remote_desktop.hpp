#pragma once
// GNOME on Wayland: the compositor's remote-desktop session on the session bus. Through it the
// capture reads the screen (a screen-cast stream of one monitor, linked to the session, whose
// pictures arrive as a PipeWire node) and the injector sends input (the session's Notify*
// calls). One session serves the capture and the injector of one technician session: both get
// it from the same SessionShare, in either order, and it ends when the last of them lets go.
//
// Every call is safe from any thread. Errors are one line of text that names what failed: the
// bus, an interface the compositor does not offer, or a call and the compositor's answer.
// Input calls leave in the order they are made, each caller's after the last one's.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace telvano::platform::remote_desktop {

template <class T>
using Expected = std::expected<T, std::string>;

// Whether `env` ("NAME=value" entries) is that of a Wayland session: WAYLAND_DISPLAY set (not
// empty), or XDG_SESSION_TYPE=wayland.
bool wayland_session(std::span<const std::string> env);
// The same for this process's environment.
bool wayland_session();

struct Options;
// Whether the compositor's screen-cast interface answers on the bus of `options`.
bool probe_screen_cast(const Options& options);
// Why this desktop cannot share its screen, in the words of the person at it, naming what is
// missing (the bus, or the interfaces that other compositors than GNOME's do not offer); none
// when both interfaces are there.
std::optional<std::string> sharing_unavailable(const Options& options);

// How the screen-cast stream shows the pointer.
enum class CursorMode : std::uint32_t { Hidden = 0, Embedded = 1 };

struct Options {
    // The session bus; absent: DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus.
    std::optional<std::string> bus_address;
    CursorMode cursor = CursorMode::Hidden;
    // The monitor's connector ("Meta-0", "DP-1"); empty: the primary monitor.
    std::string connector;
    // The longest wait for each answer of the compositor, and for the stream's node.
    std::chrono::milliseconds timeout{10'000};
};

// A rectangle in the compositor's (logical) coordinates.
struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
};

enum class Axis : std::uint32_t { Vertical = 0, Horizontal = 1 };

// The session's input calls. Positions are in the stream's picture coordinates; buttons and keys
// are evdev codes (BTN_LEFT 0x110, KEY_A 30, ...).
namespace input {
struct PointerMotionAbsolute {
    double x = 0, y = 0;
};
// A move by (dx, dy) from where the pointer is; (0, 0) only makes the session's pointer.
struct PointerMotionRelative {
    double dx = 0, dy = 0;
};
struct PointerButton {
    std::int32_t button = 0;
    bool pressed = false;
};
struct PointerAxisDiscrete {
    Axis axis = Axis::Vertical;
    std::int32_t steps = 0;
};
struct KeyboardKeycode {
    std::uint32_t keycode = 0;
    bool pressed = false;
};
struct KeyboardKeysym {
    std::uint32_t keysym = 0;
    bool pressed = false;
};
}  // namespace input
using InputCall =
    std::variant<input::PointerMotionAbsolute, input::PointerMotionRelative, input::PointerButton,
                 input::PointerAxisDiscrete, input::KeyboardKeycode, input::KeyboardKeysym>;

// How a session that the compositor closed came to an end, which tells its users what to do.
enum class Ending {
    Renewable,    // the monitors changed, or the PipeWire server went away: a new session carries on
    StoppedHere,  // the person at this computer stopped the sharing: the compositor closed it of its own
    BySystem,     // anything else (the compositor left the bus, the bus went away)
};

class Session {
public:
    // Connects to the bus, creates the remote-desktop session and a screen-cast session linked
    // to it, records the monitor, starts the session and waits for the stream's PipeWire node.
    static Expected<std::shared_ptr<Session>> open(const Options& options);
    // Stops the session (unless the compositor closed it) and closes the connection; the
    // compositor then removes the stream.
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The stream's object path, for NotifyPointerMotionAbsolute, and its PipeWire node.
    const std::string& stream_path() const;
    std::uint32_t node_id() const;
    CursorMode cursor() const;
    // Where the recorded monitor lies in the compositor's coordinates (the stream's "position"
    // and "size"), kept up to date; the stream's pictures may have another size when the
    // monitor is scaled.
    Rect monitor() const;
    // The size of the stream's pictures: as the capture last saw it (note_picture_size), else
    // the monitor's size. Pointer positions are in these coordinates.
    std::pair<int, int> picture_size() const;
    void note_picture_size(int width, int height);

    // Sends `calls` one after the other without waiting between them, then waits once for the
    // compositor's answers: the first error, else success. A session the compositor closed sends
    // nothing and says so: "sessão de desktop remoto encerrada: " and why.
    Expected<void> notify(std::span<const InputCall> calls);
    Expected<void> notify(const InputCall& call) { return notify(std::span(&call, 1)); }
    Expected<void> notify_pointer_motion_absolute(double x, double y) {
        return notify(input::PointerMotionAbsolute{x, y});
    }
    Expected<void> notify_pointer_motion_relative(double dx, double dy) {
        return notify(input::PointerMotionRelative{dx, dy});
    }
    Expected<void> notify_pointer_button(std::int32_t button, bool pressed) {
        return notify(input::PointerButton{button, pressed});
    }
    Expected<void> notify_pointer_axis_discrete(Axis axis, std::int32_t steps) {
        return notify(input::PointerAxisDiscrete{axis, steps});
    }
    Expected<void> notify_keyboard_keycode(std::uint32_t keycode, bool pressed) {
        return notify(input::KeyboardKeycode{keycode, pressed});
    }
    Expected<void> notify_keyboard_keysym(std::uint32_t keysym, bool pressed) {
        return notify(input::KeyboardKeysym{keysym, pressed});
    }

    // Whether the session is over for a reason of the compositor's (it closed the session, left
    // the bus, or the bus went away), and why.
    bool closed() const;
    std::string closed_reason() const;
    // Waits at most `limit` for the session to be closed; whether it is.
    bool wait_closed(std::chrono::milliseconds limit) const;
    // For a closed session: how it ended. Renewable when the monitors changed since it opened (a
    // new size, a turn) or the PipeWire server it streamed on went away (it ended or was
    // restarted), since the compositor then closes every stream; StoppedHere when the compositor
    // closed it of its own while it stays on the bus. Asks the compositor and PipeWire.
    Ending ending() const;

    struct Impl;

private:
    friend class SessionShare;
    explicit Session(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    bool captured_ = false;  // a capture reads its stream; guarded by the share's mutex
};

// The remote-desktop session of the technician session under way, shared by its capture and
// its injector.
class SessionShare {
public:
    explicit SessionShare(Options options) : options_(std::move(options)) {}

    // For the injector: the newest session, unless the compositor closed it; else a new one. A
    // user of a closed session asks for a new one only when it ended Renewable: within a
    // technician session, one that the compositor or the user ended stays ended.
    Expected<std::shared_ptr<Session>> acquire();
    // For a capture: a session whose stream no other capture reads, since the compositor sends
    // a stream's first picture only to the readers there when it starts: the newest one when
    // the injector opened it, else a new one (which becomes the newest). A capture of the last
    // technician session that has not quite let go keeps its own.
    Expected<std::shared_ptr<Session>> acquire_for_capture();
    const Options& options() const { return options_; }

private:
    Options options_;
    std::mutex mutex_;
    std::weak_ptr<Session> current_;
};

}  // namespace telvano::platform::remote_desktop
