#include "x11/x11_connection.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

namespace telvano::platform::x11 {
namespace {

struct PendingError {
    unsigned char code = 0;
    unsigned char request = 0;
    unsigned char minor = 0;
};

struct DisplayState {
    std::uint64_t owner = 0;  // tells a reused Display address from the connection that held it
    std::optional<PendingError> first;
    bool lost = false;
    bool adopted = false;  // another library's display: its handler is not ours to call
};

// Xlib's handlers are process-wide; ours serve the displays opened here and pass every other
// display on to whatever handler was installed before.
struct Registry {
    std::mutex mutex;
    std::unordered_map<Display*, DisplayState> displays;
    XErrorHandler previous_error = nullptr;
    XIOErrorHandler previous_io = nullptr;
    std::uint64_t next_owner = 1;
    // Connections being opened or open, and their closing: what the process waits for at exit.
    std::size_t users = 0;
    std::condition_variable closed;
    std::atomic<bool> exiting{false};
};

// How long the process waits at exit for the threads that still hold a connection: longer than
// any capture pass, short enough that a hung server does not hold the exit for long.
constexpr std::chrono::seconds kExitWait{2};

Registry& registry() {
    static Registry* r = new Registry;  // never destroyed: Xlib may call the handlers during exit
    return *r;
}

int on_error(Display* display, XErrorEvent* event) {
    auto& r = registry();
    XErrorHandler previous = nullptr;
    {
        std::lock_guard lock(r.mutex);
        if (auto it = r.displays.find(display); it != r.displays.end()) {
            if (!it->second.first)
                it->second.first = PendingError{event->error_code, event->request_code, event->minor_code};
            return 0;
        }
        previous = r.previous_error;
    }
    return previous && previous != on_error ? previous(display, event) : 0;
}

int on_io_error(Display* display) {
    auto& r = registry();
    XIOErrorHandler previous = nullptr;
    {
        std::lock_guard lock(r.mutex);
        if (auto it = r.displays.find(display); it != r.displays.end()) {
            it->second.lost = true;
            return 0;
        }
        previous = r.previous_io;
    }
    if (previous && previous != on_io_error) return previous(display);
    std::exit(1);  // what Xlib's own handler does for a display that is not ours
}

// Returning from the exit handler leaves the display marked broken: Xlib then turns every later
// request on it into a no-op instead of ending the process.
void on_io_exit(Display* display, void*) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (auto it = r.displays.find(display); it != r.displays.end()) it->second.lost = true;
}

// libX11 frees its global locks in a library destructor at exit. A detached thread still inside
// Xlib then (a capture thread closing its display after its stop flag, an input thread whose queue
// has just closed) takes a freed lock and the process dies after main has returned. Run by exit()
// before the library destructors: no new connection opens, and the open ones get a while to close.
void wait_for_connections() {
    auto& r = registry();
    std::unique_lock lock(r.mutex);
    r.exiting.store(true, std::memory_order_release);
    r.closed.wait_for(lock, kExitWait, [&] { return r.users == 0; });
}

void release_user() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (--r.users == 0) r.closed.notify_all();
}

void install_handlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        r.previous_error = XSetErrorHandler(on_error);
        r.previous_io = XSetIOErrorHandler(on_io_error);
        std::atexit(wait_for_connections);
    });
}

// Ours again where a library set Xlib's default or its own for a while; the handlers found at
// the first installation stay the ones other displays are passed on to.
void reassert_handlers() {
    XSetErrorHandler(on_error);
    XSetIOErrorHandler(on_io_error);
}

std::string describe(Display* display, const PendingError& e) {
    char text[256] = {};
    XGetErrorText(display, e.code, text, sizeof text);
    return fmt::format("erro do servidor X: {} (pedido {}.{})", text, e.request, e.minor);
}

}  // namespace

std::expected<std::unique_ptr<Connection>, std::string> Connection::open(
    const std::optional<std::string>& name) {
    const char* env = std::getenv("DISPLAY");
    if (!name && (env == nullptr || *env == '\0'))
        return std::unexpected("nenhum display X (DISPLAY não definido)");
    const std::string shown = name ? *name : std::string(env);

    install_handlers();
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        if (r.exiting.load(std::memory_order_relaxed))
            return std::unexpected(fmt::format("não foi possível abrir o display X {}", shown));
        ++r.users;
    }
    // The X server drops now and then a connection made right after another client closed (it
    // takes the new descriptor for the old one): a refused setup is tried again shortly.
    Display* display = nullptr;
    for (int attempt = 0; attempt < 3 && display == nullptr; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5 * attempt));
        display = XOpenDisplay(name ? name->c_str() : nullptr);
    }
    if (display == nullptr) {
        release_user();
        return std::unexpected(fmt::format("não foi possível abrir o display X {}", shown));
    }
    std::uint64_t owner = 0;
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        owner = r.next_owner++;
        r.displays[display] = DisplayState{.owner = owner, .first = std::nullopt, .lost = false};
    }
    XSetIOErrorExitHandler(display, on_io_exit, nullptr);
    return std::unique_ptr<Connection>(new Connection(display, owner));
}

Connection::~Connection() {
    // Still registered while closing: errors of the last requests must not reach Xlib's handler.
    XCloseDisplay(display_);
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (auto it = r.displays.find(display_); it != r.displays.end() && it->second.owner == owner_)
        r.displays.erase(it);
    if (--r.users == 0) r.closed.notify_all();
}

std::expected<void, std::string> Connection::sync() {
    if (!lost()) XSync(display_, False);
    std::optional<PendingError> first;
    bool gone = false;
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        if (auto it = r.displays.find(display_); it != r.displays.end()) {
            first = std::exchange(it->second.first, std::nullopt);
            gone = it->second.lost;
        }
    }
    if (gone) return std::unexpected("conexão com o servidor X perdida");
    if (first) return std::unexpected(describe(display_, *first));
    return {};
}

void adopt_display(Display* display) {
    install_handlers();
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        auto [it, fresh] = r.displays.try_emplace(display);
        if (fresh) {
            it->second =
                DisplayState{.owner = r.next_owner++, .first = std::nullopt, .lost = false, .adopted = true};
            XSetIOErrorExitHandler(display, on_io_exit, nullptr);
        }
    }
    reassert_handlers();
}

void release_display(Display* display) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (auto it = r.displays.find(display); it != r.displays.end() && it->second.adopted)
        r.displays.erase(it);
}

std::optional<std::string> adopted_fault(Display* display) {
    std::optional<PendingError> first;
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        const auto it = r.displays.find(display);
        if (it == r.displays.end() || !it->second.adopted) return std::nullopt;
        if (it->second.lost) return "conexão com o servidor X perdida";
        first = it->second.first;
    }
    if (first) return describe(display, *first);
    return std::nullopt;
}

bool process_exiting() {
    return registry().exiting.load(std::memory_order_acquire);
}

bool Connection::lost() const {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.displays.find(display_);
    return it != r.displays.end() && it->second.lost;
}

}  // namespace telvano::platform::x11
