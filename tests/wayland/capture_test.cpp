// The capture back-ends on the test session's compositor: the pictures against the pixels the
// test client draws, the cursor as each back-end shows it, our windows black, and the faults.

#include "telvano/platform/capture.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "platform/capture_backends.hpp"
#include "support/log_capture.hpp"
#include "telvano/core/screen/frame.hpp"
#include "telvano/platform/remote_desktop.hpp"
#include "wayland-client/pattern.hpp"
#include "wayland/display_config.hpp"
#include "wayland/gnome_fixture.hpp"
#include "wayland/pipewire_peer.hpp"
#include "wayland/pipewire_stream.hpp"
#include "wayland/screen_capture.hpp"

// Xlib after the project's headers (its macros clash with them).
#include "platform/x_windows.hpp"

namespace {

using namespace telvano;
using namespace std::chrono_literals;
using core::screen::Frame;
using test::CaptureKind;
using test::log_target;
namespace capture = platform::capture;
namespace rd = platform::remote_desktop;

// The one line a capture of `kind` logs when its stream is taken away, and no other warning.
void expect_one_end_line(test::LogCapture& log, CaptureKind kind) {
    const auto lines = log.lines(log_target(kind));
    const std::string expected = kind == CaptureKind::Dxgi  ? "warning erro na captura DXGI: "
                                 : kind == CaptureKind::Gdi ? "warning captura GDI: "
                                                            : "info captura de tela encerrada pelo sistema";
    int said = 0;
    for (const auto& l : lines) said += l.starts_with(expected);
    EXPECT_EQ(said, 1) << testing::PrintToString(lines);
    for (const auto& l : lines)
        EXPECT_FALSE(l.starts_with("error") || (l.starts_with("warning") && !l.starts_with(expected))) << l;
}

// Started, and a first picture came.
testing::AssertionResult gives_pictures(test::ScreenCapture& capture) {
    if (!capture.started()) return testing::AssertionFailure() << capture.error();
    if (!capture.until([](const Frame&) { return true; })) return testing::AssertionFailure() << "no picture";
    return testing::AssertionSuccess();
}

// Waits up to ten seconds for `done`.
void wait_for(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
}

class WaylandCapture : public test::GnomeTest, public ::testing::WithParamInterface<CaptureKind> {
protected:
    std::shared_ptr<rd::SessionShare> share() {
        return capture::remote_desktop_share(test::choice_of(GetParam()));
    }
};

// The whole monitor, pixel for pixel; a redraw of the client comes in a later picture; the
// compositor draws the cursor for WGC and GDI, not for DXGI.
TEST_P(WaylandCapture, ThePicturesAreTheMonitorAsItChanges) {
    test::WaylandClient client(gnome(), {"--fullscreen"});
    ASSERT_TRUE(client.ready()) << client.output();
    auto share = this->share();
    test::ScreenCapture capture(GetParam(), share);
    ASSERT_TRUE(capture.started()) << capture.error();

    // The pointer over the client, where the cursor then shows (or not).
    auto session = share->acquire();
    ASSERT_TRUE(session) << session.error();
    ASSERT_TRUE((*session)->notify_pointer_motion_absolute(600, 300));
    const core::Rect pointer{560, 260, 80, 80};
    auto f = capture.until([&](const Frame& f) {
        return f.width == gnome().width() && test::pattern_misses(f, 0, pointer) == 0 &&
               (GetParam() == CaptureKind::Dxgi || test::pattern_misses(f, 0) > 0);
    });
    ASSERT_TRUE(f) << "no picture";
    ASSERT_EQ(f->width, gnome().width());
    ASSERT_EQ(f->height, gnome().height());
    EXPECT_EQ(test::pattern_misses(*f, 0, pointer), 0);
    if (GetParam() == CaptureKind::Dxgi) {
        EXPECT_EQ(test::pattern_misses(*f, 0), 0) << "the DXGI stand-in shows no cursor";
    } else {
        EXPECT_GT(test::pattern_misses(*f, 0), 20) << "the cursor is drawn in";
    }

    client.signal(SIGUSR1);
    auto next = capture.until([&](const Frame& f) { return test::pattern_misses(f, 1, pointer) == 0; });
    ASSERT_TRUE(next);
    EXPECT_EQ(test::pattern_misses(*next, 1, pointer), 0);
}

// Our windows under Xwayland, marked as the window code marks them, are black in every picture;
// other X windows show.
TEST_P(WaylandCapture, OurWindowsAreBlack) {
    test::WaylandClient client(gnome(), {"--fullscreen", "--fill", "405060"});
    ASSERT_TRUE(client.ready()) << client.output();
    test::Windows windows(gnome().x_display());
    windows.make(0, 100, 80, 200, 150, 0xffffff, true, "Velmora — 123 456 789");
    windows.make(0, 500, 80, 100, 100, 0xff0000, false, "outra");
    test::ScreenCapture capture(GetParam(), share());
    ASSERT_TRUE(capture.started()) << capture.error();
    // The compositor shades the surroundings of X windows: the background is looked at farther off.
    const struct {
        std::uint32_t x, y, rgb;
    } points[] = {
        {50, 30, 0x405060}, {100, 80, 0},        {299, 229, 0},        {340, 270, 0x405060},
        {60, 40, 0x405060}, {500, 80, 0xff0000}, {599, 179, 0xff0000}, {700, 400, 0x405060},
    };
    auto f = capture.until([&](const Frame& f) {
        for (const auto& p : points)
            if (test::rgb_at(f, p.x, p.y) != p.rgb) return false;
        return true;
    });
    ASSERT_TRUE(f);
    for (const auto& p : points) EXPECT_EQ(test::rgb_at(*f, p.x, p.y), p.rgb) << p.x << "," << p.y;
}

// The capture threads still alive in this process: DXGI's and GDI's end on their own after a
// stop, so an earlier test's may still be on its way out.
std::size_t capture_threads() {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        n += name.starts_with("captura-");
    }
    return n;
}

// What prevents a start, as the start's error: the session goes on without a picture.
TEST_P(WaylandCapture, AStartThatCannotWorkSaysWhy) {
    for (int i = 0; i < 500 && capture_threads() > 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(capture_threads(), 0u) << "an earlier capture's thread did not end";
    auto bare = test::GnomeSession::start({.compositor = test::GnomeSession::Compositor::BusOnly});
    ASSERT_TRUE(bare) << bare.error();
    struct Case {
        const char* what;
        std::optional<std::string> bus;
        std::string connector;
        std::string error;
    };
    const Case cases[] = {
        {"no bus", "unix:path=/nenhum/bus", "", "barramento de sessão D-Bus (unix:path=/nenhum/bus): "},
        {"no interfaces", (*bare)->bus_address(), "",
         "esta área de trabalho não deixa o Velmora compartilhar a tela: ela não oferece "},
        {"a D-Bus error", std::nullopt, "NENHUM-9", "ScreenCast.Session.RecordMonitor: Unknown monitor"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t threads = test::dir_entries("/proc/self/task");
        rd::Options options;
        options.bus_address = c.bus;
        options.connector = c.connector;
        test::ScreenCapture capture(GetParam(),
                                    capture::remote_desktop_share(test::choice_of(GetParam()), options));
        ASSERT_FALSE(capture.started());
        EXPECT_TRUE(capture.error().starts_with("captura de tela: " + c.error)) << capture.error();
        EXPECT_EQ(test::dir_entries("/proc/self/task"), threads);
    }
}

// The stream goes while the capture runs: the slot closes, one line says so, and the next start
// gets a session of its own.
TEST_P(WaylandCapture, AStreamThatGoesClosesTheSlotWithOneLine) {
    test::LogCapture log;
    auto share = this->share();
    auto session = share->acquire();
    ASSERT_TRUE(session) << session.error();
    const std::uint32_t node = (*session)->node_id();
    test::ScreenCapture capture(GetParam(), share);
    ASSERT_TRUE(gives_pictures(capture));

    test::PipeWirePeer peer;
    ASSERT_TRUE(peer.destroy_node(node));
    wait_for([&] { return capture.slot()->is_closed(); });
    EXPECT_TRUE(capture.slot()->is_closed());
    EXPECT_FALSE(capture.slot()->sharing_stopped()) << "nobody at the computer stopped it";
    capture.stop();
    expect_one_end_line(log, GetParam());

    session->reset();
    test::ScreenCapture again(GetParam(), share);
    EXPECT_TRUE(gives_pictures(again)) << "after the stream went";
}

// The person at the computer stops the sharing with the top bar indicator's "×": the slot closes
// saying so, with nothing said of it by the capture (the host says why the session ends), and
// the session's input says it ended; the next technician session shares again.
TEST_P(WaylandCapture, TheIndicatorsStopClosesTheSlotSayingTheSharingWasStopped) {
    test::LogCapture log;
    auto share = this->share();
    test::ScreenCapture capture(GetParam(), share);
    ASSERT_TRUE(gives_pictures(capture));
    auto session = share->acquire();
    ASSERT_TRUE(session) << session.error();

    auto stopped = gnome().stop_sharing();
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_GE(*stopped, 1u) << "the indicator shows the sharing";
    // Input right after it says the session ended, not the compositor's error for the object it
    // dropped.
    const auto input = (*session)->notify_pointer_motion_absolute(1, 1);
    ASSERT_FALSE(input);
    EXPECT_EQ(input.error(), "sessão de desktop remoto encerrada: o compositor encerrou a sessão");
    wait_for([&] { return capture.slot()->is_closed(); });
    EXPECT_TRUE(capture.slot()->is_closed());
    EXPECT_TRUE(capture.slot()->sharing_stopped());
    capture.stop();
    const auto lines = log.lines(log_target(GetParam()));
    for (const auto& l : lines)
        EXPECT_TRUE(l.starts_with("info") && l.find("pelo sistema") == std::string::npos) << l;

    test::ScreenCapture again(GetParam(), capture::remote_desktop_share(test::choice_of(GetParam())));
    EXPECT_TRUE(gives_pictures(again)) << "in the next session";
}

// The monitor turned a quarter (as tall as it was wide, the stream's size changes with it): the
// next pictures have the new size, and turned back, the old one; nothing is logged as wrong.
TEST_P(WaylandCapture, TheNextPictureHasTheMonitorsNewSize) {
    test::LogCapture log;
    test::WaylandClient client(gnome(), {"--fullscreen"});
    ASSERT_TRUE(client.ready()) << client.output();
    auto share = this->share();
    test::ScreenCapture capture(GetParam(), share);
    ASSERT_TRUE(capture.started()) << capture.error();
    const std::uint32_t w = gnome().width(), h = gnome().height();
    const auto sized = [&](std::uint32_t fw, std::uint32_t fh) {
        return [=](const Frame& f) { return f.width == fw && f.height == fh; };
    };
    ASSERT_TRUE(capture.until(sized(w, h)));
    struct TurnBack {
        test::GnomeSession& s;
        ~TurnBack() { (void)test::turn_monitor(s.bus_address(), s.width(), s.height(), 0); }
    } turn_back{gnome()};
    ASSERT_TRUE(test::turn_monitor(gnome().bus_address(), w, h, 1));
    auto turned = capture.until(sized(h, w));
    ASSERT_TRUE(turned && turned->width == h && turned->height == w)
        << testing::PrintToString(log.lines(log_target(GetParam())));
    EXPECT_EQ(turned->data.size(), std::size_t(w) * h * 4);
    auto session = share->acquire();
    ASSERT_TRUE(session) << session.error();
    EXPECT_EQ((*session)->picture_size(), (std::pair{int(h), int(w)}));
    ASSERT_TRUE(test::turn_monitor(gnome().bus_address(), w, h, 0));
    auto back = capture.until(sized(w, h));
    ASSERT_TRUE(back && back->width == w && back->height == h);
    EXPECT_FALSE(capture.slot()->is_closed());
    for (const auto& l : log.lines(log_target(GetParam()))) EXPECT_FALSE(l.starts_with("warning")) << l;
}

// The compositor goes away during the capture: the slot closes with one line, the session says
// so and refuses input; a new compositor serves the next capture.
TEST_P(WaylandCapture, TheCompositorGoingAwayClosesTheSlotWithOneLine) {
    test::LogCapture log;
    auto share = this->share();
    test::ScreenCapture capture(GetParam(), share);
    ASSERT_TRUE(gives_pictures(capture));
    auto session = share->acquire();
    ASSERT_TRUE(session) << session.error();

    gnome().kill_compositor();
    wait_for([&] { return capture.slot()->is_closed() && (*session)->closed(); });
    const bool closed = capture.slot()->is_closed();
    capture.stop();
    auto restarted = test::restart_compositor();

    ASSERT_TRUE(restarted) << restarted.error();
    EXPECT_TRUE(closed);
    EXPECT_FALSE(capture.slot()->sharing_stopped()) << "nobody at the computer stopped it";
    EXPECT_TRUE((*session)->closed());
    EXPECT_FALSE((*session)->notify_pointer_button(0x110, true));
    expect_one_end_line(log, GetParam());

    session->reset();
    test::ScreenCapture again(GetParam(), share);
    EXPECT_TRUE(gives_pictures(again)) << "from the new compositor";
}

INSTANTIATE_TEST_SUITE_P(Wayland, WaylandCapture,
                         testing::Values(CaptureKind::Gdi, CaptureKind::Dxgi, CaptureKind::Wgc),
                         test::capture_kind_name);

// The reader takes any stride at least a row long, skipping the padding, and refuses a stride or
// a format it did not ask for, in one line, without a picture.
TEST(PipeWireReader, TakesPaddedRowsAndRefusesWhatItDidNotAskFor) {
    ASSERT_NE(test::gnome_session(), nullptr) << test::gnome_session_error();
    namespace pw = platform::pipewire;
    struct Case {
        const char* what;
        spa_video_format format;
        std::int32_t stride;
        std::string ended;  // empty: pictures come
    };
    const Case cases[] = {
        {"padded rows", SPA_VIDEO_FORMAT_BGRx, 64 * 4 + 36, ""},
        {"rows too short", SPA_VIDEO_FORMAT_BGRx, 64 * 4 - 4,
         "passo de linha não pedido: 252 bytes para 64 pixels"},
        {"a stride not a whole pixel", SPA_VIDEO_FORMAT_BGRA, 64 * 4 + 2,
         "passo de linha não pedido: 258 bytes para 64 pixels"},
        {"another pixel format", SPA_VIDEO_FORMAT_RGB, 64 * 3, "transmissão PipeWire: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::VideoSource source(c.format, 64, 48, c.stride, 0x123456);
        auto reader = pw::StreamReader::connect(source.node_id(), "telvano-test");
        ASSERT_TRUE(reader) << reader.error();
        std::optional<pw::Picture> picture;
        pw::StreamReader::Event event = pw::StreamReader::Event::Timeout;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!picture && event != pw::StreamReader::Event::Ended &&
               std::chrono::steady_clock::now() < deadline) {
            event = (*reader)->wait(500ms);
            if (event == pw::StreamReader::Event::Picture) picture = (*reader)->newest();
        }
        if (c.ended.empty()) {
            ASSERT_TRUE(picture) << (*reader)->why();
            EXPECT_EQ(picture->width, 64u);
            EXPECT_EQ(picture->height, 48u);
            EXPECT_EQ(picture->stride, std::size_t(c.stride));
            int wrong = 0;
            for (std::uint32_t y = 0; y < 48; ++y)
                for (std::uint32_t x = 0; x < 64; ++x)
                    wrong += test::rgb_at_bgra(picture->pixels, picture->stride, x, y) != 0x123456;
            EXPECT_EQ(wrong, 0);
        } else {
            EXPECT_FALSE(picture);
            ASSERT_EQ(event, pw::StreamReader::Event::Ended);
            EXPECT_TRUE((*reader)->why().starts_with(c.ended)) << (*reader)->why();
            EXPECT_FALSE((*reader)->gone());
        }
    }
}

// A stream whose first picture went out before this reader was linked to it, as happens now and
// then with the compositor's: nothing more comes while the screen stays as it is, unless the
// reader has the producer start over.
TEST(PipeWireReader, GetsTheFirstPictureOfAStreamThatSentItTooEarly) {
    ASSERT_NE(test::gnome_session(), nullptr) << test::gnome_session_error();
    namespace pw = platform::pipewire;
    test::VideoSource source(SPA_VIDEO_FORMAT_BGRx, 64, 48, 64 * 4, 0x654321,
                             test::VideoSource::Sending::LateFirst);
    auto reader = pw::StreamReader::connect(source.node_id(), "telvano-test");
    ASSERT_TRUE(reader) << reader.error();
    std::optional<pw::Picture> picture;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!picture && std::chrono::steady_clock::now() < deadline) {
        const auto event = (*reader)->wait(500ms);
        ASSERT_NE(event, pw::StreamReader::Event::Ended) << (*reader)->why();
        if (event == pw::StreamReader::Event::Picture) picture = (*reader)->newest();
    }
    ASSERT_TRUE(picture);
    EXPECT_EQ(test::rgb_at_bgra(picture->pixels, picture->stride, 10, 10), 0x654321u);
}

// What the producer says changed comes with the picture, over every buffer since the last one
// read; the first picture after the format counts as all new.
TEST(PipeWireReader, SaysWhatChangedAsTheProducerReportsIt) {
    ASSERT_NE(test::gnome_session(), nullptr) << test::gnome_session_error();
    namespace pw = platform::pipewire;
    test::VideoSource source(SPA_VIDEO_FORMAT_BGRx, 64, 48, 64 * 4, 0x102030,
                             test::VideoSource::Sending::Steadily, true);
    auto reader = pw::StreamReader::connect(source.node_id(), "telvano-test");
    ASSERT_TRUE(reader) << reader.error();
    std::vector<pw::Picture> pictures;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (pictures.size() < 3 && std::chrono::steady_clock::now() < deadline) {
        const auto event = (*reader)->wait(500ms);
        ASSERT_NE(event, pw::StreamReader::Event::Ended) << (*reader)->why();
        if (event != pw::StreamReader::Event::Picture) continue;
        if (auto p = (*reader)->newest()) pictures.push_back(*p);
        (*reader)->release();
        std::this_thread::sleep_for(50ms);  // more than one buffer between two reads
    }
    ASSERT_EQ(pictures.size(), 3u);
    EXPECT_FALSE(pictures[0].changed) << "the first picture is all new";
    for (std::size_t i = 1; i < pictures.size(); ++i) {
        ASSERT_TRUE(pictures[i].changed);
        ASSERT_FALSE(pictures[i].changed->empty());
        for (const core::Rect& r : *pictures[i].changed) EXPECT_EQ(r, (core::Rect{8, 8, 8, 8}));
    }
}

// The producer changes its format while the reader holds a picture of the old buffers: they go
// with the format, and every picture of the new set comes, the second one too, which goes into
// the new buffer with the id of the one held.
TEST(PipeWireReader, ReadsEveryPictureOfTheBuffersANewFormatBrings) {
    ASSERT_NE(test::gnome_session(), nullptr) << test::gnome_session_error();
    namespace pw = platform::pipewire;
    test::VideoSource source(SPA_VIDEO_FORMAT_BGRx, 64, 48, 64 * 4, 0, test::VideoSource::Sending::OnDemand);
    auto reader = pw::StreamReader::connect(source.node_id(), "telvano-test");
    ASSERT_TRUE(reader) << reader.error();
    struct Read {
        std::uint32_t buffer, number, width;
    };
    // The next picture within `limit`, held (the one before given back).
    const auto take = [&](std::chrono::milliseconds limit) -> std::optional<Read> {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto event = (*reader)->wait(
                std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
            if (event == pw::StreamReader::Event::Ended) break;
            if (event != pw::StreamReader::Event::Picture) continue;
            // As a capture thread slower than the stream's: the cycle that brought the picture is
            // over before it is read.
            std::this_thread::sleep_for(20ms);
            if (auto p = (*reader)->newest()) {
                const std::uint32_t rgb = test::rgb_at_bgra(p->pixels, p->stride, 0, 0);
                return Read{rgb >> 16, rgb & 0xffff, p->width};
            }
        }
        return std::nullopt;
    };

    // Pictures until the one held is in the source's second buffer (the first ones may go out
    // before the link is there).
    std::optional<Read> held;
    for (int i = 0; i < 20 && !(held && held->buffer == 1); ++i) {
        source.send();
        if (auto r = take(1s)) held = r;
    }
    ASSERT_TRUE(held && held->buffer == 1) << (*reader)->why();

    source.resize(32, 24);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!source.streams_at(32, 24) && std::chrono::steady_clock::now() < deadline)
        (*reader)->wait(50ms, false);
    ASSERT_TRUE(source.streams_at(32, 24)) << (*reader)->why();
    std::optional<Read> first;
    for (int i = 0; i < 20 && !(first && first->width == 32); ++i) {
        source.send();
        first = take(1s);
    }
    ASSERT_TRUE(first && first->width == 32) << (*reader)->why();

    const auto sent = source.send();
    ASSERT_TRUE(sent) << "no free buffer at the source";
    auto next = take(5s);
    while (next && next->number != *sent) next = take(5s);
    ASSERT_TRUE(next) << "picture " << *sent << " never came: " << (*reader)->why();
    EXPECT_EQ(next->width, 32u);
}

}  // namespace
