#pragma once
// A small X client that changes the screen for capture tests: rectangles drawn straight onto the
// root window, pointer moves through XTest, screen size changes through RandR.

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

namespace telvano::test {

struct PointerImage {
    int width = 0, height = 0, xhot = 0, yhot = 0;
};

class XPainter {
    // The displays of painters, for which Xlib's process-wide IO error handler only reports;
    // any other display's error goes on to the handler that was there before.
    class Painters {
    public:
        Painters() { previous_ = XSetIOErrorHandler(&Painters::on_io_error); }
        void add(Display* d) {
            std::lock_guard lock(mutex_);
            displays_.insert(d);
        }
        void remove(Display* d) {
            std::lock_guard lock(mutex_);
            displays_.erase(d);
        }

    private:
        static int on_io_error(Display* d) {
            Painters& self = painters();
            {
                std::lock_guard lock(self.mutex_);
                if (self.displays_.contains(d)) {
                    std::fprintf(stderr, "painter: the X server dropped the connection\n");
                    return 0;
                }
            }
            return self.previous_ ? self.previous_(d) : 0;
        }

        std::mutex mutex_;
        std::set<Display*> displays_;
        XIOErrorHandler previous_ = nullptr;
    };
    static Painters& painters() {
        static Painters p;
        return p;
    }

public:
    explicit XPainter(const std::string& display) {
        dpy_ = XOpenDisplay(display.c_str());
        if (!dpy_) throw std::runtime_error("painter cannot open " + display);
        // A connection the server drops must not end the test's process: Xlib's default exit()
        // skips the test's destructors, and the server programs it started keep its output open.
        // Returning from both handlers leaves the display broken, its later requests no-ops: the
        // test's own checks then fail.
        painters().add(dpy_);
        XSetIOErrorExitHandler(
            dpy_, [](Display*, void* lost) { *static_cast<bool*>(lost) = true; }, &lost_);
        root_ = DefaultRootWindow(dpy_);
        gc_ = XCreateGC(dpy_, root_, 0, nullptr);
    }
    ~XPainter() {
        XFreeGC(dpy_, gc_);
        XCloseDisplay(dpy_);
        painters().remove(dpy_);
    }
    XPainter(const XPainter&) = delete;
    XPainter& operator=(const XPainter&) = delete;

    Display* display() const { return dpy_; }
    // Whether the server has dropped the connection.
    bool lost() const { return lost_; }

    // Fills a rectangle with the colour 0xRRGGBB (brought to the screen's pixel format).
    void fill(int x, int y, unsigned w, unsigned h, std::uint32_t rgb) {
        XSetForeground(dpy_, gc_, pixel(rgb));
        XFillRectangle(dpy_, root_, gc_, x, y, w, h);
        XSync(dpy_, False);
    }

    // Maps a window of the colour 0xRRGGBB above everything else, as an application would.
    void show_window(int x, int y, unsigned w, unsigned h, std::uint32_t rgb) {
        XSetWindowAttributes attrs{};
        attrs.override_redirect = True;
        attrs.background_pixel = pixel(rgb);
        attrs.event_mask = ExposureMask;
        const Window win =
            XCreateWindow(dpy_, root_, x, y, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                          CWOverrideRedirect | CWBackPixel | CWEventMask, &attrs);
        XMapRaised(dpy_, win);
        for (XEvent e;;) {
            XNextEvent(dpy_, &e);
            if (e.type == Expose && e.xexpose.window == win) break;
        }
        XSync(dpy_, False);
    }

    void move_pointer(int x, int y) {
        XTestFakeMotionEvent(dpy_, DefaultScreen(dpy_), x, y, CurrentTime);
        XSync(dpy_, False);
    }

    PointerImage cursor() {
        XFixesCursorImage* c = XFixesGetCursorImage(dpy_);
        if (!c) throw std::runtime_error("no cursor image");
        PointerImage s{c->width, c->height, c->xhot, c->yhot};
        XFree(c);
        return s;
    }

    // Gives the screen a new size (at most the size Xvfb started with).
    void resize(unsigned w, unsigned h) {
        XRRScreenResources* res = XRRGetScreenResources(dpy_, root_);
        const std::string name = std::to_string(w) + "x" + std::to_string(h);
        RRMode mode = None;
        for (int i = 0; i < res->nmode; ++i)
            if (name == res->modes[i].name) mode = res->modes[i].id;
        RROutput output = res->outputs[0];
        if (mode == None) {
            XRRModeInfo info{};
            info.width = w;
            info.height = h;
            info.name = const_cast<char*>(name.c_str());
            info.nameLength = static_cast<unsigned>(name.size());
            mode = XRRCreateMode(dpy_, root_, &info);
            XRRAddOutputMode(dpy_, output, mode);
        }
        const RRCrtc crtc = res->crtcs[0];
        XRRSetCrtcConfig(dpy_, res, crtc, CurrentTime, 0, 0, None, RR_Rotate_0, nullptr, 0);
        XRRSetScreenSize(dpy_, root_, static_cast<int>(w), static_cast<int>(h), static_cast<int>(w / 4),
                         static_cast<int>(h / 4));
        XRRSetCrtcConfig(dpy_, res, crtc, CurrentTime, 0, 0, mode, RR_Rotate_0, &output, 1);
        XSync(dpy_, False);
        XRRFreeScreenResources(res);
    }

    // Declares a RandR monitor over part of the screen; declared ones come first in the list.
    void add_monitor(const char* name, int x, int y, int w, int h) {
        XRRMonitorInfo* m = XRRAllocateMonitor(dpy_, 0);
        m->name = XInternAtom(dpy_, name, False);
        m->x = x;
        m->y = y;
        m->width = w;
        m->height = h;
        m->mwidth = w / 4;
        m->mheight = h / 4;
        XRRSetMonitor(dpy_, root_, m);
        XRRFreeMonitors(m);
        XSync(dpy_, False);
    }
    void delete_monitor(const char* name) {
        XRRDeleteMonitor(dpy_, root_, XInternAtom(dpy_, name, False));
        XSync(dpy_, False);
    }

private:
    unsigned long pixel(std::uint32_t rgb) const {
        const Visual* v = DefaultVisual(dpy_, DefaultScreen(dpy_));
        const auto place = [](std::uint32_t value8, unsigned long mask) {
            const int bits = std::popcount(mask);
            return (static_cast<unsigned long>(value8 >> (8 - bits)) << std::countr_zero(mask)) & mask;
        };
        return place(rgb >> 16 & 0xff, v->red_mask) | place(rgb >> 8 & 0xff, v->green_mask) |
               place(rgb & 0xff, v->blue_mask);
    }

    Display* dpy_;
    Window root_;
    GC gc_;
    bool lost_ = false;
};

}  // namespace telvano::test
