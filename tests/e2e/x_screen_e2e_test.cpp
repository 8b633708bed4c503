// The real host on a real X display: `telvano host --headless` capturing and injecting on a
// private Xvfb, watched and driven by the real telvano-technician through telvano-rendezvous.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/x_input_recorder.hpp"
#include "platform/x_painter.hpp"
#include "support/env_guard.hpp"
#include "support/host_process.hpp"
#include "support/rendezvous.hpp"
#include "support/technician.hpp"
#include "support/xvfb.hpp"

namespace {

using namespace telvano;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kWidth = 320, kHeight = 240;

class XScreenSession : public ::testing::Test {
protected:
    // A display number of its own, far above the free ones that Xvfb picks itself: servers of
    // other tests come and go on those, and a client could reach one under the same name.
    void SetUp() override {
        const std::string geometry = std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24";
        const int base = 3000 + static_cast<int>(getpid() % 9000) * 3;
        for (int i = 0; i < 30 && !xvfb_; ++i) {
            if (auto x = test::Xvfb::start_with(geometry, {}, base + i)) xvfb_ = std::move(*x);
        }
        ASSERT_TRUE(xvfb_) << "no free display number from " << base;
        // Held for the whole test: Xvfb resets, refusing clients for a moment, whenever its last
        // client leaves.
        painter_ = std::make_unique<test::XPainter>(xvfb_->display());
    }

    test::HostProcess start_host(std::vector<std::string> flags) {
        return test::HostProcess(tmp_.path(), server_.address(), std::move(flags),
                                 {"DISPLAY=" + xvfb_->display()});
    }

    test::TempDir tmp_;
    test::Rendezvous server_;
    std::unique_ptr<test::Xvfb> xvfb_;
    std::unique_ptr<test::XPainter> painter_;
};

struct Rect {
    int x, y, w, h;
    std::uint32_t rgb;
};

TEST_F(XScreenSession, TheTechnicianSeesWhatIsOnTheDisplay) {
    // Overlapping rectangles on a grey background, the later ones on top; edges off the tile grid.
    const std::vector<Rect> drawn = {
        {0, 0, kWidth, kHeight, 0x303030}, {10, 10, 150, 70, 0xff0000},  {100, 50, 90, 130, 0x00ff00},
        {37, 150, 61, 41, 0x0000ff},       {200, 5, 100, 100, 0xffffff}, {210, 15, 20, 3, 0x123456},
    };
    test::XPainter& painter = *painter_;
    // The pointer waits in the far corner, so the picture may hold it only there.
    constexpr int kPointerX = kWidth - 1, kPointerY = kHeight - 1;
    painter.move_pointer(kPointerX, kPointerY);
    for (const Rect& r : drawn)
        painter.fill(r.x, r.y, static_cast<unsigned>(r.w), static_cast<unsigned>(r.h), r.rgb);

    auto host = start_host({"--lossless"});
    const auto cred = host.credentials();
    const fs::path png = tmp_.path() / "tela.png";
    test::TechnicianProcess tech(
        test::TechnicianProcess::login_args(
            server_.address(), cred, {"--script", "frames:1,full,frames:1,bye", "--png", png.string()}),
        tmp_.path() / "tech.out");
    const auto out = tech.wait();
    ASSERT_EQ(out.status, 0) << out.text() << host.text();
    EXPECT_TRUE(out.has("recebido: ScreenInfo(ScreenInfo { width: 320, height: 240, tile_size: 64 })"))
        << out.text();
    // 5 x 4 tiles: the first frame carries all of them.
    EXPECT_TRUE(out.has("quadro 1: 20 blocos")) << out.text();

    std::uint32_t w = 0, h = 0;
    const auto picture = test::read_png_bgr(png, w, h);
    ASSERT_TRUE(picture) << out.text();
    ASSERT_EQ(w, static_cast<std::uint32_t>(kWidth));
    ASSERT_EQ(h, static_cast<std::uint32_t>(kHeight));
    constexpr int kPointerReach = 40;
    const auto wrong =
        test::wrong_pixels(*picture, w, h, 1, [&](int x, int y) -> std::optional<std::uint32_t> {
            if (x > kPointerX - kPointerReach && y > kPointerY - kPointerReach) return std::nullopt;
            std::uint32_t want = 0;
            for (const Rect& r : drawn)
                if (x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h) want = r.rgb;
            return want;
        });
    EXPECT_EQ(wrong.count, 0) << wrong.first;
}

TEST_F(XScreenSession, TheTechnicianMovesAndClicksUnlessTheHostIsViewOnly) {
    struct Case {
        bool view_only;
        const char* session_info;
    };
    for (const Case c : {Case{false, "recebido: SessionInfo { control_allowed: true }"},
                         Case{true, "recebido: SessionInfo { control_allowed: false }"}}) {
        SCOPED_TRACE(c.view_only ? "view only" : "control allowed");
        test::XInputRecorder recorder(xvfb_->display());
        painter_->move_pointer(5, 5);
        recorder.drain();

        std::vector<std::string> flags;
        if (c.view_only) flags.push_back("--view-only");
        auto host = start_host(flags);
        const auto cred = host.credentials();
        test::TechnicianProcess tech(
            test::TechnicianProcess::login_args(server_.address(), cred,
                                                {"--script", "frames:1,move:213:147,click,wait:300,bye"}),
            tmp_.path() / "tech.out");
        const auto out = tech.wait();
        ASSERT_EQ(out.status, 0) << out.text() << host.text();
        EXPECT_TRUE(out.has(c.session_info)) << out.text();

        // The host has ended the session by now; what it injected may still be on its way.
        const std::pair<int, int> want_pointer = c.view_only ? std::pair{5, 5} : std::pair{213, 147};
        const std::vector<std::string> want_events =
            c.view_only ? std::vector<std::string>{} : std::vector<std::string>{"+1", "-1"};
        std::vector<std::string> events;
        for (int i = 0; i < 100; ++i) {
            for (const auto& e : test::XInputRecorder::texts(recorder.drain())) events.push_back(e);
            if (!c.view_only && recorder.pointer() == want_pointer && events.size() >= want_events.size())
                break;
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_EQ(recorder.pointer(), want_pointer) << host.text();
        EXPECT_EQ(events, want_events) << host.text();
        host.stop();
    }
}

// Clicks and a typed text, followed at once by Bye: the session ends with them still queued for
// the injection thread, which injects every one of them before it ends.
TEST_F(XScreenSession, InputSentRightBeforeByeIsAllInjected) {
    test::XInputRecorder recorder(xvfb_->display());
    recorder.drain();
    constexpr int kClicks = 60;
    std::string script = "frames:1";
    std::vector<std::string> want;
    for (int i = 0; i < kClicks; ++i) {
        script += ",click";
        want.insert(want.end(), {"+1", "-1"});
    }
    script += ",text:abc,bye";
    want.insert(want.end(), {"+a", "-a", "+b", "-b", "+c", "-c"});

    auto host = start_host({});
    const auto cred = host.credentials();
    test::TechnicianProcess tech(
        test::TechnicianProcess::login_args(server_.address(), cred, {"--script", script}),
        tmp_.path() / "tech.out");
    const auto out = tech.wait();
    ASSERT_EQ(out.status, 0) << out.text() << host.text();
    EXPECT_TRUE(out.has("recebido: SessionInfo { control_allowed: true }")) << out.text();

    // The session has ended by now; the injection thread may still be at work.
    std::vector<std::string> events;
    for (int i = 0; i < 250 && events.size() < want.size(); ++i) {
        for (const auto& e : test::XInputRecorder::texts(recorder.drain())) events.push_back(e);
        if (events.size() < want.size()) std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(events, want) << host.text();
    host.stop();
}

// The X server hangs (stopped) during a session: the session still ends when the technician says
// goodbye, and the host goes back to waiting, though the capture thread cannot close its display.
TEST_F(XScreenSession, AHungXServerHoldsUpNeitherTheSessionsEndNorTheHost) {
    auto host = start_host({});
    const auto cred = host.credentials();
    const fs::path out_path = tmp_.path() / "tech.out";
    // The wait is the moment in which the server is stopped, once the first picture is there.
    test::TechnicianProcess tech(
        test::TechnicianProcess::login_args(server_.address(), cred, {"--script", "frames:1,wait:1500,bye"}),
        out_path);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    bool pictured = false;
    while (!pictured && std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(out_path);
        for (std::string line; std::getline(in, line) && !pictured;) pictured = line.starts_with("quadro 1:");
        if (!pictured) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(pictured) << host.text();

    ASSERT_EQ(kill(xvfb_->pid(), SIGSTOP), 0);
    // Resumed on every way out: the painter and the server's own stop need it answering.
    struct Resume {
        pid_t pid;
        ~Resume() { kill(pid, SIGCONT); }
    } resume{xvfb_->pid()};

    const auto out = tech.wait();
    EXPECT_EQ(out.status, 0) << out.text() << host.text();
    EXPECT_TRUE(host.await_line(std::regex("sessão encerrada"), 1, 10s)) << host.text();
    EXPECT_NO_THROW(host.credentials(2)) << "the host does not wait again";
}

}  // namespace
