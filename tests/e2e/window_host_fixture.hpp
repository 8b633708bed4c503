#pragma once
// The window host under Xvfb for end-to-end tests: a private X server with a plain background,
// the test server, and `telvano host --password` started in a private home with that display.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/env_guard.hpp"
#include "support/process.hpp"
#include "support/rendezvous.hpp"
#include "support/technician.hpp"
#include "support/xvfb.hpp"

// Xlib after the project's headers (its macros clash with them).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "platform/x_painter.hpp"

namespace telvano::test {

using namespace std::chrono_literals;

inline constexpr int kWindowScreenWidth = 800, kWindowScreenHeight = 600;
inline constexpr std::uint32_t kWindowScreenBackground = 0x405060;
inline constexpr const char* kWindowHostPassword = "senha-fixa-de-teste";

inline std::vector<std::string> read_lines(const std::filesystem::path& file) {
    std::vector<std::string> out;
    std::ifstream in(file);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// The window's _NET_WM_NAME.
inline std::string title_of(Display* dpy, Window w) {
    const Atom name = XInternAtom(dpy, "_NET_WM_NAME", False), utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(dpy, w, name, 0, 256, False, utf8, &type, &format, &count, &after, &data) ==
            Success &&
        data) {
        title.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
    }
    return title;
}

// The window's WM_CLASS: its res_name and res_class.
inline std::pair<std::string, std::string> class_of(Display* dpy, Window w) {
    XClassHint hint{};
    std::pair<std::string, std::string> out;
    if (XGetClassHint(dpy, w, &hint)) {
        if (hint.res_name) out.first = hint.res_name;
        if (hint.res_class) out.second = hint.res_class;
        XFree(hint.res_name);
        XFree(hint.res_class);
    }
    return out;
}

// The first top-level window whose title passes `match`, mapped ones only if asked; `under` a
// window manager's frame when given. A window listed by XQueryTree may be gone by the time it is
// asked about (GLFW's helper windows, a window closing): the X errors that raises are ignored
// during the search, where Xlib's default handler would end the test process.
inline std::optional<Window> top_level_window(Display* dpy,
                                              const std::function<bool(const std::string&)>& match,
                                              bool mapped_only = false, Window under = 0) {
    XSync(dpy, False);
    const auto previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    std::optional<Window> found;
    if (XQueryTree(dpy, under ? under : DefaultRootWindow(dpy), &root, &parent, &children, &n)) {
        for (unsigned i = 0; i < n && !found; ++i) {
            XWindowAttributes a{};
            if (mapped_only && !(XGetWindowAttributes(dpy, children[i], &a) && a.map_state == IsViewable))
                continue;
            if (match(title_of(dpy, children[i]))) found = children[i];
        }
        if (children) XFree(children);
    }
    XSync(dpy, False);
    XSetErrorHandler(previous);
    return found;
}

// What a window manager sends for the title bar's ×.
inline void send_window_manager_close(Display* dpy, Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, w, False, NoEventMask, &e);
    XSync(dpy, False);
}

// What a window shows of the recording strip across its top: the strip's height (its red down
// the left edge) and the box of the label's white text inside it. `rgb(x, y)` reads the window.
struct StripExtent {
    int height = 0;
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // x1, y1 one past the end; all 0 without text
};

inline StripExtent strip_extent(int width, int height,
                                const std::function<std::array<int, 3>(int, int)>& rgb) {
    const auto near = [](const std::array<int, 3>& c, const std::array<int, 3>& want, int tolerance) {
        for (int i = 0; i < 3; ++i)
            if (std::abs(c[i] - want[i]) > tolerance) return false;
        return true;
    };
    StripExtent e;
    while (e.height < height && near(rgb(2, e.height), {210, 70, 70}, 3)) ++e.height;
    bool any = false;
    for (int y = 0; y < e.height; ++y)
        for (int x = 0; x < width; ++x) {
            if (!near(rgb(x, y), {255, 255, 255}, 60)) continue;
            if (!any) e.x0 = e.x1 = x, e.y0 = e.y1 = y;
            any = true;
            e.x0 = std::min(e.x0, x), e.y0 = std::min(e.y0, y);
            e.x1 = std::max(e.x1, x + 1), e.y1 = std::max(e.y1, y + 1);
        }
    return e;
}

// The label of the strip in a window `width` wide: wrapped within the 8-point padding, on more
// than one line, and the strip as tall as every line with the padding below the last.
inline bool strip_wrapped(const StripExtent& e, int width) {
    return e.height >= 2 * 14 + 16 && e.x0 >= 8 && e.x1 <= width - 8 && e.y1 - e.y0 > 14 &&
           e.y1 <= e.height - 4;
}

inline void expect_wrapped_strip(const StripExtent& e, int width) {
    EXPECT_GE(e.height, 2 * 14 + 16) << "one line: the label does not wrap";
    EXPECT_GE(e.x0, 8);
    EXPECT_LE(e.x1, width - 8) << "the label runs into the strip's right padding";
    EXPECT_GT(e.y1 - e.y0, 14) << "the label's text is on one line";
    EXPECT_LE(e.y1, e.height - 4) << "the strip ends within the label";
}

// "678760427" as the ID is shown: "678 760 427".
inline std::string grouped(const std::string& id) {
    return id.substr(0, 3) + " " + id.substr(3, 3) + " " + id.substr(6);
}

class WindowHostFixture : public ::testing::Test {
protected:
    static constexpr int kWidth = kWindowScreenWidth, kHeight = kWindowScreenHeight;
    static constexpr std::uint32_t kBackground = kWindowScreenBackground;
    static constexpr const char* kPassword = kWindowHostPassword;

    void SetUp() override {
        const auto [width, height] = screen_;
        const std::string geometry = std::to_string(width) + "x" + std::to_string(height) + "x24";
        const int base = 3000 + static_cast<int>(getpid() % 9000) * 3;
        for (int i = 0; i < 30 && !xvfb_; ++i) {
            if (auto x = Xvfb::start_with(geometry, {}, base + i)) xvfb_ = std::move(*x);
        }
        ASSERT_TRUE(xvfb_) << "no free display number from " << base;
        painter_ = std::make_unique<XPainter>(xvfb_->display());
        painter_->move_pointer(width - 1, height - 1);
        painter_->fill(0, 0, width, height, kBackground);
        for (const char* d : {"home", "config", "state", "data"})
            std::filesystem::create_directories(tmp_.path() / d);
    }
    // The window host ends on SIGTERM as when its window is closed: with status 0.
    void TearDown() override {
        if (pid_ > 0) stop_cleanly(pid_, SIGTERM, 30s, "telvano (janela)", [this] { return output(); });
        pid_ = -1;
    }

    std::vector<std::string> env(const std::vector<std::string>& more) const {
        std::vector<std::string> extra{"NO_COLOR=1", "DISPLAY=" + xvfb_->display()};
        extra.insert(extra.end(), more.begin(), more.end());
        std::vector<std::string> all = private_home_env(tmp_.path(), extra);
#ifdef TELVANO_KEEP_MODULES
        // The graphics drivers stay loaded, so that what they hold is not reported as leaked
        // (keep_modules.cpp); the preload goes in before the sanitizer's runtime, which allows it.
        all.push_back("LD_PRELOAD=" TELVANO_KEEP_MODULES);
        const auto asan = std::find_if(all.begin(), all.end(),
                                       [](const std::string& v) { return v.starts_with("ASAN_OPTIONS="); });
        if (asan == all.end()) {
            all.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
        } else {
            *asan += ":verify_asan_link_order=0";
        }
#endif
        return all;
    }

    // `telvano id` in the same home: the device ID as digits only.
    std::string device_id() {
        ChildLaunch launch;
        launch.argv = {TELVANO_BINARY_DIR "/app/telvano", "id"};
        launch.env = env({});
        launch.out_file = tmp_.path() / "id.out";
        const auto started = start_child(std::move(launch), "telvano id não iniciou");
        const std::optional<int> code = reap_within(started.pid, 20s);
        if (!code) signal_and_reap(started.pid);
        EXPECT_EQ(code, 0);
        std::smatch m;
        static const std::regex re(R"(^ID deste dispositivo: +(\d{3}) (\d{3}) (\d{3})$)");
        for (const auto& l : read_lines(tmp_.path() / "id.out"))
            if (std::regex_match(l, m, re)) return m[1].str() + m[2].str() + m[3].str();
        ADD_FAILURE() << "no ID";
        return {};
    }

    // `more_args` go after the host command's own.
    void start_window(const std::vector<std::string>& more_env,
                      const std::vector<std::string>& more_args = {}) {
        std::vector<std::string> args{"host", "--password", kPassword};
        args.insert(args.end(), more_args.begin(), more_args.end());
        start_telvano(more_env, args);
    }
    // Plain `telvano`, with no subcommand: the window mode of a desktop launcher.
    void start_plain_window(const std::vector<std::string>& more_env) {
        start_telvano(more_env, {});
    }

    // Standard output and standard error both go to `out_`.
    void start_telvano(const std::vector<std::string>& more_env, const std::vector<std::string>& args) {
        ChildLaunch launch;
        launch.argv = {TELVANO_BINARY_DIR "/app/telvano", "--server", server_.address()};
        launch.argv.insert(launch.argv.end(), args.begin(), args.end());
        launch.env = env(more_env);
        launch.out_file = out_;
        launch.err_too = true;
        pid_ = start_child(std::move(launch), "telvano não iniciou").pid;
    }

    std::string output() const {
        std::string t;
        for (const auto& l : read_lines(out_)) t += l + "\n";
        return t;
    }
    bool await_output(const std::string& part, std::chrono::milliseconds limit = 30s) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (output().find(part) != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // A technician that takes a picture, then holds the session until `go_on` exists.
    TechnicianProcess held_technician(const std::string& id, const std::filesystem::path& go_on) {
        return TechnicianProcess(
            TechnicianProcess::login_args(
                server_.address(), grouped(id), kPassword,
                {"--script", "frames:1,until-file:" + go_on.string() + ",full,frames:1,bye"}),
            tmp_.path() / "tech.out");
    }

    // The screen's size; a derived fixture may change it before SetUp.
    std::pair<int, int> screen_{kWidth, kHeight};
    TempDir tmp_;
    Rendezvous server_;
    std::unique_ptr<Xvfb> xvfb_;
    std::unique_ptr<XPainter> painter_;
    std::filesystem::path out_ = tmp_.path() / "window.out";
    pid_t pid_ = -1;
};

}  // namespace telvano::test
