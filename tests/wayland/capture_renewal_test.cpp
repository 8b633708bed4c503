// The capture back-ends when PipeWire goes away under them and comes back, as the user's session
// manager brings it back: each carries on with a new stream, and a full picture asked for
// meanwhile is the first new one.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "support/log_capture.hpp"
#include "telvano/core/screen/frame.hpp"
#include "telvano/platform/capture.hpp"
#include "wayland/gnome_fixture.hpp"
#include "wayland/screen_capture.hpp"

namespace {

using namespace telvano;
using namespace std::chrono_literals;
using core::screen::Frame;
using test::CaptureKind;
using test::log_target;

class CaptureRenewal : public test::GnomeTest, public ::testing::WithParamInterface<CaptureKind> {};

TEST_P(CaptureRenewal, CarriesOnOncePipeWireIsBack) {
    test::LogCapture log;
    test::WaylandClient client(gnome(), {"--fullscreen"});
    ASSERT_TRUE(client.ready()) << client.output();
    const auto share = platform::capture::remote_desktop_share(test::choice_of(GetParam()));
    test::ScreenCapture capture(GetParam(), share);
    ASSERT_TRUE(capture.started()) << capture.error();
    // The injector's session, which the capture's stream runs on.
    auto before = share->acquire();
    ASSERT_TRUE(before) << before.error();
    ASSERT_TRUE(capture.until([](const Frame& f) { return test::pattern_misses(f, 0) < 64 * 64; }))
        << "the client is not on screen";
    EXPECT_FALSE(capture.refresh(1)) << "pictures come: a full picture is the last one";

    const char* target = log_target(GetParam());
    struct Back {
        test::GnomeSession& s;
        ~Back() {
            if (s.pipewire_pid() <= 0) (void)s.start_pipewire();
        }
    } back_for_the_next_test{gnome()};
    gnome().kill_pipewire();
    ASSERT_TRUE(
        log.wait_for(target,
                     "warning captura de tela interrompida: conexão com o PipeWire perdida; retomando "
                     "quando o PipeWire voltar"))
        << testing::PrintToString(log.lines(target));
    EXPECT_TRUE(capture.refresh(2)) << "no picture comes until the capture is renewed";
    auto back = gnome().start_pipewire();
    ASSERT_TRUE(back) << back.error();

    // The first picture after the pause answers the request, and shows the screen.
    auto f = capture.until([](const Frame& f) { return f.refresh >= 2; }, 20s);
    ASSERT_TRUE(f && f->refresh >= 2) << testing::PrintToString(log.lines(target));
    EXPECT_LT(test::pattern_misses(*f, 0), 64 * 64) << "beyond the cursor";
    EXPECT_FALSE(capture.slot()->is_closed());
    EXPECT_FALSE(capture.refresh(3));
    // The injector's old session ended with the PipeWire it streamed on, and makes way for the
    // capture's new one.
    EXPECT_TRUE((*before)->closed());
    EXPECT_EQ((*before)->ending(), platform::remote_desktop::Ending::Renewable);
    auto after = share->acquire();
    ASSERT_TRUE(after) << after.error();
    EXPECT_NE(after->get(), before->get());
    EXPECT_FALSE((*after)->closed());
    const auto lines = log.lines(target);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "info captura de tela retomada"), 1)
        << testing::PrintToString(lines);
    for (const auto& l : lines) EXPECT_FALSE(l.starts_with("error")) << l;
}

INSTANTIATE_TEST_SUITE_P(Wayland, CaptureRenewal,
                         testing::Values(CaptureKind::Gdi, CaptureKind::Dxgi, CaptureKind::Wgc),
                         test::capture_kind_name);

}  // namespace
