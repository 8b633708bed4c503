// Our windows out of the capture on a private Xvfb: the property the window code sets, and the
// black the three capture back-ends paint over marked windows.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/capture_backends.hpp"
#include "support/log_capture.hpp"
#include "support/xvfb.hpp"
#include "telvano/core/screen/frame.hpp"
#include "telvano/platform/capture.hpp"
#include "telvano/platform/window.hpp"

// Xlib after the project's headers (its macros clash with them).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "platform/x_painter.hpp"
#include "platform/x_windows.hpp"

using namespace telvano;
using namespace std::chrono_literals;
using core::screen::Frame;
using core::screen::SlotRef;
namespace window = platform::window;

namespace {

using Kind = test::CaptureKind;
using test::next_within;
using test::rgb_at;
using test::Windows;

class MarkedWindows : public ::testing::TestWithParam<Kind> {};

constexpr std::uint32_t kBackground = 0x405060, kPlain = 0xff0000, kFrame = 0x00ff00, kOurs = 0xffffff;

}  // namespace

TEST_P(MarkedWindows, ArePaintedBlackBeforeThePictureReachesTheSlot) {
    auto server = test::Xvfb::start("640x480x24");
    ASSERT_TRUE(server) << server.error();
    test::XPainter painter((*server)->display());
    painter.move_pointer(639, 479);
    painter.fill(0, 0, 640, 480, kBackground);
    Windows windows((*server)->display());
    windows.make(0, 10, 10, 100, 80, kPlain, false);
    windows.make(0, 200, 50, 120, 90, kOurs, true, "Velmora — 437927936");
    // Inside a window manager's frame, as a managed window sits.
    const Window frame = windows.make(0, 300, 250, 200, 150, kFrame, false);
    windows.make(frame, 20, 30, 100, 60, kOurs, true, "Velmora — conversa com o suporte");
    // Not shown: nothing to paint.
    windows.make(0, 50, 300, 40, 40, kOurs, true, "escondida", false);

    platform::capture::CaptureSettings s;
    s.display = (*server)->display();
    s.wait = 50ms;
    auto box = test::capture_backend(GetParam(), s);
    auto slot = core::screen::new_slot();
    auto handle = std::move(*box).start(slot);
    ASSERT_TRUE(handle);
    auto f = next_within(slot, 10s);
    ASSERT_TRUE(f);
    const struct {
        std::uint32_t x, y, rgb;
    } points[] = {
        {5, 5, kBackground}, {10, 10, kPlain},        {109, 89, kPlain},      {200, 50, 0},
        {319, 139, 0},       {320, 140, kBackground}, {199, 50, kBackground}, {300, 250, kFrame},
        {320, 280, 0},       {419, 339, 0},           {420, 339, kFrame},     {50, 300, kBackground},
    };
    for (const auto& p : points) EXPECT_EQ(rgb_at(*f, p.x, p.y), p.rgb) << p.x << "," << p.y;
    handle->stop();
}

INSTANTIATE_TEST_SUITE_P(X11, MarkedWindows, testing::Values(Kind::Gdi, Kind::Dxgi, Kind::Wgc),
                         test::capture_kind_name);

TEST(CaptureExclusion, ReportsTheCallingThreadsTitledWindows) {
    auto server = test::Xvfb::start("320x240x24");
    ASSERT_TRUE(server) << server.error();
    test::LogCapture logs;
    Windows windows((*server)->display());
    const Window titled = windows.make(0, 0, 0, 50, 50, kOurs, true, "Velmora — 437927936");
    windows.make(0, 60, 0, 50, 50, kOurs, true);  // no title: never listed
    const std::vector<window::HiddenWindow> want{{"Velmora — 437927936", window::HideMode::Invisible}};
    EXPECT_EQ(window::hide_from_capture(), want);
    // Marked before it was shown: nothing to change, nothing to log.
    EXPECT_TRUE(logs.lines("telvano_platform::window").empty());

    // A mark that went missing is put back, once.
    windows.unmark(titled);
    EXPECT_EQ(window::hide_from_capture(), want);
    EXPECT_EQ(windows.affinity(titled), window::kExcludeFromCapture);
    EXPECT_EQ(
        logs.lines("telvano_platform::window"),
        std::vector<std::string>{"debug janela escondida da captura de tela title=\"Velmora — 437927936\""});
    EXPECT_EQ(window::hide_from_capture(), want);
    EXPECT_EQ(logs.lines("telvano_platform::window").size(), 1u);

    // Another thread's pass does not see this thread's windows.
    std::vector<window::HiddenWindow> other;
    std::thread([&] { other = window::hide_from_capture(); }).join();
    EXPECT_TRUE(other.empty());
    window::forget_window(titled);
}
