#pragma once
// A client of the test's own that makes top-level X windows, marked to stay out of the capture or
// not, as our windows are. Include it after the project's headers (Xlib's macros).

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "telvano/platform/window.hpp"

namespace telvano::test {

// A client of the test's own that makes top-level windows, marked or not.
class Windows {
public:
    explicit Windows(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
        if (!dpy_) throw std::runtime_error("cannot open " + display);
    }
    ~Windows() { XCloseDisplay(dpy_); }
    Windows(const Windows&) = delete;
    Windows& operator=(const Windows&) = delete;

    Display* display() const { return dpy_; }

    Window make(Window parent, int x, int y, unsigned w, unsigned h, std::uint32_t rgb, bool mark,
                const std::string& title = "", bool map = true) {
        XSetWindowAttributes attrs{};
        attrs.override_redirect = True;
        attrs.background_pixel = rgb;  // 24-bit TrueColor: the pixel is the RGB value
        const Window win =
            XCreateWindow(dpy_, parent ? parent : DefaultRootWindow(dpy_), x, y, w, h, 0, CopyFromParent,
                          InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
        if (!title.empty()) XStoreName(dpy_, win, title.c_str());
        if (mark) platform::window::exclude_before_show(dpy_, win);
        if (map) XMapRaised(dpy_, win);
        XSync(dpy_, False);
        return win;
    }

    std::optional<unsigned long> affinity(Window w) {
        const Atom atom = XInternAtom(dpy_, std::string(platform::window::kCaptureProperty).c_str(), False);
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(dpy_, w, atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data);
        std::optional<unsigned long> v;
        if (data && count == 1) v = *reinterpret_cast<unsigned long*>(data);
        if (data) XFree(data);
        return v;
    }
    void unmark(Window w) {
        XDeleteProperty(dpy_, w,
                        XInternAtom(dpy_, std::string(platform::window::kCaptureProperty).c_str(), False));
        XSync(dpy_, False);
    }

private:
    Display* dpy_;
};

}  // namespace telvano::test
