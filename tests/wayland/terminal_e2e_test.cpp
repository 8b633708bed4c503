// A real Wayland terminal on the GNOME session: foot, fullscreen and focused, running sh. The
// technician, through the real `telvano host` on both transports, types a command into it, and
// sees the screen the compositor shows.

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/child.hpp"
#include "support/env_guard.hpp"
#include "support/host_process.hpp"
#include "support/picture.hpp"
#include "support/rendezvous.hpp"
#include "support/technician.hpp"
#include "wayland/gnome_fixture.hpp"
#include "wayland/screen_capture.hpp"
#include "wayland/terminal.hpp"

namespace {

using namespace telvano;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using core::screen::Frame;

// After the prompt, "telvano$ ".
constexpr std::uint32_t kPromptEnd = 9;

class WaylandTerminalE2e : public test::CompositorScreenTest {
protected:
    test::TempDir tmp_;
    test::Rendezvous server_;
};

// The pixels of the technician's picture (BGR) that are as the compositor shows them, of all and
// of the rows from 0 to `text_rows`.
struct Match {
    std::size_t same = 0, all = 0, text_same = 0, text_all = 0;
};

Match match(const std::vector<std::uint8_t>& bgr, const Frame& screen, std::uint32_t text_rows) {
    Match m;
    for (std::uint32_t y = 0; y < screen.height; ++y)
        for (std::uint32_t x = 0; x < screen.width; ++x) {
            const std::uint32_t got = test::png_rgb(bgr, screen.width, x, y);
            const bool same = got == test::rgb_at(screen, x, y);
            m.same += same;
            ++m.all;
            if (y < text_rows) {
                m.text_same += same;
                ++m.text_all;
            }
        }
    return m;
}

TEST_F(WaylandTerminalE2e, TextTypedByTheTechnicianRunsInTheFocusedTerminalAndThePictureIsTheScreen) {
    const char* foot_path = test::terminal_path(test::TerminalKind::Foot);
    ASSERT_EQ(::access(foot_path, X_OK), 0) << foot_path << " is not installed: scripts/setup installs it";
    test::Terminal foot(test::TerminalKind::Foot, gnome(), tmp_.path(), {"sh"}, {"PS1=telvano$ "});
    const auto at = [](test::Cell want) {
        return [want](const Frame& f) {
            const auto c = test::filled_cursor(f);
            return c && c->cell == want;
        };
    };
    auto shown = screen_->until(test::terminal_on_screen, 20s);
    ASSERT_TRUE(shown && test::terminal_on_screen(*shown)) << "foot is not on screen\n" << foot.output();
    // The headless seat has a keyboard only once a session sends a key; the test's own session
    // keeps it for the whole test, so that foot has it before the host's first key. Its cursor
    // then fills, after the prompt.
    ASSERT_TRUE(screen_->session()->notify_keyboard_keycode(KEY_LEFTSHIFT, true));
    ASSERT_TRUE(screen_->session()->notify_keyboard_keycode(KEY_LEFTSHIFT, false));
    shown = screen_->until(at({kPromptEnd, 0}), 20s);
    ASSERT_TRUE(shown && at({kPromptEnd, 0})(*shown))
        << "foot has not the keyboard's focus, or sh no prompt\n"
        << foot.output();
    const std::uint32_t cell_h = test::filled_cursor(*shown)->height;

    test::HostProcess host(tmp_.path(), server_.address(), {"--lossless"}, gnome().env());
    std::uint32_t row = 0;
    for (const std::string transport : {"relay", "direct"}) {
        SCOPED_TRACE(transport);
        ++row;
        const fs::path written = tmp_.path() / ("ok-" + transport);
        const fs::path settled = tmp_.path() / ("settled-" + transport);
        const fs::path png = tmp_.path() / ("tela-" + transport + ".png");
        // The last picture is asked for once the screen shows the command run and the next prompt.
        const std::string script = "frames:1,text:echo telvano-ok > " + written.string() +
                                   ",key:enter,until-file:" + settled.string() + ",full,frames:1,bye";
        test::TechnicianProcess tech(
            test::TechnicianProcess::login_args(
                server_.address(), host.credentials(transport == "relay" ? 1 : 2),
                {"--transport", transport, "--script", script, "--png", png.string()}),
            tmp_.path() / ("tech-" + transport + ".out"));
        const auto now = screen_->until(at({kPromptEnd, row}), 30s);
        ASSERT_TRUE(now && at({kPromptEnd, row})(*now))
            << "the command did not run\n"
            << test::read_all(tmp_.path() / ("tech-" + transport + ".out")) << host.text();
        std::ofstream(settled).put('\n');
        const auto out = tech.wait(60s);
        ASSERT_EQ(out.status, 0) << out.text() << host.text();
        EXPECT_TRUE(out.has(transport == "direct" ? "transporte: direto" : "transporte: relay"))
            << out.text();
        EXPECT_EQ(test::read_all(written), "telvano-ok\n") << host.text();

        std::uint32_t w = 0, h = 0;
        const auto picture = test::read_png_bgr(png, w, h);
        ASSERT_TRUE(picture) << out.text();
        ASSERT_EQ(w, now->width);
        ASSERT_EQ(h, now->height);
        // The whole screen, and the rows of text alone (the prompts and the commands typed).
        const Match m = match(*picture, *now, (row + 1) * cell_h);
        EXPECT_GE(m.same * 10, m.all * 9) << m.same << " of " << m.all << " pixels";
        EXPECT_GE(m.text_same * 10, m.text_all * 9)
            << m.text_same << " of " << m.text_all << " pixels of text";
    }
    EXPECT_FALSE(host.has_line_containing("falha ao injetar entrada")) << host.text();
    host.stop();
}

}  // namespace
