// The real host on the test session's compositor: `telvano host` capturing the Wayland screen,
// watched by the real telvano-technician through telvano-rendezvous, relayed and direct. The
// technician's picture is held against the compositor's own picture of the monitor, taken by the
// test through the same interfaces.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "support/host_process.hpp"
#include "support/rendezvous.hpp"
#include "support/technician.hpp"
#include "telvano/platform/capture.hpp"
#include "wayland/gnome_fixture.hpp"
#include "wayland/screen_capture.hpp"

// Xlib after the project's headers (its macros clash with them).
#include <X11/Xlib.h>

#include "e2e/window_host_fixture.hpp"

namespace {

using namespace telvano;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using core::screen::Frame;

class WaylandScreenE2e : public test::CompositorScreenTest {
protected:
    // The host's environment: that of a program of the GNOME session.
    std::vector<std::string> session_env() const {
        std::vector<std::string> env = test::gnome_session()->env();
        env.push_back("TELVANO_TEST_TIME_SCALE=0.25");
        return env;
    }

    // Puts the pointer at (x, y), through the test's own session.
    void point_at(double x, double y) {
        ASSERT_TRUE(screen_->session()->notify_pointer_motion_absolute(x, y));
    }

    // The technician's picture after a session: `transport` relay or direct.
    std::optional<std::vector<std::uint8_t>> technician_picture(
        const std::string& server, const std::pair<std::string, std::string>& login,
        const std::string& transport, std::uint32_t& w, std::uint32_t& h, std::string& text) {
        const fs::path png = tmp_.path() / ("tela-" + transport + ".png");
        test::TechnicianProcess tech(
            test::TechnicianProcess::login_args(
                server, login,
                {"--transport", transport, "--script", "frames:1,full,frames:1,bye", "--png", png.string()}),
            tmp_.path() / ("tech-" + transport + ".out"));
        const auto out = tech.wait();
        text = out.text();
        EXPECT_EQ(out.status, 0) << out.text();
        EXPECT_TRUE(out.has(transport == "direct" ? "transporte: direto" : "transporte: relay"))
            << out.text();
        return test::read_png_bgr(png, w, h);
    }

    // `telvano host --password` in its window, in a private home under `dir`: its output, and its
    // ID as the technician types it.
    class WindowHost {
    public:
        WindowHost(const fs::path& dir, const std::string& server, std::vector<std::string> session_env)
            : out_(dir / "window.out") {
            for (const char* d : {"home", "config", "state", "data"}) fs::create_directories(dir / d);
            session_env.push_back("NO_COLOR=1");
            const std::vector<std::string> env = test::private_home_env(dir, session_env);
            const fs::path id_out = dir / "id.out";
            const auto id = test::start_child(
                {{TELVANO_BINARY_DIR "/app/telvano", "id"}, env, id_out, true, {}}, "telvano id");
            EXPECT_EQ(test::reap_within(id.pid, 20s), 0);
            static const std::regex id_line(R"(^ID deste dispositivo: +(\d{3} \d{3} \d{3})$)");
            for (const auto& l : test::read_lines(id_out))
                if (std::smatch m; std::regex_match(l, m, id_line)) id_ = m[1].str();
            pid_ = test::start_child({{TELVANO_BINARY_DIR "/app/telvano", "--server", server, "host",
                                       "--password", test::kWindowHostPassword, "--lossless"},
                                      env,
                                      out_,
                                      true,
                                      {}},
                                     "telvano")
                       .pid;
        }
        ~WindowHost() { test::signal_and_reap(pid_, SIGTERM); }
        WindowHost(const WindowHost&) = delete;
        WindowHost& operator=(const WindowHost&) = delete;

        std::pair<std::string, std::string> login() const { return {id_, test::kWindowHostPassword}; }
        std::string output() const {
            std::string t;
            for (const auto& l : test::read_lines(out_)) t += l + "\n";
            return t;
        }
        bool await(const std::string& part, std::chrono::milliseconds limit = 30s) const {
            const auto deadline = std::chrono::steady_clock::now() + limit;
            while (output().find(part) == std::string::npos && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(20ms);
            return output().find(part) != std::string::npos;
        }

    private:
        fs::path out_;
        std::string id_;
        pid_t pid_ = -1;
    };

    test::TempDir tmp_;
    test::Rendezvous server_;
};

// Pixel for pixel what the compositor shows, with the cursor drawn in where the pointer is.
TEST_F(WaylandScreenE2e, TheTechnicianSeesTheScreenOnBothTransports) {
    test::WaylandClient client(gnome(), {"--fullscreen"});
    ASSERT_TRUE(client.ready()) << client.output();
    auto shown = screen_->until([](const Frame& f) { return test::pattern_misses(f, 0) == 0; });
    ASSERT_TRUE(shown && test::pattern_misses(*shown, 0) == 0) << "the client is not on screen";
    constexpr std::uint32_t kPointerX = 1000, kPointerY = 500;
    point_at(kPointerX, kPointerY);
    ASSERT_TRUE(client.wait_for("ponteiro-entrou")) << client.output();

    test::HostProcess host(tmp_.path(), server_.address(), {"--lossless"}, session_env());
    for (const std::string transport : {"relay", "direct"}) {
        SCOPED_TRACE(transport);
        std::uint32_t w = 0, h = 0;
        std::string text;
        const auto picture = technician_picture(
            server_.address(), host.credentials(transport == "relay" ? 1 : 2), transport, w, h, text);
        ASSERT_TRUE(picture) << text << host.text();
        ASSERT_EQ(w, shown->width);
        ASSERT_EQ(h, shown->height);
        const core::Rect cursor{kPointerX, kPointerY, test::kCursorSize, test::kCursorSize};
        std::size_t same = 0, wrong = 0;
        for (std::uint32_t y = 0; y < h; ++y)
            for (std::uint32_t x = 0; x < w; ++x) {
                const std::uint32_t got = test::png_rgb(*picture, w, x, y);
                const bool in_cursor =
                    x >= cursor.x && x < cursor.x + cursor.w && y >= cursor.y && y < cursor.y + cursor.h;
                if (in_cursor) {
                    wrong += got != test::kCursorRgb;
                    continue;
                }
                if (got == test::rgb_at(*shown, x, y)) {
                    ++same;
                } else if (++wrong <= 5) {
                    ADD_FAILURE() << "pixel " << x << "," << y << ": 0x" << std::hex << got
                                  << " instead of 0x" << test::rgb_at(*shown, x, y);
                }
            }
        EXPECT_EQ(wrong, 0u) << "of " << same << " pixels";
    }
    EXPECT_FALSE(host.has_line_containing("transmissão de tela terminou com erro")) << host.text();
}

// The host window (GLFW under Xwayland) shows on the screen and is black in the technician's
// picture; the rest of the picture is the screen.
TEST_F(WaylandScreenE2e, TheHostWindowIsBlackForTheTechnician) {
    test::WaylandClient client(gnome(), {"--maximized", "--fill", "405060"});
    ASSERT_TRUE(client.ready()) << client.output();
    WindowHost host(tmp_.path(), server_.address(), session_env());
    ASSERT_TRUE(host.await("janelas escondidas da captura de tela")) << host.output();
    ASSERT_TRUE(host.await("registrado no servidor")) << host.output();

    // Where the window is: X says, in the compositor's coordinates. The window manager keeps it
    // in a frame of its own, once it is shown.
    Display* dpy = XOpenDisplay(gnome().x_display().c_str());
    ASSERT_NE(dpy, nullptr);
    std::optional<Window> window;
    const auto is_host = [](const std::string& t) { return t.rfind("Velmora — ", 0) == 0; };
    for (const auto deadline = std::chrono::steady_clock::now() + 20s;
         !window && std::chrono::steady_clock::now() < deadline;) {
        Window root = 0, parent = 0, *frames = nullptr;
        unsigned n = 0;
        XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &frames, &n);
        for (unsigned i = 0; i < n && !window; ++i) {
            XWindowAttributes a{};
            XSync(dpy, False);
            const auto previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
            const bool viewable = XGetWindowAttributes(dpy, frames[i], &a) && a.map_state == IsViewable;
            XSync(dpy, False);
            XSetErrorHandler(previous);
            if (!viewable) continue;
            window = test::top_level_window(dpy, is_host, false, frames[i]);
        }
        if (frames) XFree(frames);
        if (!window) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(window) << host.output();
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(dpy, *window, DefaultRootWindow(dpy), 0, 0, &x, &y, &child);
    XWindowAttributes attrs{};
    XGetWindowAttributes(dpy, *window, &attrs);
    XCloseDisplay(dpy);
    const core::Rect rect{std::uint32_t(x), std::uint32_t(y), std::uint32_t(attrs.width),
                          std::uint32_t(attrs.height)};
    ASSERT_GT(rect.w, 100u);
    const auto inside = [&](std::uint32_t px, std::uint32_t py) {
        return px >= rect.x && px < rect.x + rect.w && py >= rect.y && py < rect.y + rect.h;
    };
    // The screen shows the window: its panel is light, not black.
    auto shown = screen_->until([&](const Frame& f) {
        return test::rgb_at(f, rect.x + rect.w / 2, rect.y + rect.h / 2) != 0 &&
               test::rgb_at(f, 5, 5) == 0x405060;
    });
    ASSERT_TRUE(shown);
    std::size_t lit = 0;
    for (std::uint32_t py = rect.y; py < rect.y + rect.h; py += 4)
        for (std::uint32_t px = rect.x; px < rect.x + rect.w; px += 4)
            lit += test::rgb_at(*shown, px, py) != 0;
    EXPECT_GT(lit, (rect.w / 4) * (rect.h / 4) / 2) << "the screen does not show the window";

    point_at(2, 2);  // the cursor out of the way, over the background
    std::uint32_t w = 0, h = 0;
    std::string text;
    const auto picture = technician_picture(server_.address(), host.login(), "relay", w, h, text);
    ASSERT_TRUE(picture) << text << host.output();
    ASSERT_EQ(w, shown->width);
    ASSERT_EQ(h, shown->height);
    // The session opens the chat window too (black as well); the background shows around both.
    std::size_t not_black = 0, background = 0;
    for (std::uint32_t py = 0; py < h; ++py)
        for (std::uint32_t px = 0; px < w; ++px) {
            const std::uint32_t got = test::png_rgb(*picture, w, px, py);
            if (inside(px, py)) {
                not_black += got != 0;
            } else {
                background += got == 0x405060;
            }
        }
    EXPECT_EQ(not_black, 0u) << "the window shows for the technician";
    EXPECT_GT(background, std::size_t(w) * h / 4) << "the screen around the windows";
}

// Another compositor (weston here; KDE, sway) offers none of GNOME's interfaces: the host, in
// the console and in its window alike, says so at its start, in one line each that names what is
// missing; in a session the screen stream ends at once with that line, the session goes on
// without a picture and without input, and the host then waits for the next session.
TEST_F(WaylandScreenE2e, OnAnotherCompositorTheHostSaysAtStartThatItCannotShareTheScreen) {
    auto other = test::GnomeSession::start({.compositor = test::GnomeSession::Compositor::BusOnly});
    ASSERT_TRUE(other) << other.error();
    auto weston = (*other)->start_weston();
    ASSERT_TRUE(weston) << weston.error();
    std::vector<std::string> env = session_env();
    for (std::string& e : env) {
        if (e.starts_with("DBUS_SESSION_BUS_ADDRESS="))
            e = "DBUS_SESSION_BUS_ADDRESS=" + (*other)->bus_address();
        if (e.starts_with("WAYLAND_DISPLAY="))
            e = "WAYLAND_DISPLAY=" + (*other)->runtime_dir() + "/" + (*other)->wayland_display();
    }
    const std::string cannot =
        "esta área de trabalho não deixa o Velmora compartilhar a tela: ela não oferece o "
        "compartilhamento de tela do GNOME (org.gnome.Mutter.ScreenCast e "
        "org.gnome.Mutter.RemoteDesktop no barramento da sessão)";
    const auto count = [](const std::string& text, const std::string& part) {
        std::size_t n = 0;
        for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    };
    for (const bool in_window : {false, true}) {
        SCOPED_TRACE(in_window ? "window" : "console");
        const fs::path dir = tmp_.path() / (in_window ? "window" : "console");
        std::optional<test::HostProcess> console;
        std::optional<WindowHost> window;
        std::pair<std::string, std::string> login;
        if (in_window) {
            window.emplace(dir, server_.address(), env);
            ASSERT_TRUE(window->await("registrado no servidor")) << window->output();
            login = window->login();
        } else {
            console.emplace(dir, server_.address(), std::vector<std::string>{}, env);
            login = console->credentials();
        }
        const auto text = [&] { return in_window ? window->output() : console->text(); };
        EXPECT_EQ(count(text(), "WARN telvano: " + cannot), 1u) << "said at the start: " << text();

        const fs::path go = dir / "fim";
        test::TechnicianProcess tech(
            test::TechnicianProcess::login_args(server_.address(), login,
                                                {"--script", "ping,until-file:" + go.string() + ",bye"}),
            dir / "tech.out");
        // While the session runs.
        const std::string stream_line = "transmissão de tela terminou com erro: captura de tela: " + cannot;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (text().find(stream_line) == std::string::npos && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        EXPECT_EQ(count(text(), stream_line), 1u) << text();
        EXPECT_EQ(count(text(), "sessão encerrada"), 0u) << "the line came before the session's end";
        std::ofstream(go).put('\n');
        const auto out = tech.wait();
        ASSERT_EQ(out.status, 0) << out.text() << text();
        // Nor is there input without the remote-desktop interface.
        EXPECT_TRUE(out.has("recebido: SessionInfo { control_allowed: false }")) << out.text();
        EXPECT_EQ(count(text(), "sem controle remoto nesta sessão: injeção de entrada: " + cannot), 1u)
            << text();
        if (console) {
            EXPECT_NO_THROW(console->credentials(2)) << "the host does not wait again";
        }
    }
}

}  // namespace
