// Text and key combinations the technician types through the real `telvano host` into real
// programs on the GNOME session, with IBus as gnome-shell starts it, in the keyboard layout
// selected there: foot (a Wayland program, text input through IBus) and xterm (an X program under
// Xwayland, through IBus's XIM), each running cat into a file, so that every line is there byte
// for byte as the terminal received it; and gnome-text-editor (GTK 4), which saves with Ctrl+S.
// Brazilian Portuguese alone, then with US English first and Brazilian Portuguese selected, then
// Portugal's layout and US international, whose dead keys lie elsewhere; a line the layout cannot
// type is refused whole.

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "support/env_guard.hpp"
#include "support/host_process.hpp"
#include "support/rendezvous.hpp"
#include "support/technician.hpp"
#include "wayland/gnome_fixture.hpp"
#include "wayland/ibus_watch.hpp"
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

// Typed after the lines: capitals, accents, signs and AltGr's around every change of modifiers.
const std::string kMixed = "Olá Mundo, AÇÃO: ação! ü é ô à ñ ~ ^ < > | 123 {[]} ?/";
// The input sources set one after another, and the layouts of the compositor's keymap after each;
// whether the layout in use types the Euro sign.
struct Config {
    std::string name;
    std::vector<std::pair<std::string, Strings>> steps;
    bool euro;
};

const std::vector<Config> kConfigs = {
    {"br", {{"[('xkb', 'br')]", {kBr, kUs}}}, false},
    // As GNOME keeps them once the person switched from us to br: br stays the one in use.
    {"us and br, br selected",
     {{"[('xkb', 'br'), ('xkb', 'us')]", {kBr, kUs, kUs}},
      {"[('xkb', 'us'), ('xkb', 'br')]", {kUs, kBr, kUs}}},
     false},
    {"pt", {{"[('xkb', 'pt')]", {"Portuguese", kUs}}}, true},
    {"us intl", {{"[('xkb', 'us+intl')]", {"English (US, intl., with dead keys)", kUs}}}, true},
};

enum class Target { Foot, XtermXim, Editor };

// Where the n-th line (from 1) containing `part` is in `lines`; none when there are fewer.
std::optional<std::size_t> nth_line(const Strings& lines, const std::string& part, std::size_t n) {
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find(part) != std::string::npos && --n == 0) return i;
    return std::nullopt;
}

// gnome-text-editor on one file, with a home of its own.
class Editor {
public:
    Editor(test::GnomeSession& session, const fs::path& dir, const fs::path& file) {
        fs::create_directories(dir / "editor-home");
        std::vector<std::string> env = session.env();
        env.insert(env.end(),
                   {"PATH=/usr/bin:/bin", "HOME=" + (dir / "editor-home").string(), "LANG=C.UTF-8"});
        child_ = std::make_unique<test::Child>(
            std::vector<std::string>{"/usr/bin/gnome-text-editor", "--standalone", file.string()},
            std::move(env));
    }
    const std::string& output() const { return child_->output(); }

private:
    std::unique_ptr<test::Child> child_;
};

class WaylandTypingE2e : public test::CompositorScreenTest, public ::testing::WithParamInterface<Target> {
protected:
    test::TempDir tmp_;
    test::Rendezvous server_;
};

TEST_P(WaylandTypingE2e, EveryLineAndCombinationArrivesByteForByteThroughIbusOrIsRefusedWhole) {
    const Target target = GetParam();
    const char* path = target == Target::Foot       ? test::terminal_path(test::TerminalKind::Foot)
                       : target == Target::XtermXim ? test::terminal_path(test::TerminalKind::Xterm)
                                                    : "/usr/bin/gnome-text-editor";
    ASSERT_EQ(::access(path, X_OK), 0) << path << " is not installed: scripts/setup installs it";
    struct Restore {
        test::GnomeSession& g;
        ~Restore() { EXPECT_EQ(test::use_sources(g, "[]", {kUs, kUs}), ""); }
    } restore{gnome()};

    // The program takes its keys through IBus once an input context of its own has the focus.
    auto address = platform::wayland::ibus_address();
    ASSERT_TRUE(address) << "gnome-shell started no ibus-daemon: " << address.error();
    auto ibus = platform::wayland::IbusWatch::open(*address, 10s);
    ASSERT_TRUE(ibus) << ibus.error();

    const fs::path typed = tmp_.path() / "digitado.txt";
    std::unique_ptr<test::Terminal> terminal;
    std::unique_ptr<Editor> editor;
    if (target == Target::Editor) {
        std::ofstream(typed).flush();
        editor = std::make_unique<Editor>(gnome(), tmp_.path(), typed);
    } else {
        terminal = std::make_unique<test::Terminal>(
            target == Target::Foot ? test::TerminalKind::Foot : test::TerminalKind::Xterm, gnome(),
            tmp_.path(), std::vector<std::string>{"/bin/sh", "-c", "exec cat > " + typed.string()},
            target == Target::XtermXim ? Strings{"XMODIFIERS=@im=ibus"} : Strings{});
    }
    const auto output = [&] { return terminal ? terminal->output() : editor->output(); };
    // The test's own session keeps a keyboard on the seat throughout, so that the program has the
    // keyboard's focus before the host's first session and between them.
    ASSERT_TRUE(screen_->session()->notify_keyboard_keycode(KEY_LEFTSHIFT, true));
    ASSERT_TRUE(screen_->session()->notify_keyboard_keycode(KEY_LEFTSHIFT, false));
    if (terminal) {
        const auto at_start = [](const Frame& f) {
            const auto c = test::filled_cursor(f);
            return c && c->cell == test::Cell{0, 0};
        };
        auto shown = screen_->until(at_start, 20s);
        ASSERT_TRUE(shown && at_start(*shown)) << "the terminal has not the keyboard's focus\n" << output();
    }
    for (const auto deadline = std::chrono::steady_clock::now() + 20s;
         !(*ibus)->context_focused() && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE((*ibus)->context_focused()) << "no input context of IBus has the focus\n" << output();
    ibus->reset();

    // A terminal hands Ctrl+A on as its control character, Shift+Tab as CSI Z; the editor selects
    // everything with Ctrl+A, leaves a line without indent as it is with Shift+Tab, and saves with
    // Ctrl+S, adding the last line's end. The editor's text ends with the session's number, so
    // that each save shows its own session typed to the end.
    std::string lines_script;
    for (const Line& l : kLines) lines_script += ",text:" + test::script_text(l.text) + ",key:enter";
    lines_script += ",text:" + test::script_text(kMixed) + ",key:enter";
    const auto end_of = [](std::size_t session) { return "Fim " + std::to_string(session) + "."; };
    const auto script_of = [&](std::size_t session) {
        return target == Target::Editor
                   ? "frames:1,key:ctrl+a" + lines_script +
                         ",text:palavra,key:shift+tab,text:" + test::script_text(end_of(session)) +
                         ",key:ctrl+s,bye"
                   : "frames:1" + lines_script +
                         ",key:ctrl+a,text:palavra,key:shift+tab,text:Fim.,key:enter,bye";
    };

    test::HostProcess host(tmp_.path(), server_.address(), {}, gnome().env());
    std::string expected;
    std::size_t session = 0, refusals = 0;
    for (const Config& config : kConfigs) {
        SCOPED_TRACE(config.name);
        for (const auto& [sources, layouts] : config.steps)
            ASSERT_EQ(test::use_sources(gnome(), sources, layouts), "");
        ++session;
        // Paced by IBus, the host takes some seconds for a script's ~320 characters: longer than
        // the technician waits for the session's end by default.
        test::TechnicianProcess tech(
            test::TechnicianProcess::login_args(server_.address(), host.credentials(session),
                                                {"--script", script_of(session), "--end-wait-ms", "60000"}),
            tmp_.path() / ("tech-" + std::to_string(session) + ".out"));
        const auto out = tech.wait(120s);
        ASSERT_EQ(out.status, 0) << out.text() << host.text();

        std::string lines;
        for (const Line& l : kLines) lines += (l.typed || config.euro ? l.text : "") + "\n";
        lines += kMixed + "\n";
        if (target == Target::Editor)
            expected = lines + "palavra" + end_of(session) + "\n";
        else
            expected += lines + "\x01palavra\x1b[ZFim.\n";
        std::string got;
        for (const auto deadline = std::chrono::steady_clock::now() + 20s;
             std::chrono::steady_clock::now() < deadline && got != expected;
             std::this_thread::sleep_for(20ms))
            got = test::read_all(typed);
        EXPECT_EQ(got, expected) << host.text() << output();

        // The refusal names what could not be typed; input works again with the next text only.
        if (config.euro) continue;
        ++refusals;
        const std::string refusal =
            "falha ao injetar entrada: injeção de entrada: o layout do teclado em uso (Portuguese (Brazil)) "
            "não tem como digitar «€» (U+20AC); nada do texto foi digitado";
        const std::string works = "injeção de entrada voltou a funcionar";
        ASSERT_TRUE(host.await_line(std::regex(works), refusals)) << host.text();
        const Strings host_lines = host.lines();
        const auto refused = nth_line(host_lines, refusal, refusals),
                   again = nth_line(host_lines, works, refusals);
        ASSERT_TRUE(refused) << host.text();
        EXPECT_LT(*refused, *again) << host.text();
    }
    const Strings lines = host.lines();
    EXPECT_FALSE(nth_line(lines, "falha ao injetar entrada", refusals + 1)) << "only the refusals\n"
                                                                            << host.text();
    EXPECT_FALSE(nth_line(lines, "o IBus não respondeu", 1)) << host.text();
    host.stop();
}

INSTANTIATE_TEST_SUITE_P(Programs, WaylandTypingE2e,
                         ::testing::Values(Target::Foot, Target::XtermXim, Target::Editor),
                         [](const auto& info) {
                             switch (info.param) {
                                 case Target::Foot: return std::string("Foot");
                                 case Target::XtermXim: return std::string("XtermXim");
                                 case Target::Editor: return std::string("TextEditor");
                             }
                             return std::string();
                         });

}  // namespace
