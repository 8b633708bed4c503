#pragma once
// A small X client that sees what an application would: a focused window covering the screen
// that records its key and button events, the keys named through the keymap as it stands when
// the event is read.

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace telvano::test {

struct RecordedEvent {
    // "+name" for a press, "-name" for a release; keys by keysym name, buttons by number.
    std::string text;
    unsigned keycode = 0;  // 0 for buttons
    unsigned state = 0;    // modifier and button mask at the time of the event
};

class XInputRecorder {
public:
    explicit XInputRecorder(const std::string& display) {
        dpy_ = XOpenDisplay(display.c_str());
        if (!dpy_) throw std::runtime_error("recorder cannot open " + display);
        const int screen = DefaultScreen(dpy_);
        XSetWindowAttributes attrs{};
        attrs.override_redirect = True;
        attrs.event_mask =
            KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask;
        window_ = XCreateWindow(dpy_, RootWindow(dpy_, screen), 0, 0, DisplayWidth(dpy_, screen),
                                DisplayHeight(dpy_, screen), 0, CopyFromParent, InputOutput, CopyFromParent,
                                CWOverrideRedirect | CWEventMask, &attrs);
        XMapRaised(dpy_, window_);
        for (XEvent e;;) {
            XNextEvent(dpy_, &e);
            if (e.type == MapNotify && e.xmap.window == window_) break;
        }
        XSetInputFocus(dpy_, window_, RevertToParent, CurrentTime);
        XSync(dpy_, False);
        drain();
    }

    ~XInputRecorder() { XCloseDisplay(dpy_); }
    XInputRecorder(const XInputRecorder&) = delete;
    XInputRecorder& operator=(const XInputRecorder&) = delete;

    Display* display() const { return dpy_; }

    // Every key and button event that reached the window since the last call, in order.
    std::vector<RecordedEvent> drain() {
        XSync(dpy_, False);
        std::vector<RecordedEvent> out;
        while (XPending(dpy_) > 0) {
            XEvent e;
            XNextEvent(dpy_, &e);
            switch (e.type) {
                case MappingNotify: XRefreshKeyboardMapping(&e.xmapping); break;
                case KeyPress:
                case KeyRelease: {
                    KeySym sym = NoSymbol;
                    unsigned consumed = 0;
                    XkbLookupKeySym(dpy_, static_cast<KeyCode>(e.xkey.keycode), e.xkey.state, &consumed,
                                    &sym);
                    out.push_back(
                        {(e.type == KeyPress ? "+" : "-") + name_of(sym), e.xkey.keycode, e.xkey.state});
                    break;
                }
                case ButtonPress:
                case ButtonRelease:
                    out.push_back(
                        {std::string(e.type == ButtonPress ? "+" : "-") + std::to_string(e.xbutton.button), 0,
                         e.xbutton.state});
                    break;
                default: break;
            }
        }
        return out;
    }

    static std::vector<std::string> texts(const std::vector<RecordedEvent>& events) {
        std::vector<std::string> out;
        for (const auto& e : events) out.push_back(e.text);
        return out;
    }

    // Pointer position on the root window.
    std::pair<int, int> pointer() const {
        Window root = 0, child = 0;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &rx, &ry, &wx, &wy, &mask);
        return {rx, ry};
    }

    // The first keysym the server's keymap holds for `keycode` right now.
    KeySym mapping_of(KeyCode keycode) const {
        int per = 0;
        KeySym* syms = XGetKeyboardMapping(dpy_, keycode, 1, &per);
        KeySym first = (syms && per > 0) ? syms[0] : NoSymbol;
        if (syms) XFree(syms);
        return first;
    }

    KeyCode keycode_of(KeySym sym) const { return XKeysymToKeycode(dpy_, sym); }

private:
    static std::string name_of(KeySym sym) {
        // XKeysymToString allocates (and never frees) the names of Unicode keysyms.
        if ((sym & 0xff000000u) == 0x01000000u) {
            char text[16];
            std::snprintf(text, sizeof text, "U+%04lX", sym & 0x00ffffffu);
            return text;
        }
        const char* name = XKeysymToString(sym);
        return name ? name : "NoSymbol";
    }

    Display* dpy_ = nullptr;
    Window window_ = 0;
};

}  // namespace telvano::test
