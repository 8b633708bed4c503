// Text the technician types through the real `telvano host` into a real terminal on the GNOME
// session, in the keyboard layout selected there: foot (a Wayland program) and xterm (an X
// program under Xwayland), each running cat into a file, so that every line is there byte for
// byte as the terminal received it. Brazilian Portuguese alone, then with US English first and
// Brazilian Portuguese selected; a line the layout cannot type is refused whole.

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/env_guard.hpp"
#include "support/host_process.hpp"
#include "support/rendezvous.hpp"
#include "support/technician.hpp"
#include "wayland/gnome_fixture.hpp"
#include "wayland/screen_capture.hpp"
#include "wayland/seat.hpp"
#include "wayland/terminal.hpp"

namespace {

using namespace telvano;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using core::screen::Frame;
using Strings = std::vector<std::string>;

const std::string kBr = "Portuguese (Brazil)", kUs = "English (US)";

struct Line {
    std::string text;
    bool typed;  // else refused, and the terminal gets the line's end alone
};

std::string printable_ascii() {
    std::string s;
    for (char c = '!'; c <= '~'; ++c) s += c;
    return s;
}

// Brazilian Portuguese has every accent of its words on dead keys, and ç on a key of its own;
// the signs of its dead keys take the dead key and a space, or the dead key twice.
const std::vector<Line> kLines = {
    {"Olá, mundo! 123", true},
    {"Ação à vovó: pôr, têm, lá, é, saúde, pinguim, agüentar; ÍNDIA, ÂNGELA, ÉRICA, ÓCULOS, "
     "ÚLTIMO, À, MÃE, PÕE, AÇÚCAR, ÜBER",
     true},
    {printable_ascii(), true},
    {"´ ¨ ^ ~ `", true},
    {"custa 5 €", false},
    {"fim", true},
};

// A text step's text: the script splits at commas.
std::string script_text(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == ',' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// The input sources set one after another, and the layouts of the compositor's keymap after each.
struct Config {
    std::string name;
    std::vector<std::pair<std::string, Strings>> steps;
};

const std::vector<Config> kConfigs = {
    {"br", {{"[('xkb', 'br')]", {kBr, kUs}}}},
    // As GNOME keeps them once the person switched from us to br: br stays the one in use.
    {"us and br, br selected",
     {{"[('xkb', 'br'), ('xkb', 'us')]", {kBr, kUs, kUs}},
      {"[('xkb', 'us'), ('xkb', 'br')]", {kUs, kBr, kUs}}}},
};

// Where the n-th line (from 1) containing `part` is in `lines`; none when there are fewer.
std::optional<std::size_t> nth_line(const Strings& lines, const std::string& part, std::size_t n) {
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find(part) != std::string::npos && --n == 0) return i;
    return std::nullopt;
}

class WaylandTypingE2e : public test::CompositorScreenTest,
                         public ::testing::WithParamInterface<test::TerminalKind> {
protected:
    test::TempDir tmp_;
    test::Rendezvous server_;
};

TEST_P(WaylandTypingE2e, EveryLineArrivesByteForByteInTheSelectedLayoutOrIsRefusedWhole) {
    const char* path = test::terminal_path(GetParam());
    ASSERT_EQ(::access(path, X_OK), 0) << path << " is not installed: scripts/setup installs it";
    struct Restore {
        test::GnomeSession& g;
        ~Restore() { EXPECT_EQ(test::use_sources(g, "[]", {kUs, kUs}), ""); }
    } restore{gnome()};

    const fs::path typed = tmp_.path() / "digitado.txt";
    test::Terminal terminal(GetParam(), gnome(), tmp_.path(),
                            {"/bin/sh", "-c", "exec cat > " + typed.string()});
    auto shown = screen_->until(test::terminal_on_screen, 20s);
    ASSERT_TRUE(shown && test::terminal_on_screen(*shown)) << "the terminal is not on screen\n"
                                                           << terminal.output();
    // The test's own session keeps a keyboard on the seat throughout, so that the terminal has
    // the keyboard's focus (its cursor fills) before the host's first session and between them.
    ASSERT_TRUE(screen_->session()->notify_keyboard_keycode(KEY_LEFTSHIFT, true));
    ASSERT_TRUE(screen_->session()->notify_keyboard_keycode(KEY_LEFTSHIFT, false));
    const auto at_start = [](const Frame& f) {
        const auto c = test::filled_cursor(f);
        return c && c->cell == test::Cell{0, 0};
    };
    shown = screen_->until(at_start, 20s);
    ASSERT_TRUE(shown && at_start(*shown)) << "the terminal has not the keyboard's focus\n"
                                           << terminal.output();

    std::string script = "frames:1";
    for (const Line& l : kLines) script += ",text:" + script_text(l.text) + ",key:enter";
    script += ",bye";

    test::HostProcess host(tmp_.path(), server_.address(), {}, gnome().env());
    std::string expected;
    std::size_t session = 0;
    for (const Config& config : kConfigs) {
        SCOPED_TRACE(config.name);
        for (const auto& [sources, layouts] : config.steps)
            ASSERT_EQ(test::use_sources(gnome(), sources, layouts), "");
        ++session;
        test::TechnicianProcess tech(test::TechnicianProcess::login_args(
                                         server_.address(), host.credentials(session), {"--script", script}),
                                     tmp_.path() / ("tech-" + std::to_string(session) + ".out"));
        const auto out = tech.wait(60s);
        ASSERT_EQ(out.status, 0) << out.text() << host.text();

        for (const Line& l : kLines) expected += (l.typed ? l.text : "") + "\n";
        std::string got;
        for (const auto deadline = std::chrono::steady_clock::now() + 20s;
             std::chrono::steady_clock::now() < deadline && got.size() < expected.size();
             std::this_thread::sleep_for(20ms))
            got = test::read_all(typed);
        EXPECT_EQ(got, expected) << host.text() << terminal.output();

        // The refusal names what could not be typed; input works again with the next text only.
        const std::string refusal =
            "falha ao injetar entrada: injeção de entrada: o layout do teclado em uso (Portuguese (Brazil)) "
            "não "
            "tem como digitar «€» (U+20AC); nada do texto foi digitado";
        const std::string works = "injeção de entrada voltou a funcionar";
        ASSERT_TRUE(host.await_line(std::regex(works), session)) << host.text();
        const Strings lines = host.lines();
        const auto refused = nth_line(lines, refusal, session), again = nth_line(lines, works, session);
        ASSERT_TRUE(refused) << host.text();
        EXPECT_LT(*refused, *again) << host.text();
    }
    const Strings lines = host.lines();
    EXPECT_FALSE(nth_line(lines, "falha ao injetar entrada", session + 1)) << "only the refusals\n"
                                                                           << host.text();
    host.stop();
}

INSTANTIATE_TEST_SUITE_P(Terminals, WaylandTypingE2e,
                         ::testing::Values(test::TerminalKind::Foot, test::TerminalKind::Xterm),
                         [](const auto& info) {
                             return std::string(info.param == test::TerminalKind::Foot ? "Foot" : "Xterm");
                         });

}  // namespace
