// Our top-level windows carry an affinity property that the X capture back-ends honour. The
// windows are listed per thread, as the GUI thread creates them, so that one pass covers only
// the windows of the thread that asks.

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "telvano/core/log.hpp"
#include "telvano/core/log_fields.hpp"
#include "telvano/platform/window.hpp"

// Xlib last: its macros clash with the project's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace telvano::platform::window {
namespace {

// Marks windows with a property for the capture back-ends and reports which ones are hidden.
// exclude_before_show writes the property and records the window with its display;
// hide_from_capture later walks those records, reads each title and property back, and writes the
// property again where it holds neither known value. The records are thread-local, so
// forget_window has to run on the thread that registered the window, and before a later pass would
// query a destroyed one.
struct Known {
    Display* display;
    Window window;
};

thread_local std::vector<Known> known_windows;

std::shared_ptr<spdlog::logger> logger() {
    static const auto l = core::log::get("telvano_platform::window");
    return l;
}

// False makes the server create the atom if nobody has used the name yet, so the first write
// already has a valid atom.
Atom affinity_atom(Display* dpy) {
    return XInternAtom(dpy, std::string(kCaptureProperty).c_str(), False);
}

// Gives nullopt when the request fails, the property is absent, or it is not exactly one 32-bit
// CARDINAL.
std::optional<std::uint32_t> read_affinity(Display* dpy, Window w, Atom atom) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, w, atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) !=
        Success)
        return std::nullopt;
    std::optional<std::uint32_t> value;
    if (data != nullptr && type == XA_CARDINAL && format == 32 && count == 1)
        value = static_cast<std::uint32_t>(*reinterpret_cast<unsigned long*>(data));
    // Outside the check above, because a rejected value can still come back allocated.
    if (data != nullptr) XFree(data);
    return value;
}

void write_affinity(Display* dpy, Window w, Atom atom, std::uint32_t value) {
    const unsigned long v = value;  // format 32 properties travel as longs in Xlib
    XChangeProperty(dpy, w, atom, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&v), 1);
}

// Prefers the UTF-8 _NET_WM_NAME and falls back to WM_NAME; empty when neither gives a title.
std::string title_of(Display* dpy, Window w) {
    const Atom net_name = XInternAtom(dpy, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string title;
    // The length counts 32-bit units: 1024 of them read at most 4096 bytes of title.
    if (XGetWindowProperty(dpy, w, net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
            Success &&
        data != nullptr) {
        if (type == utf8 && format == 8) title.assign(reinterpret_cast<const char*>(data), count);
        XFree(data);
    }
    if (!title.empty()) return title;
    char* name = nullptr;
    if (XFetchName(dpy, w, &name) && name != nullptr) {
        title = name;
        XFree(name);
    }
    return title;
}

}  // namespace

std::string_view debug_name(HideMode mode) {
    return mode == HideMode::Invisible ? "Invisible" : "Black";
}

void exclude_before_show(void* display, std::uint64_t window) {
    auto* dpy = static_cast<Display*>(display);
    const auto w = static_cast<Window>(window);
    write_affinity(dpy, w, affinity_atom(dpy), kExcludeFromCapture);
    XFlush(dpy);
    // Drops an earlier entry with the same id first, so registering a window twice still reports
    // it once.
    forget_window(window);
    known_windows.push_back(Known{dpy, w});
}

// Matches on the id alone, whatever the display; an unknown id changes nothing.
void forget_window(std::uint64_t window) {
    std::erase_if(known_windows,
                  [window](const Known& k) { return k.window == static_cast<Window>(window); });
}

std::vector<HiddenWindow> hide_from_capture() {
    std::vector<HiddenWindow> hidden;
    for (const Known& k : known_windows) {
        const std::string title = title_of(k.display, k.window);
        // A window without a title is neither reported nor has its property checked.
        if (title.empty()) continue;
        const Atom atom = affinity_atom(k.display);
        const auto affinity = read_affinity(k.display, k.window, atom);
        // An absent property reads as nullopt, which equals neither constant, so it falls through
        // to the rewrite below.
        if (affinity == kMonitorOnly) {
            hidden.push_back({title, HideMode::Black});
            continue;
        }
        if (affinity == kExcludeFromCapture) {
            hidden.push_back({title, HideMode::Invisible});
            continue;
        }
        // Changing a property of a window of ours cannot fail while the window exists.
        write_affinity(k.display, k.window, atom, kExcludeFromCapture);
        XFlush(k.display);
        logger()->debug("janela escondida da captura de tela{}", core::log::field("title", title));
        hidden.push_back({title, HideMode::Invisible});
    }
    return hidden;
}

}  // namespace telvano::platform::window

namespace telvano::platform {

// The effective user counts, so a program started by another user through pkexec as root gives
// true.
bool is_admin() {
    return geteuid() == 0;
}

}  // namespace telvano::platform
