#pragma once
// The set-up of a remote-desktop session over sd-bus: the compositor's remote-desktop and
// screen-cast sessions, the stream of one monitor and the wait for its PipeWire node, and the
// signals that report on them afterwards. One connection per session, since the compositor
// accepts a session's calls only from the connection that created it.

#include <systemd/sd-bus.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "telvano/platform/remote_desktop.hpp"

namespace telvano::platform::remote_desktop {

inline constexpr const char* kRemoteDesktop = "org.gnome.Mutter.RemoteDesktop";
inline constexpr const char* kRemoteDesktopSession = "org.gnome.Mutter.RemoteDesktop.Session";
inline constexpr const char* kScreenCast = "org.gnome.Mutter.ScreenCast";
inline constexpr const char* kScreenCastPath = "/org/gnome/Mutter/ScreenCast";

struct BusError {
    sd_bus_error e = SD_BUS_ERROR_NULL;
    ~BusError() { sd_bus_error_free(&e); }
    // The compositor's message, else the system's for `r`.
    std::string text(int r) const;
};

struct Reply {
    sd_bus_message* m = nullptr;
    ~Reply() { sd_bus_message_unref(m); }
};

struct Message {
    sd_bus_message* m = nullptr;
    ~Message() { sd_bus_message_unref(m); }
};

inline std::uint64_t usec(std::chrono::milliseconds d) {
    return static_cast<std::uint64_t>(std::max<std::int64_t>(d.count(), 1)) * 1000;
}

inline constexpr std::string_view kCannotShare =
    "esta área de trabalho não deixa o Velmora compartilhar a tela";

// A connection to the session bus of `options`, or why there is none.
Expected<sd_bus*> connect_bus(const Options& options);
// Which of the two interfaces have no owner on `bus`; the owners of those that have one.
Expected<std::vector<std::string>> find_missing(sd_bus* bus, std::string& rd_owner, std::string& sc_owner);
// Why the desktop cannot share its screen, when `missing` are absent.
std::string lacking(const std::vector<std::string>& missing);

// What the bus thread learns of a session and its callers read, from any thread.
struct SessionState {
    mutable std::mutex mutex;
    mutable std::condition_variable closed_cv;
    std::atomic<bool> is_closed{false};
    bool by_compositor = false;
    std::string reason;
    Rect rect;
    std::optional<std::pair<int, int>> picture;

    // The first reason the session closed for is the one kept.
    void mark_closed(std::string why, bool compositor = false);
    std::string closed_reason() const;
    std::string closed_text() const { return "sessão de desktop remoto encerrada: " + closed_reason(); }
};

// The connection is the opening thread's during setup(), then the bus thread's alone.
class SessionSetup {
public:
    SessionSetup(const Options& options, SessionState& state) : options_(options), state_(state) {}
    SessionSetup(const SessionSetup&) = delete;
    SessionSetup& operator=(const SessionSetup&) = delete;

    // Connects, creates both sessions, records the monitor and starts, then waits for the node.
    Expected<void> setup();
    // The compositor's monitor configuration as it reports it (serial left out), to tell
    // whether it changed: the serial changes only when monitors come and go.
    std::optional<std::string> monitors_state();
    // Stops the session at the compositor when `stop`, then closes the connection.
    void close(bool stop);

    sd_bus* bus() const { return bus_; }
    const std::string& rd_path() const { return rd_path_; }
    const std::string& stream() const { return stream_; }
    // Announced on the bus thread, read by the captures' threads as they renew.
    std::atomic<std::uint32_t> node{0};
    std::optional<std::string> monitors_at_open;

private:
    Expected<void> wait_for_node();
    Expected<void> match(const std::string& rule, sd_bus_message_handler_t handler);
    Expected<void> match_signal(const std::string& sender, const std::string& path, const char* iface,
                                const char* member, sd_bus_message_handler_t handler);
    Expected<void> call(const std::string& what, const char* destination, const std::string& path,
                        const char* iface, const char* member, Reply& reply,
                        const std::function<int(sd_bus_message*)>& args = nullptr);
    Expected<std::string> call_for_path(const std::string& what, const char* destination,
                                        const std::string& path, const char* iface, const char* member,
                                        const std::function<int(sd_bus_message*)>& args = nullptr);

    // Signal handlers, called inside sd_bus_process on the thread that has the connection.
    static int on_closed(sd_bus_message*, void* data, sd_bus_error*);
    static int on_owner_changed(sd_bus_message* m, void* data, sd_bus_error*);
    static int on_stream_added(sd_bus_message* m, void* data, sd_bus_error*);
    static int on_properties(sd_bus_message* m, void* data, sd_bus_error*);

    const Options& options_;
    SessionState& state_;
    sd_bus* bus_ = nullptr;
    std::vector<sd_bus_slot*> slots_;
    std::string owner_;  // the compositor's unique name
    std::string rd_path_, sc_path_, stream_;
    bool node_seen_ = false;
};

}  // namespace telvano::platform::remote_desktop
