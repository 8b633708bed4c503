// Typing through IBus on a private headless GNOME session: the real `telvano host` in it, the test
// rendezvous server and the test technician typing lines into foot, xterm through IBus's XIM and
// gnome-text-editor (saved with Ctrl+S), on br and on us + br with br selected. With IBus as
// gnome-shell starts it, on a quiet machine and with `--busy` processes spinning, and once more
// without IBus. Prints the lines that arrived wrong (goal 0, at least 200 lines with IBus) and the
// milliseconds per character in the terminals (goal at most 30 with IBus on a quiet machine),
// beside the speed without IBus (goals: no line wrong, at most 2 ms per character).
//
//   bench_typing_ibus [--lines N] [--busy N]
//   --lines: lines per program and layout (default 20); --busy: busy processes (default 8)

#include <linux/input-event-codes.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/child.hpp"
#include "support/env_guard.hpp"
#include "support/gnome_session.hpp"
#include "support/host_process.hpp"
#include "support/rendezvous.hpp"
#include "support/technician.hpp"
#include "telvano/platform/remote_desktop.hpp"
#include "wayland/ibus_watch.hpp"

namespace {

using namespace telvano::test;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr double kWrongGoal = 0;
constexpr double kMsPerCharGoal = 30;
// Without IBus keys go at once, as before the pacing: well under a millisecond per character.
constexpr double kPlainMsPerCharGoal = 2;
constexpr std::size_t kLinesGoal = 200;

const std::vector<std::string> kLineSet = {
    "Olá Mundo, AÇÃO: ação! ü é ô à ñ ~ ^ < > | 123 {[]} ?/",
    "Ação à vovó: pôr, têm, lá, é, saúde, pinguim, agüentar; ÍNDIA, ÂNGELA, ÉRICA",
    "ÓCULOS, ÚLTIMO, À, MÃE, PÕE, AÇÚCAR, ÜBER e o fim.",
    "!\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~",
    "´ ¨ ^ ~ ` Não há pão; há sopa, café e maçã.",
};

enum class Target { Foot, XtermXim, Editor };
const char* name(Target t) {
    return t == Target::Foot ? "foot" : t == Target::XtermXim ? "xterm (XIM)" : "gnome-text-editor";
}

struct Result {
    std::size_t lines = 0, wrong = 0, chars = 0;
    double terminal_ms = 0;  // typing time in the terminals
    std::size_t terminal_chars = 0;
};

// One session of the host: a program on screen, the host typing `lines` into it.
class Run {
public:
    Run(GnomeSession& gnome, fs::path dir, bool ibus) : gnome_(gnome), dir_(std::move(dir)), ibus_(ibus) {
        host_ =
            std::make_unique<HostProcess>(dir_, server_.address(), std::vector<std::string>{}, gnome_.env());
    }

    // A technician session with `script`: whether it ended well.
    bool session(const std::string& script) {
        ++sessions_;
        TechnicianProcess tech(TechnicianProcess::login_args(server_.address(), host_->credentials(sessions_),
                                                             {"--script", script, "--end-wait-ms", "120000"}),
                               dir_ / ("tech-" + std::to_string(sessions_) + ".out"));
        const auto out = tech.wait(300s);
        if (out.status != 0) std::fprintf(stderr, "técnico falhou:\n%s\n", out.text().c_str());
        return out.status == 0;
    }

    void type(Target target, const std::vector<std::string>& lines, Result& r) {
        const fs::path file = dir_ / ("digitado-" + std::to_string(files_++) + ".txt");
        std::ofstream(file).flush();
        std::vector<std::string> env = gnome_.env();
        env.insert(env.end(), {"PATH=/usr/bin:/bin", "HOME=" + (dir_ / "home").string(), "LANG=C.UTF-8"});
        std::vector<std::string> argv;
        if (target == Target::Editor) {
            argv = {"/usr/bin/gnome-text-editor", "--standalone", file.string()};
        } else if (target == Target::Foot) {
            argv = {"/usr/bin/foot", "--fullscreen", "/bin/sh", "-c", "exec cat > " + file.string()};
        } else {
            env.push_back("XMODIFIERS=@im=ibus");
            argv = {"/usr/bin/xterm", "-fullscreen", "-e", "/bin/sh", "-c", "exec cat > " + file.string()};
        }
        // With IBus, the program is ready once an input context of its own has the focus (the
        // bench's own session keeps a keyboard on the seat, so it gets it without the host's).
        std::unique_ptr<telvano::platform::wayland::IbusWatch> ibus;
        if (ibus_) {
            auto address = telvano::platform::wayland::ibus_address();
            auto watch =
                address ? telvano::platform::wayland::IbusWatch::open(*address, 10s)
                        : std::expected<std::unique_ptr<telvano::platform::wayland::IbusWatch>, std::string>(
                              std::unexpected(address.error()));
            if (!watch)
                std::fprintf(stderr, "o barramento do IBus não pôde ser observado: %s\n",
                             watch.error().c_str());
            else
                ibus = std::move(*watch);
        }
        Child program(std::move(argv), std::move(env));
        if (ibus) {
            const auto deadline = Clock::now() + 30s;
            while (!ibus->context_focused() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
            if (!ibus->context_focused())
                std::fprintf(stderr, "%s: nenhum contexto de entrada do IBus tem o foco\n", name(target));
            // The host's own watch is the one that sees the typing.
            ibus.reset();
        }
        // And once a probe typed into it arrives whole, which is all there is to see without IBus.
        const std::string probe = "pronto";
        std::size_t offset = 0;
        bool ready = false;
        for (int i = 0; i < 20 && !ready; ++i) {
            if (i > 0 || !ibus) std::this_thread::sleep_for(500ms);
            const std::string s = target == Target::Editor
                                      ? "frames:1,key:ctrl+a,text:" + probe + ",key:ctrl+s,bye"
                                      : "frames:1,text:" + probe + ",key:enter,bye";
            if (!session(s)) continue;
            const std::string want = probe + "\n";
            for (const auto deadline = Clock::now() + 3s; Clock::now() < deadline && !ready;
                 std::this_thread::sleep_for(20ms)) {
                const std::string got = read_all(file);
                ready = target == Target::Editor ? got == want : got.ends_with(want);
                offset = got.size();
            }
        }
        if (!ready) {
            std::fprintf(stderr, "%s não ficou pronto:\n%s\n", name(target), program.output().c_str());
            r.lines += lines.size();
            r.wrong += lines.size();
            return;
        }
        std::string script = target == Target::Editor ? "key:ctrl+a" : "frames:1";
        std::string expected;
        std::size_t chars = 0;
        for (const std::string& l : lines) {
            script += ",text:" + script_text(l) + ",key:enter";
            expected += l + "\n";
            chars += l.size() + 1;
        }
        if (target == Target::Editor) {
            script += ",key:ctrl+s";
            expected += "\n";
            offset = 0;
        }
        script += ",bye";
        // From the session's start (its connection included) to the last line's arrival.
        const auto start = Clock::now();
        std::string got;
        if (session(script)) {
            for (const auto deadline = Clock::now() + 30s; Clock::now() < deadline;
                 std::this_thread::sleep_for(5ms)) {
                const std::string all = read_all(file);
                got = all.size() > offset ? all.substr(offset) : "";
                if (got.size() >= expected.size()) break;
            }
        }
        const auto end = Clock::now();
        std::vector<std::string> seen;
        for (std::size_t at = 0; at < got.size();) {
            const std::size_t nl = got.find('\n', at);
            seen.push_back(got.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
            if (nl == std::string::npos) break;
            at = nl + 1;
        }
        for (std::size_t i = 0; i < lines.size(); ++i) {
            ++r.lines;
            if (i >= seen.size() || seen[i] != lines[i]) {
                ++r.wrong;
                std::fprintf(stderr, "  %s: esperado «%s», chegou «%s»\n", name(target), lines[i].c_str(),
                             i < seen.size() ? seen[i].c_str() : "");
            }
        }
        r.chars += chars;
        if (target != Target::Editor) {
            r.terminal_ms += std::chrono::duration<double, std::milli>(end - start).count();
            r.terminal_chars += chars;
        }
    }

private:
    GnomeSession& gnome_;
    fs::path dir_;
    Rendezvous server_;
    bool ibus_;
    std::unique_ptr<HostProcess> host_;
    std::size_t sessions_ = 0, files_ = 0;
};

Result measure(bool ibus, std::size_t busy, std::size_t per) {
    Result r;
    auto gnome = GnomeSession::start({.input_method = ibus});
    if (!gnome) {
        std::fprintf(stderr, "a sessão GNOME não iniciou: %s\n", gnome.error().c_str());
        std::exit(1);
    }
    std::vector<std::unique_ptr<Child>> spinning;
    for (std::size_t i = 0; i < busy; ++i)
        spinning.push_back(
            std::make_unique<Child>(std::vector<std::string>{"/bin/sh", "-c", "while :; do :; done"},
                                    std::vector<std::string>{"PATH=/usr/bin:/bin"}));
    // This program's own calls (the keymap's, for the layouts) go to the session, as a program of it.
    for (const std::string& entry : (*gnome)->env()) {
        const auto eq = entry.find('=');
        ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
    }
    TempDir dir;
    fs::create_directories(dir.path() / "home");
    // With IBus, a session of the bench's own keeps a keyboard on the seat throughout, so that
    // the program has the keyboard's focus, and its input context IBus's, before the host's first
    // session and between them.
    std::shared_ptr<telvano::platform::remote_desktop::Session> seat;
    if (ibus) {
        auto opened = telvano::platform::remote_desktop::Session::open({});
        if (!opened || !(*opened)->notify_keyboard_keycode(KEY_LEFTSHIFT, true) ||
            !(*opened)->notify_keyboard_keycode(KEY_LEFTSHIFT, false)) {
            std::fprintf(stderr, "sem teclado próprio na sessão GNOME: %s\n",
                         opened ? "Shift falhou" : opened.error().c_str());
            std::exit(1);
        }
        seat = std::move(*opened);
    }
    Run run(**gnome, dir.path(), ibus);
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < per; ++i) lines.push_back(kLineSet[i % kLineSet.size()]);
    // The host follows GNOME's settings and waits for the compositor's keymap itself; the second
    // is as GNOME keeps them once the person switched from us to br.
    const std::vector<std::vector<std::string>> configs = {
        {"[('xkb', 'br')]"},
        {"[('xkb', 'br'), ('xkb', 'us')]", "[('xkb', 'us'), ('xkb', 'br')]"},
    };
    for (const auto& steps : configs) {
        for (const std::string& sources : steps) {
            if (auto e = (*gnome)->settings({"set", "org.gnome.desktop.input-sources", "sources", sources});
                !e)
                std::fprintf(stderr, "layouts: %s\n", e.error().c_str());
            std::this_thread::sleep_for(500ms);
        }
        for (const Target t : {Target::Foot, Target::XtermXim, Target::Editor}) run.type(t, lines, r);
    }
    return r;
}

void print(const char* what, const Result& r) {
    const double per_char = r.terminal_chars ? r.terminal_ms / double(r.terminal_chars) : 0;
    std::printf("%-28s %5zu linhas  %3zu erradas  %6.1f ms por caractere (terminais)\n", what, r.lines,
                r.wrong, per_char);
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t per = 20, busy = 8;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string opt = argv[i];
        if (opt == "--lines") per = std::stoul(argv[i + 1]);
        if (opt == "--busy") busy = std::stoul(argv[i + 1]);
    }
    const Result quiet = measure(true, 0, per);
    print("IBus, sem carga", quiet);
    const Result loaded = measure(true, busy, per);
    print(("IBus, " + std::to_string(busy) + " processos ocupados").c_str(), loaded);
    const Result plain = measure(false, 0, per);
    print("sem IBus", plain);

    const std::size_t lines = quiet.lines + loaded.lines, wrong = quiet.wrong + loaded.wrong;
    const double ms = quiet.terminal_chars ? quiet.terminal_ms / double(quiet.terminal_chars) : 0;
    const double plain_ms = plain.terminal_chars ? plain.terminal_ms / double(plain.terminal_chars) : 0;
    const bool ok = lines >= kLinesGoal && wrong <= kWrongGoal && ms <= kMsPerCharGoal &&
                    plain.wrong <= kWrongGoal && plain_ms <= kPlainMsPerCharGoal;
    std::printf(
        "\nmetas: linhas erradas com IBus %zu de %zu (meta 0 de pelo menos %zu); %.1f ms por caractere com "
        "IBus sem carga (meta <= %.0f); sem IBus %zu erradas de %zu (meta 0) e %.1f ms por caractere (meta "
        "<= %.0f): %s\n",
        wrong, lines, kLinesGoal, ms, kMsPerCharGoal, plain.wrong, plain.lines, plain_ms, kPlainMsPerCharGoal,
        ok ? "atingidas" : "NÃO atingidas");
    return ok ? 0 : 1;
}
