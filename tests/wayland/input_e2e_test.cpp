// The technician's input end to end on the GNOME session: the real `telvano host --headless`
// in the session, driven by telvano-technician through telvano-rendezvous on both transports.
// The focused Wayland test client logs what reaches it; the technician's own picture shows the
// pointer where it moved it.

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/env_guard.hpp"
#include "support/host_process.hpp"
#include "support/picture.hpp"
#include "support/rendezvous.hpp"
#include "support/technician.hpp"
#include "telvano/platform/remote_desktop.hpp"
#include "wayland/gnome_fixture.hpp"
#include "wayland/screen_capture.hpp"
#include "wayland/seat.hpp"

namespace {

using namespace telvano;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace rd = platform::remote_desktop;

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// The keys the client received, as "+keysym"/"-keysym", and the button transitions.
std::vector<std::string> keys_and_buttons(const std::string& log) {
    std::vector<std::string> seen;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string kind, code, state, name;
        words >> kind >> code >> state >> name;
        if (kind == "tecla") seen.push_back((state == "1" ? "+" : "-") + name);
        if (kind == "botao") seen.push_back((state == "1" ? "+" : "-") + code);
    }
    return seen;
}

// A fullscreen test client with the keyboard's and the pointer's focus, and a test server for
// the host in the session.
class WaylandInputSession : public test::GnomeTest {
protected:
    void SetUp() override {
        test::GnomeTest::SetUp();
        if (HasFatalFailure()) return;
        client_ = std::make_unique<test::WaylandClient>(gnome(), std::vector<std::string>{"--fullscreen"});
        ASSERT_TRUE(client_->ready()) << client_->output();
        // The test's own session: to see that the client is on screen, and to give the headless
        // seat the keyboard and the pointer it gets only with a session's first key and motion,
        // for the whole test (the client binds them only then, and would miss the host's first
        // events).
        rd::Options options;
        options.bus_address = gnome().bus_address();
        auto share = platform::capture::remote_desktop_share(platform::capture::CaptureChoice::Dxgi, options);
        auto session = share->acquire();
        ASSERT_TRUE(session) << session.error();
        session_ = *session;
        const std::string failed = test::bring_in_client(share, *session_, *client_, 5, 5);
        ASSERT_TRUE(failed.empty()) << failed;
        before_ = client_->output().size();
    }

    test::HostProcess start_host() {
        return test::HostProcess(tmp_.path(), server_.address(), {"--lossless"}, gnome().env());
    }

    // The keys and buttons the client received since SetUp.
    std::vector<std::string> received() const { return keys_and_buttons(client_->output().substr(before_)); }

    std::unique_ptr<test::WaylandClient> client_;
    std::shared_ptr<rd::Session> session_;
    std::size_t before_ = 0;
    test::TempDir tmp_;
    test::Rendezvous server_;
};

class WaylandInputEndToEnd : public WaylandInputSession, public ::testing::WithParamInterface<const char*> {};

TEST_P(WaylandInputEndToEnd, AClickAndTextReachTheFocusedClientAndThePointerShowsWhereItWent) {
    test::WaylandClient& client = *client_;
    const std::size_t shift_releases = count(client.output(), "tecla 42 0 Shift_L");

    auto host = start_host();
    const auto cred = host.credentials();
    constexpr int kX = 300, kY = 200;
    const fs::path png = tmp_.path() / "tela.png", seen = tmp_.path() / "visto";
    // The picture is asked for once the client has had the input, so that it shows the pointer.
    // "á" is not in the compositor's keymap: that text is refused whole, and the host says why.
    const std::string script = "frames:1,move:" + std::to_string(kX) + ":" + std::to_string(kY) +
                               ",click,text:Ola!,text:á,until-file:" + seen.string() +
                               ",full,frames:1,save,bye";
    test::TechnicianProcess tech(
        test::TechnicianProcess::login_args(
            server_.address(), cred, {"--transport", GetParam(), "--script", script, "--png", png.string()}),
        tmp_.path() / "tech.out");

    const std::vector<std::string> want = {"+272",     "-272",    "+Shift_L", "+O",      "-O",
                                           "-Shift_L", "+l",      "-l",       "+a",      "-a",
                                           "+Shift_L", "+exclam", "-exclam",  "-Shift_L"};
    EXPECT_TRUE(
        client.wait_for("movimento " + std::to_string(kX) + ".00 " + std::to_string(kY) + ".00", 1, 20s))
        << client.output() << host.text();
    EXPECT_TRUE(client.wait_for("tecla 2 0 exclam")) << client.output() << host.text();
    EXPECT_TRUE(host.await_line(std::regex(".*falha ao injetar entrada: .*«á» \\(U\\+00E1\\).*"), 1, 10s))
        << host.text();
    std::ofstream(seen).put('\n');
    const auto out = tech.wait();
    ASSERT_EQ(out.status, 0) << out.text() << host.text();
    EXPECT_TRUE(out.has("recebido: SessionInfo { control_allowed: true }")) << out.text();
    EXPECT_TRUE(
        out.has(std::string("transporte: ") + (GetParam() == std::string("direct") ? "direto" : "relay")))
        << out.text();
    // The last Shift release was on its way with the "!".
    EXPECT_TRUE(client.wait_for("tecla 42 0 Shift_L", shift_releases + 2)) << client.output();
    EXPECT_EQ(received(), want) << client.output();

    // The pointer, a square of the client's cursor colour, has its corner where it was moved.
    std::uint32_t w = 0, h = 0;
    const auto picture = test::read_png_bgr(png, w, h);
    ASSERT_TRUE(picture) << out.text();
    ASSERT_EQ(w, gnome().width());
    ASSERT_EQ(h, gnome().height());
    const auto rgb = [&](std::uint32_t x, std::uint32_t y) { return test::png_rgb(*picture, w, x, y); };
    int cursor = 0;
    for (std::uint32_t y = kY; y < kY + test::kCursorSize; ++y)
        for (std::uint32_t x = kX; x < kX + test::kCursorSize; ++x) cursor += rgb(x, y) == test::kCursorRgb;
    EXPECT_EQ(cursor, int(test::kCursorSize * test::kCursorSize));
    EXPECT_EQ(rgb(kX - 1, kY - 1), test::pattern_pixel(kX - 1, kY - 1, 0));
    EXPECT_EQ(rgb(kX + test::kCursorSize, kY + test::kCursorSize),
              test::pattern_pixel(kX + test::kCursorSize, kY + test::kCursorSize, 0));
    host.stop();
}

INSTANTIATE_TEST_SUITE_P(Transports, WaylandInputEndToEnd, ::testing::Values("relay", "direct"));

// Clicks and a typed text, followed at once by Bye: the session ends and its capture lets go of
// the compositor's session while the injection thread still has them queued; the injector's hold
// on that session keeps it until every one of them is in.
TEST_F(WaylandInputSession, InputSentRightBeforeByeIsAllInjected) {
    constexpr int kClicks = 40;
    std::string script = "frames:1";
    std::vector<std::string> want;
    for (int i = 0; i < kClicks; ++i) {
        script += ",click";
        want.insert(want.end(), {"+272", "-272"});
    }
    script += ",text:abc,bye";
    want.insert(want.end(), {"+a", "-a", "+b", "-b", "+c", "-c"});

    auto host = start_host();
    test::TechnicianProcess tech(
        test::TechnicianProcess::login_args(server_.address(), host.credentials(), {"--script", script}),
        tmp_.path() / "tech.out");
    const auto out = tech.wait();
    ASSERT_EQ(out.status, 0) << out.text() << host.text();
    EXPECT_TRUE(client_->wait_for("tecla 46 0 c")) << client_->output() << host.text();
    EXPECT_EQ(received(), want) << host.text();
    host.stop();
}

// Key combinations as the technician writes them, and a text with the script's escapes.
TEST_F(WaylandInputSession, KeyCombinationsAndEscapedTextArriveAsWritten) {
    auto host = start_host();
    test::TechnicianProcess tech(
        test::TechnicianProcess::login_args(
            server_.address(), host.credentials(),
            {"--script", R"(frames:1,key:ctrl+s,key:ctrl+alt+t,key:shift+tab,text:a\,b\\c,bye)"}),
        tmp_.path() / "tech.out");
    const auto out = tech.wait();
    ASSERT_EQ(out.status, 0) << out.text() << host.text();
    EXPECT_TRUE(client_->wait_for("tecla 46 0 c")) << client_->output() << host.text();
    const std::vector<std::string> want = {"+Control_L",    "+s",         "-s",       "-Control_L",
                                           "+Control_L",    "+Alt_L",     "+t",       "-t",
                                           "-Alt_L",        "-Control_L", "+Shift_L", "+ISO_Left_Tab",
                                           "-ISO_Left_Tab", "-Shift_L",   "+a",       "-a",
                                           "+comma",        "-comma",     "+b",       "-b",
                                           "+backslash",    "-backslash", "+c",       "-c"};
    EXPECT_EQ(received(), want) << host.text();
    host.stop();
}

// Every session starts on a bare seat: the compositor makes a session's keyboard and pointer with
// its first input and takes them away after it. The first key and the first click of each of ten
// sessions arrive, whichever comes first.
class WaylandFirstInput : public test::GnomeTest {
protected:
    test::TempDir tmp_;
    test::Rendezvous server_;
};

TEST_F(WaylandFirstInput, TheFirstKeyAndClickOfEverySessionArrive) {
    constexpr std::size_t kSessions = 10;
    auto seat = platform::wayland::CompositorKeymap::connect(5s);
    ASSERT_TRUE(seat) << seat.error();
    ASSERT_TRUE(test::wait_for_bare_seat(**seat)) << "devices left over from another test";
    test::WaylandClient client(gnome(), {"--fullscreen"});
    ASSERT_TRUE(client.ready()) << client.output();
    test::HostProcess host(tmp_.path(), server_.address(), {}, gnome().env());
    std::size_t arrived = 0;
    for (std::size_t n = 1; n <= kSessions; ++n) {
        SCOPED_TRACE("session " + std::to_string(n));
        ASSERT_TRUE(test::wait_for_bare_seat(**seat)) << "the last session's devices stayed";
        const std::string script = n % 2 ? "frames:1,key:enter,click,bye" : "frames:1,click,key:enter,bye";
        test::TechnicianProcess tech(
            test::TechnicianProcess::login_args(server_.address(), host.credentials(n), {"--script", script}),
            tmp_.path() / ("tech-" + std::to_string(n) + ".out"));
        const auto out = tech.wait();
        ASSERT_EQ(out.status, 0) << out.text() << host.text();
        const bool key = client.wait_for("tecla 28 0 Return", n, 5s),
                   click = client.wait_for("botao 272 0", n, 5s);
        EXPECT_TRUE(key && click) << client.output() << host.text();
        arrived += key && click;
    }
    EXPECT_EQ(arrived, kSessions);
    host.stop();
}

}  // namespace
