// The remote-desktop session layer against the real compositor of the test session: the session
// and its stream, sharing it, the input calls reaching a Wayland client, and the errors.

#include "telvano/platform/remote_desktop.hpp"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "wayland/gnome_fixture.hpp"
#include "wayland/screen_capture.hpp"

namespace {

using namespace telvano;
using namespace std::chrono_literals;
namespace rd = platform::remote_desktop;

class RemoteDesktopSession : public test::GnomeTest {
protected:
    rd::Options options() {
        rd::Options o;
        o.bus_address = gnome().bus_address();
        o.timeout = 10s;
        return o;
    }
};

TEST_F(RemoteDesktopSession, OpensAStreamOfThePrimaryMonitor) {
    auto session = rd::Session::open(options());
    ASSERT_TRUE(session) << session.error();
    EXPECT_TRUE((*session)->stream_path().starts_with("/org/gnome/Mutter/ScreenCast/Stream/"))
        << (*session)->stream_path();
    EXPECT_GT((*session)->node_id(), 0u);
    const auto w = static_cast<int>(gnome().width()), h = static_cast<int>(gnome().height());
    EXPECT_EQ((*session)->monitor(), (rd::Rect{0, 0, w, h}));
    EXPECT_EQ((*session)->picture_size(), (std::pair{w, h}));
    (*session)->note_picture_size(640, 360);
    EXPECT_EQ((*session)->picture_size(), (std::pair{640, 360}));
    EXPECT_FALSE((*session)->closed());
}

// Has the compositor announce `stream`'s node as `node`, through the test extension in
// gnome-shell: empty when it did, else why not.
std::string announce_stream(const std::string& stream, std::uint32_t node) {
    sd_bus* bus = nullptr;
    if (int r = sd_bus_open_user(&bus); r < 0) return std::strerror(-r);
    sd_bus_error e = SD_BUS_ERROR_NULL;
    const int r = sd_bus_call_method(bus, "org.gnome.Shell", "/org/telvano/Test/ScreenSharingIndicator",
                                     "org.telvano.Test.ScreenSharingIndicator", "AnnounceStream", &e, nullptr,
                                     "ou", stream.c_str(), node);
    std::string why = r < 0 ? (e.message ? e.message : std::strerror(-r)) : "";
    sd_bus_error_free(&e);
    sd_bus_flush_close_unref(bus);
    return why;
}

// The compositor announces the stream's node again once the session is up: the session's bus
// thread takes it, and a capture's thread, renewing, reads the new one.
TEST_F(RemoteDesktopSession, ANodeAnnouncedLaterReachesTheCapturesThread) {
    auto session = rd::Session::open(options());
    ASSERT_TRUE(session) << session.error();
    const std::uint32_t announced = (*session)->node_id() + 1000;
    std::atomic<bool> done{false};
    std::atomic<std::uint32_t> read{0};
    std::thread capture([&] {
        while (!done.load()) {
            read.store((*session)->node_id());
            std::this_thread::sleep_for(1ms);
        }
    });
    const std::string why = announce_stream((*session)->stream_path(), announced);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (why.empty() && read.load() != announced && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    done.store(true);
    capture.join();
    ASSERT_EQ(why, "");
    EXPECT_EQ(read.load(), announced);
}

// The capture and the injector of one technician session reach the same session, whichever
// comes first; once both have let go, the next technician session gets a new one. A capture
// never reads a stream another capture reads (it would wait for its first picture until the
// screen changed): one of the last technician session that has not let go yet keeps its own.
TEST_F(RemoteDesktopSession, TheShareHandsOutOneSessionPerTechnicianSession) {
    rd::SessionShare share(options());
    auto injector = share.acquire();
    ASSERT_TRUE(injector) << injector.error();
    auto capture = share.acquire_for_capture();
    ASSERT_TRUE(capture) << capture.error();
    EXPECT_EQ(injector->get(), capture->get()) << "injector first";
    const std::string first = (*capture)->stream_path();
    injector->reset();
    capture->reset();

    auto next_capture = share.acquire_for_capture();
    ASSERT_TRUE(next_capture) << next_capture.error();
    EXPECT_NE((*next_capture)->stream_path(), first);
    auto next_injector = share.acquire();
    ASSERT_TRUE(next_injector) << next_injector.error();
    EXPECT_EQ(next_injector->get(), next_capture->get()) << "capture first";

    // The next technician session's capture while this one's still holds its session.
    auto lingering = std::move(*next_capture);
    next_injector->reset();
    auto third = share.acquire_for_capture();
    ASSERT_TRUE(third) << third.error();
    EXPECT_NE(third->get(), lingering.get());
    auto third_injector = share.acquire();
    ASSERT_TRUE(third_injector) << third_injector.error();
    EXPECT_EQ(third_injector->get(), third->get());
}

// Each Notify call reaches the focused client as the event the injector means.
TEST_F(RemoteDesktopSession, InputCallsReachTheFocusedClient) {
    test::WaylandClient client(gnome(), {"--fullscreen"});
    ASSERT_TRUE(client.ready()) << client.output();
    // Coordinates are exact once the client is where it stays (windows open with an animation):
    // when the screen shows its picture pixel for pixel. The capture's session serves the input.
    auto share = platform::capture::remote_desktop_share(platform::capture::CaptureChoice::Dxgi, options());
    test::ScreenCapture screen(test::CaptureKind::Dxgi, share);
    ASSERT_TRUE(screen.started()) << screen.error();
    auto settled = screen.until([](const core::screen::Frame& f) { return test::pattern_misses(f, 0) == 0; });
    ASSERT_TRUE(settled && test::pattern_misses(*settled, 0) == 0) << "the client is not on screen";
    auto session = share->acquire();
    ASSERT_TRUE(session) << session.error();
    rd::Session& s = **session;

    ASSERT_TRUE(s.notify_pointer_motion_absolute(100, 200));
    EXPECT_TRUE(client.wait_for("100.00 200.00")) << client.output();
    ASSERT_TRUE(s.notify_pointer_motion_absolute(321.5, 17));
    EXPECT_TRUE(client.wait_for("movimento 321.50 17.00")) << client.output();

    constexpr int kLeft = 0x110, kRight = 0x111;
    for (const int button : {kLeft, kRight}) {
        ASSERT_TRUE(s.notify_pointer_button(button, true));
        ASSERT_TRUE(s.notify_pointer_button(button, false));
        EXPECT_TRUE(client.wait_for("botao " + std::to_string(button) + " 0")) << client.output();
        EXPECT_TRUE(client.output().find("botao " + std::to_string(button) + " 1") != std::string::npos);
    }
    // The compositor sends one event per step.
    ASSERT_TRUE(s.notify_pointer_axis_discrete(rd::Axis::Vertical, 2));
    EXPECT_TRUE(client.wait_for("eixo-discreto 0 1", 2)) << client.output();
    ASSERT_TRUE(s.notify_pointer_axis_discrete(rd::Axis::Horizontal, -1));
    EXPECT_TRUE(client.wait_for("eixo-discreto 1 -1")) << client.output();

    // A headless seat has no keyboard until the session's virtual one comes with its first key;
    // the client binds it only then, so the first key is a Shift that nobody needs.
    constexpr std::uint32_t kShift = 0xffe1, kKeyA = 30, kKeysymB = 0x62;
    ASSERT_TRUE(s.notify_keyboard_keysym(kShift, true));
    ASSERT_TRUE(s.notify_keyboard_keysym(kShift, false));
    ASSERT_TRUE(client.wait_for("teclado-entrou")) << client.output();
    ASSERT_TRUE(s.notify_keyboard_keycode(kKeyA, true));
    ASSERT_TRUE(s.notify_keyboard_keycode(kKeyA, false));
    EXPECT_TRUE(client.wait_for("tecla 30 0 a \"a\"")) << client.output();
    ASSERT_TRUE(s.notify_keyboard_keysym(kKeysymB, true));
    ASSERT_TRUE(s.notify_keyboard_keysym(kKeysymB, false));
    EXPECT_TRUE(client.wait_for("tecla 48 1 b \"b\"")) << client.output();
}

// What the session cannot do, in one line that names it; nothing is left behind.
TEST_F(RemoteDesktopSession, FailuresNameWhatIsMissingOrWhatFailed) {
    auto bare = test::GnomeSession::start({.compositor = test::GnomeSession::Compositor::BusOnly});
    ASSERT_TRUE(bare) << bare.error();
    struct Case {
        const char* what;
        std::optional<std::string> bus;
        std::string connector;
        std::string error;
    };
    const Case cases[] = {
        {"no bus", "unix:path=" + gnome().runtime_dir() + "/nenhum", "",
         "barramento de sessão D-Bus (unix:path=" + gnome().runtime_dir() + "/nenhum): "},
        {"a compositor without the interfaces", (*bare)->bus_address(), "",
         "esta área de trabalho não deixa o Velmora compartilhar a tela: ela não oferece o compartilhamento "
         "de tela do GNOME (org.gnome.Mutter.ScreenCast e org.gnome.Mutter.RemoteDesktop no barramento da "
         "sessão)"},
        {"an error of the compositor", gnome().bus_address(), "NENHUM-9",
         "ScreenCast.Session.RecordMonitor: Unknown monitor"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rd::Options o = options();
        o.bus_address = c.bus;
        o.connector = c.connector;
        auto session = rd::Session::open(o);
        ASSERT_FALSE(session);
        EXPECT_TRUE(session.error().starts_with(c.error)) << session.error();
        EXPECT_EQ(session.error().find('\n'), std::string::npos) << session.error();
        // What the host says at its start: the same, in the person's words; nothing where the
        // compositor answers.
        const auto unavailable = rd::sharing_unavailable(o);
        if (c.connector.empty()) {
            ASSERT_TRUE(unavailable);
            EXPECT_EQ(*unavailable, c.error.starts_with("esta área")
                                        ? c.error
                                        : "esta área de trabalho não deixa o Velmora compartilhar a tela: " +
                                              session.error());
        } else {
            EXPECT_EQ(unavailable, std::nullopt);
        }
    }
}

}  // namespace
