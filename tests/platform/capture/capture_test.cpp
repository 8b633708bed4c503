/*
 * Runs the three capture back-ends against real Xvfb servers and compares what they publish with
 * what was drawn. A test starts a server, paints through its own X connection, starts a back-end
 * on a slot and takes pictures from that slot. The slot also shows how a capture ended: its
 * reference count tells whether the capture thread has let go, and its closed flag whether the
 * stream is over. Log lines, collected per target, tell the paths of failure and recovery apart,
 * so many tests compare them word for word.
 */
#include "telvano/platform/capture.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/capture_backends.hpp"
#include "platform/frame_compare.hpp"
#include "support/log_lines.hpp"
#include "support/xvfb.hpp"
#include "telvano/core/log.hpp"
#include "telvano/core/screen/frame.hpp"

// Xlib after the project's headers (its macros clash with them).
#include "capture/capture_x11.hpp"
#include "platform/x_painter.hpp"

using namespace telvano;
using namespace std::chrono_literals;
using core::screen::Frame;
using core::screen::SlotRef;
using platform::capture::CaptureChoice;
using platform::capture::CaptureSettings;
using Strings = std::vector<std::string>;

namespace {

using Kind = test::CaptureKind;
using test::next_within;
using test::rgb_at;

// Log targets, one for each back-end and one for the factory, by which the tests select lines.
constexpr const char* kGdi = "telvano_platform::gdi";
constexpr const char* kDxgi = "telvano_platform::dxgi";
constexpr const char* kWgc = "telvano_platform::wgc";
constexpr const char* kPlatform = "telvano_platform";

// The first picture that satisfies `wanted`, skipping the others.
std::optional<Frame> next_where(const SlotRef& slot, const std::function<bool(const Frame&)>& wanted,
                                std::chrono::milliseconds timeout = 10s) {
    // One deadline covers all the skipped pictures; a steady flow of unwanted ones cannot prolong
    // the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return std::nullopt;
        auto f = next_within(slot, left);
        // An empty result ends the search as well, since next_within was given all the time that
        // was left.
        if (!f || wanted(*f)) return f;
    }
}

// Waits until the capture thread has let go of the slot.
bool released(const SlotRef& slot, std::chrono::milliseconds timeout = 5s) {
    // Relies on the test holding exactly one reference to the slot. A second copy in the test
    // would keep the count above 1 and make this time out.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (slot.use_count() > 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
    return slot.use_count() == 1;
}

// The box of pixels that are not `background`: {x0, y0, x1, y1}, or empty when every pixel is.
std::optional<std::array<std::uint32_t, 4>> foreign_box(const Frame& f, std::uint32_t background) {
    std::optional<std::array<std::uint32_t, 4>> box;
    for (std::uint32_t y = 0; y < f.height; ++y)
        for (std::uint32_t x = 0; x < f.width; ++x) {
            if (rgb_at(f, x, y) == background) continue;
            // The bounds are inclusive and grow from the first foreign pixel: (5, 7) gives {5, 7,
            // 5, 7}, and a later (3, 9) widens it to {3, 7, 5, 9}.
            if (!box) box = std::array<std::uint32_t, 4>{x, y, x, y};
            auto& b = *box;
            b = {std::min(b[0], x), std::min(b[1], y), std::max(b[2], x), std::max(b[3], y)};
        }
    return box;
}

// Owns the server, the painter and the log collector. googletest builds a new fixture for each
// test, so none of them carries over to the next.
class Capture : public ::testing::Test {
protected:
    void SetUp() override { core::log::configure({log_}, core::log::Filter{}); }

    void start_xvfb(const std::string& geometry = "640x480x24", const std::vector<std::string>& extra = {}) {
        auto server = test::Xvfb::start_with(geometry, extra);
        ASSERT_TRUE(server) << server.error();
        xvfb_ = std::move(*server);
        painter_ = std::make_unique<test::XPainter>(xvfb_->display());
    }

    // A server on a display number of its own, far above the free ones that other servers pick:
    // for tests that end the server and must not find another one under the same name.
    void start_private_xvfb() {
        // Spreads concurrent test processes over different numbers: pid 12345 gives 3000 + 3345 *
        // 3 = 13035 and tries up to 13064. Neighbouring pids start only 3 apart, so the ranges
        // overlap and a taken number leads to the next one.
        const int base = 3000 + static_cast<int>(getpid() % 9000) * 3;
        for (int i = 0; i < 30 && !xvfb_; ++i) {
            if (auto server = test::Xvfb::start_with("640x480x24", {}, base + i)) xvfb_ = std::move(*server);
        }
        ASSERT_TRUE(xvfb_) << "no free display number from " << base;
        painter_ = std::make_unique<test::XPainter>(xvfb_->display());
    }

    // Short waits, so that the tests do not wait for the program's pacing.
    CaptureSettings settings() const {
        // Reads the display name from the running server, so one of the start functions must have
        // succeeded before.
        CaptureSettings s;
        s.display = xvfb_->display();
        s.wait = 50ms;
        s.reopen_delay = 50ms;
        return s;
    }

    core::screen::CaptureHandle start(Kind kind, const SlotRef& slot, CaptureSettings s) {
        // The back-end is used up by the start; from here on the handle and the slot are the links
        // to the capture.
        auto handle = std::move(*test::capture_backend(kind, std::move(s))).start(slot);
        EXPECT_TRUE(handle) << handle.error().message();
        // A failed start is recorded and yields an empty handle, so callers need no check of their
        // own.
        return handle ? std::move(*handle) : core::screen::CaptureHandle();
    }
    core::screen::CaptureHandle start(Kind kind, const SlotRef& slot) {
        return start(kind, slot, settings());
    }

    // Ends the X server; the painter's connection goes first, Xlib would end the process otherwise.
    void kill_xvfb() {
        painter_.reset();
        xvfb_->stop();
    }

    // A test that replaces this must call configure again, or the log keeps writing to the
    // previous collector.
    std::shared_ptr<test::LogLines> log_ = std::make_shared<test::LogLines>();
    std::unique_ptr<test::Xvfb> xvfb_;
    // Declared after xvfb_ so that it is destroyed first: the connection has to be closed while
    // the server is still there.
    std::unique_ptr<test::XPainter> painter_;
};

// Behaviour expected of all three back-ends, whichever way they find changes.
class EveryBackend : public Capture, public ::testing::WithParamInterface<Kind> {};
// Behaviour that rests on X reporting damage, which is why Gdi is not among the values.
class DamageBackends : public Capture, public ::testing::WithParamInterface<Kind> {};

constexpr std::uint32_t kBackground = 0x102030;

TEST_P(EveryBackend, PicturesShowWhatWasDrawn) {
    start_xvfb();
    painter_->move_pointer(639, 479);  // the cursor out of the way
    painter_->fill(0, 0, 640, 480, kBackground);
    painter_->fill(10, 20, 100, 50, 0xff0000);
    painter_->fill(300, 200, 64, 64, 0x00ff80);

    auto slot = core::screen::new_slot();
    auto handle = start(GetParam(), slot);
    // Waits for the rectangle drawn last. X carries out the requests of one connection in order,
    // so the other fills are done by then.
    auto frame = next_where(slot, [](const Frame& f) { return rgb_at(f, 300, 200) == 0x00ff80; });
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, 640u);
    EXPECT_EQ(frame->height, 480u);
    EXPECT_EQ(frame->data.size(), 640u * 480u * 4u);
    // Points on both sides of the edges: 100 x 50 at (10, 20) ends at (109, 69), so (110, 69) and
    // (10, 70) must already be background.
    struct Point {
        std::uint32_t x, y, rgb;
    } points[] = {
        {0, 0, kBackground},     {10, 20, 0xff0000},     {109, 69, 0xff0000},  {9, 20, kBackground},
        {110, 69, kBackground},  {10, 70, kBackground},  {300, 200, 0x00ff80}, {363, 263, 0x00ff80},
        {364, 263, kBackground}, {600, 10, kBackground},
    };
    for (const auto& p : points) EXPECT_EQ(rgb_at(*frame, p.x, p.y), p.rgb) << p.x << "," << p.y;

    // A later change reaches a later picture.
    painter_->fill(500, 400, 10, 10, 0xffffff);
    // Skips pictures taken before the fill; the earlier rectangle must survive in the new one.
    auto changed = next_where(slot, [](const Frame& f) { return rgb_at(f, 505, 405) == 0xffffff; });
    ASSERT_TRUE(changed);
    EXPECT_EQ(rgb_at(*changed, 10, 20), 0xff0000u);
    handle.stop();
    EXPECT_TRUE(released(slot));
}

TEST_P(EveryBackend, CursorIsDrawnByGdiAndWgcOnly) {
    start_xvfb();
    painter_->fill(0, 0, 640, 480, kBackground);
    painter_->move_pointer(200, 150);
    // The size and hotspot depend on the server's cursor, so they are asked for and not assumed.
    const test::PointerImage cursor = painter_->cursor();

    auto slot = core::screen::new_slot();
    auto handle = start(GetParam(), slot);
    auto frame = next_within(slot);
    ASSERT_TRUE(frame);
    const auto box = foreign_box(*frame, kBackground);
    if (GetParam() == Kind::Dxgi) {
        EXPECT_FALSE(box) << "the duplication pictures have no cursor";
    } else {
        ASSERT_TRUE(box);
        // Inside the cursor's own size, placed with its hotspot on the pointer.
        const int left = 200 - cursor.xhot, top = 150 - cursor.yhot;
        EXPECT_GE(int((*box)[0]), left);
        EXPECT_GE(int((*box)[1]), top);
        // The box includes its last pixel, hence less-than: with a hotspot of 4 and a width of 16,
        // left is 196 and the last column may be 211 at most.
        EXPECT_LT(int((*box)[2]), left + cursor.width);
        EXPECT_LT(int((*box)[3]), top + cursor.height);
    }
    handle.stop();
}

TEST_P(EveryBackend, FollowsAScreenSizeChange) {
    start_xvfb();
    auto slot = core::screen::new_slot();
    auto handle = start(GetParam(), slot);
    auto first = next_within(slot);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->width, 640u);

    painter_->resize(320, 240);
    painter_->fill(0, 0, 320, 240, 0x00ff00);
    // Pictures of the old size, or of the new size before the fill, may still come and are
    // skipped. The width is tested first, so the colour is looked up in a picture of the new size.
    auto small =
        next_where(slot, [](const Frame& f) { return f.width == 320 && rgb_at(f, 5, 5) == 0x00ff00; });
    ASSERT_TRUE(small);
    EXPECT_EQ(small->height, 240u);
    EXPECT_EQ(small->data.size(), 320u * 240u * 4u);
    if (GetParam() == Kind::Dxgi) {
        // The duplication treats a resize as lost access and has to be recreated. The slot stays
        // in use throughout.
        EXPECT_TRUE(log_->wait_for(kDxgi, "info acesso à duplicação perdido; recriando"));
    }
    handle.stop();
}

TEST_P(EveryBackend, ClosedSlotEndsTheCapture) {
    start_xvfb();
    auto slot = core::screen::new_slot();
    auto handle = start(GetParam(), slot);
    ASSERT_TRUE(next_within(slot));
    // Here the consumer ends the capture by closing the slot. The stop() further down then meets a
    // thread that has already let go.
    core::screen::close_slot(*slot);
    EXPECT_TRUE(released(slot)) << "the capture thread still holds the slot";
    handle.stop();
    // A closed slot is an ordinary end, so nothing may be logged as a warning.
    for (const auto& line : log_->lines(kWgc)) EXPECT_FALSE(line.starts_with("warning")) << line;
}

TEST_P(EveryBackend, DroppedHandleStopsNothing) {
    start_xvfb();
    auto slot = core::screen::new_slot();
    { auto dropped = start(GetParam(), slot); }
    // This picture may have been published before the handle went away. The fill that follows
    // proves that the thread is still working.
    ASSERT_TRUE(next_within(slot));
    painter_->fill(0, 0, 8, 8, 0xabcdef);
    EXPECT_TRUE(next_where(slot, [](const Frame& f) { return rgb_at(f, 1, 1) == 0xabcdef; }));
    // With the handle gone, closing the slot is the way left to end the thread.
    core::screen::close_slot(*slot);
    EXPECT_TRUE(released(slot));
}

INSTANTIATE_TEST_SUITE_P(X11, EveryBackend, testing::Values(Kind::Gdi, Kind::Dxgi, Kind::Wgc),
                         test::capture_kind_name);

TEST_P(DamageBackends, PictureOnlyAfterAChange) {
    start_xvfb();
    painter_->fill(0, 0, 640, 480, kBackground);
    auto slot = core::screen::new_slot();
    auto handle = start(GetParam(), slot);
    // The current screen comes first, then nothing while the screen stays as it is.
    auto first = next_within(slot);
    ASSERT_TRUE(first);
    // 400 ms spans several of the 50 ms waits from settings(), enough for a back-end that
    // publishes on every wake-up to be caught.
    EXPECT_FALSE(next_within(slot, 400ms)) << "a picture of an unchanged screen";

    // A window that appears counts as a change of the screen, like drawing on the root.
    painter_->show_window(40, 40, 30, 20, 0xff00ff);
    // The window covers x 40 to 69 and y 40 to 59, so (69, 59) is its last pixel and (70, 59) is
    // root background again.
    auto changed = next_where(
        slot, [](const Frame& f) { return rgb_at(f, 69, 59) == 0xff00ff; }, 5s);
    ASSERT_TRUE(changed);
    EXPECT_EQ(rgb_at(*changed, 70, 59), kBackground);
    handle.stop();
    if (GetParam() == Kind::Dxgi) {
        // The closing line comes from the capture thread, so the log is compared after that thread
        // has let go.
        ASSERT_TRUE(released(slot));
        EXPECT_EQ(log_->lines(kDxgi), (Strings{"info captura DXGI iniciada", "info captura DXGI encerrada"}));
    }
}

TEST_P(DamageBackends, MonitorPicturesShowThatMonitorOnly) {
    start_xvfb();
    painter_->add_monitor("left", 0, 0, 320, 480);
    painter_->add_monitor("right", 320, 0, 320, 480);
    painter_->move_pointer(10, 470);  // over the other monitor
    painter_->fill(0, 0, 640, 480, kBackground);
    painter_->fill(400, 100, 20, 20, 0xff0000);
    auto s = settings();
    // Monitors count from 1 in the order declared here, so 2 is "right".
    s.monitor = 2;
    auto slot = core::screen::new_slot();
    auto handle = start(GetParam(), slot, s);
    auto first = next_within(slot);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->width, 320u);
    EXPECT_EQ(first->height, 480u);
    // Pictures use the monitor's own coordinates: root x 400 becomes 400 - 320 = 80, and 79 is the
    // last column before the rectangle.
    EXPECT_EQ(rgb_at(*first, 80, 100), 0xff0000u);
    EXPECT_EQ(rgb_at(*first, 79, 100), kBackground);

    painter_->fill(10, 10, 50, 50, 0x00ff00);
    EXPECT_FALSE(next_within(slot, 400ms)) << "a change on the other monitor";
    painter_->fill(600, 400, 4, 4, 0x00ffff);
    // Takes the very next picture, without a filter: anything published for the other monitor's
    // change would turn up here and fail the colour check.
    auto changed = next_within(slot, 5s);
    ASSERT_TRUE(changed);
    EXPECT_EQ(rgb_at(*changed, 281, 401), 0x00ffffu);
    handle.stop();
    if (GetParam() == Kind::Wgc) {
        // No wait for the slot is needed, as stop() joins this back-end's thread.
        EXPECT_EQ(log_->lines(kWgc),
                  (Strings{"info iniciando captura de tela (WGC) monitor=right width=320 height=480"}));
    }
}

// The screen as an XGetImage of the whole root window gives it.
Frame screen_now(test::XPainter& painter) {
    Display* dpy = painter.display();
    XWindowAttributes a{};
    XGetWindowAttributes(dpy, DefaultRootWindow(dpy), &a);
    // Uses the painter's own connection, so whatever was painted before this call is in the image.
    // The pointer is not part of it.
    XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    auto pixels = platform::capture::detail::to_bgra(*img);
    // The converted bytes are a separate buffer, so the image can go before the frame is built.
    XDestroyImage(img);
    return Frame{std::move(*pixels), static_cast<std::uint32_t>(a.width),
                 static_cast<std::uint32_t>(a.height)};
}

// Pictures written over spares the stream gave back are whole and exact: each one says what
// changed since the one before, nothing outside that differs, and the last one is the screen.
// A picture the stream still holds is never written to.
TEST_P(DamageBackends, PicturesOverSparesMatchTheScreen) {
    start_xvfb();
    painter_->move_pointer(639, 479);
    painter_->fill(0, 0, 640, 480, kBackground);
    auto slot = core::screen::new_slot();
    auto handle = start(GetParam(), slot);
    auto prev = next_within(slot);
    ASSERT_TRUE(prev);
    std::optional<Frame> held;  // kept, never handed back
    Frame held_copy;
    // A fixed seed repeats the same numbers in every run, so a failing round can be reproduced.
    std::mt19937 rng(11);
    int hinted = 0;
    for (int round = 0; round < 60; ++round) {
        // Rectangles may run over the right and bottom edges, but x stays below 600 and y below
        // 440, so a part of each is on screen and each round causes damage.
        const int x = static_cast<int>(rng() % 600), y = static_cast<int>(rng() % 440);
        painter_->fill(x, y, 1 + rng() % 150, 1 + rng() % 100, rng() & 0xffffff);
        // Cursor moves change composited pictures too, and those changes must also lie within the
        // reported area.
        if (GetParam() == Kind::Wgc && round % 7 == 0) painter_->move_pointer(x, y);
        auto cur = next_within(slot, 5s);
        ASSERT_TRUE(cur) << "round " << round;
        // The changed area has a meaning only relative to the picture directly before it; where
        // that link is not known there is nothing to compare.
        if (core::screen::changes_known(*prev, *cur)) {
            ++hinted;
            ASSERT_TRUE(test::same_outside(*prev, *cur, *cur->changed, 3)) << "round " << round;
        }
        // prev is the picture of round 9 here. The copy has its own bytes, so the comparison after
        // the loop detects a write to the held one during the later rounds.
        if (round == 10) {
            held = std::move(prev);
            held_copy = *held;
        } else {
            // Has to follow the comparison above: once handed back, the buffer may be written over
            // with a later picture.
            core::screen::recycle_frame(*slot, std::move(*prev));
        }
        prev = std::move(cur);
    }
    // More than half of the 60 rounds must carry a usable hint, or the check inside the loop would
    // prove little.
    EXPECT_GT(hinted, 30);
    EXPECT_EQ(*held, held_copy);
    // Once the screen is still, the newest picture is the screen (the cursor far off it).
    painter_->move_pointer(639, 479);
    painter_->fill(0, 0, 8, 8, 0xabcdef);
    // Taken after the last fill, so a picture can match it only once it contains that fill.
    const Frame truth = screen_now(*painter_);
    auto last = next_where(slot, [&](const Frame& f) {
        // These pictures have no cursor, so the whole frame can be required to match.
        if (GetParam() == Kind::Dxgi) return f == truth;
        // The cursor rules out a full match, so the marker in the corner identifies the last
        // picture. The pointer was moved before the marker was drawn.
        return rgb_at(f, 0, 0) == 0xabcdef;
    });
    ASSERT_TRUE(last);
    if (GetParam() == Kind::Wgc) {
        // The composited cursor sits in the corner; everything else is the screen.
        Frame without = *last;
        Frame expected = truth;
        // Copies the 32 x 32 pixels of the bottom right corner, x 608 to 639 and y 448 to 479,
        // from the true screen, so that the cursor there does not count as a difference.
        for (std::uint32_t y = 448; y < 480; ++y)
            for (std::uint32_t x = 608; x < 640; ++x)
                for (int c = 0; c < 4; ++c)
                    without.data[(y * 640 + x) * 4 + c] = expected.data[(y * 640 + x) * 4 + c];
        EXPECT_EQ(without, expected);
    }
    handle.stop();
}

INSTANTIATE_TEST_SUITE_P(X11, DamageBackends, testing::Values(Kind::Dxgi, Kind::Wgc),
                         test::capture_kind_name);

TEST_F(Capture, WgcDeliversCursorMoves) {
    start_xvfb();
    painter_->fill(0, 0, 640, 480, kBackground);
    painter_->move_pointer(100, 100);
    auto slot = core::screen::new_slot();
    auto handle = start(Kind::Wgc, slot);
    ASSERT_TRUE(next_within(slot));

    // No screen change: the move alone brings a picture with the cursor in its new place.
    painter_->move_pointer(400, 300);
    auto moved = next_where(slot, [](const Frame& f) {
        auto box = foreign_box(f, kBackground);
        // The box's left edge must be beyond 300. A picture with the cursor still at 100, or with
        // a trace of it left there, does not qualify.
        return box && (*box)[0] > 300;
    });
    ASSERT_TRUE(moved);
    const auto box = foreign_box(*moved, kBackground);
    // The box has to lie around the new pointer position, not merely somewhere to the right.
    EXPECT_LE((*box)[0], 400u);
    EXPECT_LE((*box)[1], 300u);
    EXPECT_GT((*box)[2], 390u);
    handle.stop();
}

TEST_F(Capture, WgcStopJoinsTheThread) {
    start_xvfb();
    auto slot = core::screen::new_slot();
    auto handle = start(Kind::Wgc, slot);
    ASSERT_TRUE(next_within(slot));
    handle.stop();
    // Joined: the thread's reference to the slot is gone when stop returns, and nothing more comes.
    EXPECT_EQ(slot.use_count(), 1);
    painter_->fill(0, 0, 100, 100, 0xffffff);
    EXPECT_FALSE(next_within(slot, 300ms));
    // Stopping through the handle leaves the slot open, unlike the loss of the display.
    EXPECT_FALSE(slot->is_closed());
    for (const auto& line : log_->lines(kWgc)) EXPECT_FALSE(line.starts_with("warning")) << line;
}

TEST_F(Capture, WgcStartLineAndStartFailures) {
    start_xvfb();
    auto slot = core::screen::new_slot();
    {
        auto s = settings();
        // The server's own monitor, named "screen" in the log, is number 1 when none has been
        // added.
        s.monitor = 1;
        auto handle = start(Kind::Wgc, slot, s);
        handle.stop();
    }
    EXPECT_EQ(log_->lines(kWgc),
              (Strings{"info iniciando captura de tela (WGC) monitor=screen width=640 height=480"}));

    // Servers with one extension switched off, to reach the two refusals for missing extensions.
    auto no_shm = test::Xvfb::start_with("320x240x24", {"-extension", "MIT-SHM"});
    ASSERT_TRUE(no_shm) << no_shm.error();
    auto no_damage = test::Xvfb::start_with("320x240x24", {"-extension", "DAMAGE"});
    ASSERT_TRUE(no_damage) << no_damage.error();
    struct Case {
        std::string display;
        std::optional<std::uint32_t> monitor;
        std::string error;
    } cases[] = {
        {":4095", {}, "captura de tela: não foi possível abrir o display X :4095"},
        {xvfb_->display(), 0, "captura de tela: não há monitor 0 (monitores: 1)"},
        {xvfb_->display(), 2, "captura de tela: não há monitor 2 (monitores: 1)"},
        {(*no_shm)->display(), {}, "captura de tela: o servidor X não tem a extensão MIT-SHM"},
        {(*no_damage)->display(), {}, "captura de tela: o servidor X não tem a extensão DAMAGE"},
    };
    for (const auto& c : cases) {
        auto s = settings();
        s.display = c.display;
        s.monitor = c.monitor;
        auto fresh = core::screen::new_slot();
        // Calls the back-end directly, since the fixture's start() would record the expected error
        // as a failure.
        auto r = std::move(*platform::capture::wgc_backend(s)).start(fresh);
        // This back-end reports a failed start to its caller and leaves the slot open. The
        // duplication back-end instead starts, logs a warning and closes the slot.
        ASSERT_FALSE(r) << c.error;
        EXPECT_TRUE(r.error().is(core::CoreError::Kind::Capture));
        EXPECT_EQ(r.error().message(), c.error);
        EXPECT_EQ(fresh.use_count(), 1) << "nothing keeps running: " << c.error;
        EXPECT_FALSE(fresh->is_closed());
    }
}

TEST_F(Capture, WgcEndsWhenTheDisplayGoes) {
    start_xvfb();
    auto slot = core::screen::new_slot();
    auto handle = start(Kind::Wgc, slot);
    ASSERT_TRUE(next_within(slot));
    kill_xvfb();
    // A vanished display counts as an end brought about by the system: one info line and a closed
    // slot, without a warning.
    EXPECT_TRUE(log_->wait_for(kWgc, "info captura de tela encerrada pelo sistema"));
    EXPECT_TRUE(released(slot));
    EXPECT_TRUE(slot->is_closed());
    handle.stop();
    for (const auto& line : log_->lines(kWgc)) EXPECT_FALSE(line.starts_with("warning")) << line;
}

TEST_F(Capture, DxgiStartFailuresCloseTheSlot) {
    start_xvfb();
    auto no_shm = test::Xvfb::start_with("320x240x24", {"-extension", "MIT-SHM"});
    ASSERT_TRUE(no_shm) << no_shm.error();
    struct Case {
        std::string display;
        std::optional<std::uint32_t> monitor;
        std::string line;
    } cases[] = {
        {xvfb_->display(), 0,
         "warning não foi possível iniciar a captura DXGI: não há monitor 0 (monitores: 1)"},
        {xvfb_->display(), 3,
         "warning não foi possível iniciar a captura DXGI: não há monitor 3 (monitores: 1)"},
        {(*no_shm)->display(),
         {},
         "warning não foi possível iniciar a captura DXGI: o servidor X não tem a extensão MIT-SHM"},
    };
    for (const auto& c : cases) {
        auto s = settings();
        s.display = c.display;
        s.monitor = c.monitor;
        auto slot = core::screen::new_slot();
        // The start itself succeeds, as the fixture's start() requires; the failure appears
        // afterwards as a closed slot and a single warning.
        auto handle = start(Kind::Dxgi, slot, s);
        EXPECT_TRUE(released(slot));
        EXPECT_TRUE(slot->is_closed());
        EXPECT_EQ(log_->lines(kDxgi), Strings{c.line});
        // A fresh collector for the next case, since the lines are compared as a complete list.
        log_ = std::make_shared<test::LogLines>();
        core::log::configure({log_}, core::log::Filter{});
    }
}

TEST_F(Capture, DxgiEndsWhenTheDisplayCannotBeReopened) {
    // The reopening has to fail, so no other test's server may appear under the same display name
    // meanwhile.
    start_private_xvfb();
    const std::string display = xvfb_->display();
    auto slot = core::screen::new_slot();
    auto handle = start(Kind::Dxgi, slot);
    ASSERT_TRUE(next_within(slot));
    kill_xvfb();
    ASSERT_TRUE(released(slot));
    EXPECT_TRUE(slot->is_closed());
    // The whole recovery in order: access lost, direct recreation fails because the connection is
    // gone, one attempt to reopen after the delay, then the end.
    EXPECT_EQ(log_->lines(kDxgi),
              (Strings{
                  "info captura DXGI iniciada",
                  "info acesso à duplicação perdido; recriando",
                  "warning recriação direta falhou (conexão com o servidor X perdida); "
                  "tentando reabrir",
                  "warning não foi possível reabrir a captura DXGI: não foi possível abrir o "
                  "display X " +
                      display,
                  "info captura DXGI encerrada",
              }));
}

TEST_F(Capture, StoppedDxgiNeitherRecreatesNorReopens) {
    start_xvfb();
    auto slot = core::screen::new_slot();
    auto handle = start(Kind::Dxgi, slot);
    ASSERT_TRUE(next_within(slot));
    handle.stop();
    // The server goes after the stop. A thread that took this for lost access would add a
    // recreation line to the two expected ones.
    kill_xvfb();
    ASSERT_TRUE(released(slot));
    EXPECT_EQ(log_->lines(kDxgi), (Strings{"info captura DXGI iniciada", "info captura DXGI encerrada"}));
}

TEST_F(Capture, DxgiEndsWhenItsMonitorGoes) {
    start_xvfb();
    painter_->add_monitor("a", 0, 0, 320, 480);
    painter_->add_monitor("b", 320, 0, 320, 480);
    auto s = settings();
    s.monitor = 3;  // after the two declared ones: Xvfb's own, the whole screen
    auto slot = core::screen::new_slot();
    auto handle = start(Kind::Dxgi, slot, s);
    auto first = next_within(slot);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->width, 640u);

    // The number is a position in the list, not an identity: with "a" gone two monitors remain and
    // 3 no longer exists, although the screen behind it does.
    painter_->delete_monitor("a");
    ASSERT_TRUE(released(slot));
    EXPECT_TRUE(slot->is_closed());
    // The display itself still answers, so both the recreation and the reopening fail over the
    // monitor and not over the connection.
    EXPECT_EQ(log_->lines(kDxgi), (Strings{
                                      "info captura DXGI iniciada",
                                      "info acesso à duplicação perdido; recriando",
                                      "warning recriação direta falhou (não há monitor 3 (monitores: 2)); "
                                      "tentando reabrir",
                                      "warning não foi possível reabrir a captura DXGI: não há monitor 3 "
                                      "(monitores: 2)",
                                      "info captura DXGI encerrada",
                                  }));
}

TEST_F(Capture, DxgiReopensARestartedDisplay) {
    start_private_xvfb();
    const int number = xvfb_->number();
    auto s = settings();
    s.reopen_delay = 3s;  // room for the new server to come up
    auto slot = core::screen::new_slot();
    auto handle = start(Kind::Dxgi, slot, s);
    ASSERT_TRUE(next_within(slot));
    kill_xvfb();
    // Waits until the direct recreation has failed before starting the new server; only then is it
    // the reopening that finds it.
    ASSERT_TRUE(log_->wait_for(kDxgi,
                               "warning recriação direta falhou (conexão com o servidor X perdida); "
                               "tentando reabrir"));

    // The same number gives the same display name, the one the back-end was started with. The
    // smaller size tells its pictures from those of the old server.
    auto again = test::Xvfb::start_with("320x240x24", {}, number);
    ASSERT_TRUE(again) << again.error();
    xvfb_ = std::move(*again);
    // kill_xvfb() dropped the old painter, so a new connection is needed for the new server.
    painter_ = std::make_unique<test::XPainter>(xvfb_->display());
    painter_->fill(0, 0, 320, 240, 0x445566);
    auto frame =
        next_where(slot, [](const Frame& f) { return f.width == 320 && rgb_at(f, 0, 0) == 0x445566; });
    ASSERT_TRUE(frame) << "no picture from the reopened display";
    EXPECT_FALSE(slot->is_closed());
    handle.stop();
    ASSERT_TRUE(released(slot));
    // The failed direct recreation is a warning that belongs to this path. Ruled out are the
    // warnings that a start or reopening was not possible.
    for (const auto& line : log_->lines(kDxgi)) EXPECT_FALSE(line.starts_with("warning não foi")) << line;
}

TEST_F(Capture, SixteenBitScreen) {
    start_xvfb("320x240x16");
    painter_->move_pointer(319, 239);
    // Pure red and pure blue survive 16-bit 565 exactly, since full channels expand to 255 again,
    // so the comparisons below need no tolerance.
    painter_->fill(0, 0, 320, 240, 0xff0000);
    painter_->fill(0, 0, 10, 10, 0x0000ff);

    // GDI and WGC convert to B, G, R, fourth byte; the duplication publishes as delivered, so its
    // pictures are dropped.
    for (Kind kind : {Kind::Gdi, Kind::Wgc}) {
        auto slot = core::screen::new_slot();
        auto handle = start(kind, slot);
        auto frame = next_within(slot);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->data.size(), 320u * 240u * 4u);
        EXPECT_EQ(rgb_at(*frame, 100, 100), 0xff0000u);
        EXPECT_EQ(rgb_at(*frame, 5, 5), 0x0000ffu);
        handle.stop();
    }

    auto slot = core::screen::new_slot();
    auto handle = start(Kind::Dxgi, slot);
    // At two bytes a pixel a picture has 320 * 240 * 2 = 153600 bytes where 307200 are expected,
    // so it is logged and not published.
    EXPECT_TRUE(
        log_->wait_for(kDxgi, "warning quadro DXGI com tamanho inesperado: mensagem inválida ou corrompida"));
    EXPECT_FALSE(next_within(slot, 200ms));
    handle.stop();
}

TEST_F(Capture, GdiLoopEnds) {
    start_xvfb();
    // Stopped before the first pass: no picture, both lines, the slot closed.
    auto slot = core::screen::new_slot();
    auto stop = std::make_shared<std::atomic<bool>>(true);
    // Runs on the test's own thread, so the loop is over when the call returns and the results can
    // be checked without waiting.
    platform::capture::detail::gdi_capture_loop(settings(), slot, stop);
    EXPECT_TRUE(slot->is_closed());
    EXPECT_EQ(log_->lines(kGdi), (Strings{"info captura GDI iniciada", "info captura GDI encerrada"}));

    // Without a display: one warning, the slot closed, no start line.
    log_ = std::make_shared<test::LogLines>();
    core::log::configure({log_}, core::log::Filter{});
    auto s = settings();
    s.display = ":4095";
    auto other = core::screen::new_slot();
    // The stop flag is false here: what ends the loop is the display that cannot be opened.
    platform::capture::detail::gdi_capture_loop(s, other, std::make_shared<std::atomic<bool>>(false));
    EXPECT_TRUE(other->is_closed());
    EXPECT_EQ(log_->lines(kGdi), (Strings{"warning captura GDI: não foi possível abrir o display X :4095"}));

    // The display lost while capturing ends the thread.
    log_ = std::make_shared<test::LogLines>();
    core::log::configure({log_}, core::log::Filter{});
    auto running = core::screen::new_slot();
    auto handle = start(Kind::Gdi, running);
    ASSERT_TRUE(next_within(running));
    kill_xvfb();
    EXPECT_TRUE(released(running));
    EXPECT_TRUE(running->is_closed());
    // Looks at the last line alone, leaving open what is logged about the loss before it.
    EXPECT_EQ(log_->lines(kGdi).back(), "info captura GDI encerrada");
}

TEST_F(Capture, FactoryFallsBackToGdiWithoutShmOrDamage) {
    start_xvfb();
    auto no_shm = test::Xvfb::start_with("320x240x24", {"-extension", "MIT-SHM"});
    ASSERT_TRUE(no_shm) << no_shm.error();
    auto no_damage = test::Xvfb::start_with("320x240x24", {"-extension", "DAMAGE"});
    ASSERT_TRUE(no_damage) << no_damage.error();
    // The probe wants a display that can be opened and has both extensions; the three calls after
    // it each take away one of these.
    EXPECT_TRUE(platform::capture::probe_damage_capture(xvfb_->display()));
    EXPECT_FALSE(platform::capture::probe_damage_capture((*no_shm)->display()));
    EXPECT_FALSE(platform::capture::probe_damage_capture((*no_damage)->display()));
    EXPECT_FALSE(platform::capture::probe_damage_capture(std::string(":4095")));

    const std::string fallback = "info sem MIT-SHM e DAMAGE neste display; captura por GDI";
    struct Case {
        // An explicit Gdi choice on a server without MIT-SHM logs no fallback, because nothing was
        // replaced.
        CaptureChoice choice;
        std::string display;
        const char* target;  // whose start line the back-end logs
        std::string start_line;
        bool falls_back;
    } cases[] = {
        {CaptureChoice::Gdi, xvfb_->display(), kGdi, "info captura GDI iniciada", false},
        {CaptureChoice::Auto, xvfb_->display(), kWgc,
         "info iniciando captura de tela (WGC) monitor=screen width=640 height=480", false},
        {CaptureChoice::Wgc, xvfb_->display(), kWgc,
         "info iniciando captura de tela (WGC) monitor=screen width=640 height=480", false},
        {CaptureChoice::Dxgi, xvfb_->display(), kDxgi, "info captura DXGI iniciada", false},
        {CaptureChoice::Gdi, (*no_shm)->display(), kGdi, "info captura GDI iniciada", false},
        {CaptureChoice::Auto, (*no_shm)->display(), kGdi, "info captura GDI iniciada", true},
        {CaptureChoice::Wgc, (*no_shm)->display(), kGdi, "info captura GDI iniciada", true},
        {CaptureChoice::Dxgi, (*no_shm)->display(), kGdi, "info captura GDI iniciada", true},
        {CaptureChoice::Dxgi, (*no_damage)->display(), kGdi, "info captura GDI iniciada", true},
    };
    for (const auto& c : cases) {
        const std::string name = std::to_string(int(c.choice)) + " on " + c.display;
        log_ = std::make_shared<test::LogLines>();
        core::log::configure({log_}, core::log::Filter{});
        auto s = settings();
        s.display = c.display;
        auto made = platform::capture::create_backend(c.choice, s);
        ASSERT_TRUE(made) << name;
        // Compared before the start: the fallback is decided and logged while the back-end is
        // being created.
        EXPECT_EQ(log_->lines(kPlatform), c.falls_back ? Strings{fallback} : Strings{}) << name;

        auto slot = core::screen::new_slot();
        // The first star unwraps the result, the second the pointer to the back-end.
        auto handle = std::move(**made).start(slot);
        ASSERT_TRUE(handle) << name;
        EXPECT_TRUE(next_within(slot)) << name;
        // The start line under the expected target shows which back-end is really running,
        // whatever choice was asked for.
        EXPECT_TRUE(log_->wait_for(c.target, c.start_line)) << name;
        // Closing the slot ends all three kinds, so the loop needs no distinction before the next
        // case.
        core::screen::close_slot(*slot);
        handle->stop();
        EXPECT_TRUE(released(slot)) << name;
    }
}

}  // namespace
