// Sessions on a private headless GNOME session (gnome-shell at 1920x1080, the Wayland test client
// full screen over it), the real `telvano host` in it, the test rendezvous server and the test
// technician. Three measurements, each printed against its goal:
//
// - memory: the host's RSS before the first session and after every tenth of `--sessions` in a
//   row (each a first picture, a full picture asked for and received, then Bye; relayed and
//   direct in turn); after the last within 1.2 times of after the 10th.
// - pipewire: PipeWire killed mid-session, a full picture asked for while it is away, PipeWire
//   started again as the user's session manager does; the time from that start to the
//   technician's next picture, within 2 s, the worst of `--rounds`.
// - stop: the sharing stopped at the computer (what a click on the "×" of gnome-shell's
//   screen-sharing indicator does, through the test extension in tests/fixtures); the time
//   from the click to the technician's Bye, within 1 s, the worst of `--rounds`.
//
//   bench_wayland_sessions [--sessions N] [--rounds N] [PART...]
//   PART: memory, pipewire, stop (default: all)

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/child.hpp"
#include "support/gnome_session.hpp"
#include "support/host_process.hpp"
#include "support/rendezvous.hpp"
#include "support/technician.hpp"

namespace {

using namespace telvano::test;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr double kMemoryGoal = 1.2;  // RSS after the last session over RSS after the 10th
constexpr double kPictureAgainGoalMs = 2000;
constexpr double kStopGoalMs = 1000;

// The resident set of a process, in MiB.
double rss_mib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string l; std::getline(in, l);)
        if (l.starts_with("VmRSS:")) return std::stod(l.substr(6)) / 1024.0;
    throw std::runtime_error("sem VmRSS do host");
}

// Waits for a line of `file` that contains `part`; when it was seen, or none after `limit`.
std::optional<Clock::time_point> seen_in(const fs::path& file, const std::string& part,
                                         std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const auto now = Clock::now();
        std::ifstream in(file);
        for (std::string l; std::getline(in, l);)
            if (l.find(part) != std::string::npos) return now;
        if (now > deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// The host in the session, the server it registers with, and how many ID boxes it has shown.
struct Bench {
    GnomeSession& gnome;
    fs::path dir;
    Rendezvous server;
    std::unique_ptr<HostProcess> host;
    std::size_t boxes = 0;

    Bench(GnomeSession& g, fs::path d) : gnome(g), dir(std::move(d)) {
        fs::create_directories(dir);
        host = std::make_unique<HostProcess>(dir, server.address(), std::vector<std::string>{}, gnome.env());
    }

    // The credentials of the host's next wait for a technician.
    std::pair<std::string, std::string> next_wait() { return host->credentials(++boxes); }

    std::unique_ptr<TechnicianProcess> technician(const std::pair<std::string, std::string>& login,
                                                  const std::string& script, const fs::path& out,
                                                  bool direct = false) {
        return std::make_unique<TechnicianProcess>(
            TechnicianProcess::login_args(server.address(), login,
                                          {"--script", script, "--transport", direct ? "direct" : "relay"}),
            out);
    }
};

void expect_ok(TechnicianProcess& tech, const std::string& what) {
    const auto o = tech.wait(std::chrono::seconds(60));
    if (o.status != 0)
        throw std::runtime_error(what + ": o técnico terminou com " + std::to_string(o.status) + "\n" +
                                 o.text());
}

bool memory(GnomeSession& gnome, const fs::path& dir, int sessions) {
    Bench b(gnome, dir);
    auto login = b.next_wait();
    const double before = rss_mib(b.host->pid());
    std::printf("memory: RSS before the first session %.1f MiB\n", before);
    std::printf("%10s %10s\n", "sessions", "RSS MiB");
    double tenth = 0, last = 0;
    for (int n = 1; n <= sessions; ++n) {
        const fs::path out = dir / ("tech-" + std::to_string(n) + ".out");
        auto tech = b.technician(login, "frames:1,full,frames:1,bye", out, n % 2 == 0);
        expect_ok(*tech, "sessão " + std::to_string(n));
        // The host waits again once the session is over and done with.
        login = b.next_wait();
        last = rss_mib(b.host->pid());
        if (n == 10) tenth = last;
        if (n % 10 == 0 || n == sessions) std::printf("%10d %10.1f\n", n, last);
        std::fflush(stdout);
    }
    if (tenth == 0) {
        std::printf("memory: fewer than 10 sessions, no goal to hold them to\n");
        return true;
    }
    const double ratio = last / tenth;
    const bool met = ratio <= kMemoryGoal;
    std::printf("memory: after %d / after 10: %.2f, goal %.2f %s\n", sessions, ratio, kMemoryGoal,
                met ? "met" : "MISSED");
    return met;
}

// A technician session per round, whose script holds after its first picture until the file
// `held_prefix`-n is there and then goes on with `rest`; `round` brings about the round's event
// and returns how long it took, in ms. Prints each round and the worst against `goal_ms`.
bool timed_rounds(
    GnomeSession& gnome, const fs::path& dir, int rounds, const char* name, const char* what,
    const std::string& held_prefix, const std::string& rest, double goal_ms,
    const std::function<double(Bench&, int n, const fs::path& out, const fs::path& held)>& round) {
    Bench b(gnome, dir);
    std::printf("%s: %s\n", name, what);
    double worst = 0;
    for (int n = 1; n <= rounds; ++n) {
        const fs::path out = dir / ("tech-" + std::to_string(n) + ".out"),
                       held = dir / (held_prefix + std::to_string(n));
        auto tech = b.technician(b.next_wait(), "frames:1,until-file:" + held.string() + rest, out);
        if (!seen_in(out, "quadro 1: ")) throw std::runtime_error("sem primeiro quadro\n" + read_all(out));
        const double ms = round(b, n, out, held);
        worst = std::max(worst, ms);
        std::printf("  round %d: %.0f ms\n", n, ms);
        std::fflush(stdout);
        expect_ok(*tech, "rodada " + std::to_string(n));
    }
    const bool met = worst <= goal_ms;
    std::printf("%s: worst %.0f ms, goal %.0f ms %s\n", name, worst, goal_ms, met ? "met" : "MISSED");
    return met;
}

bool pipewire(GnomeSession& gnome, const fs::path& dir, int rounds) {
    // The full picture is asked for while PipeWire is away; the ping's answer says the host has
    // the request.
    return timed_rounds(
        gnome, dir, rounds, "pipewire", "from PipeWire's start to the technician's next picture", "perdido-",
        ",full,ping,frames:1,bye", kPictureAgainGoalMs,
        [&](Bench& b, int n, const fs::path& out, const fs::path& lost) {
            gnome.kill_pipewire();
            if (!b.host->await_line(std::regex("captura de tela interrompida"), static_cast<std::size_t>(n)))
                throw std::runtime_error("o host não disse que a captura parou\n" + b.host->text());
            std::ofstream(lost).put('\n');
            if (!seen_in(out, "recebido: Pong")) throw std::runtime_error("sem Pong\n" + read_all(out));
            const auto start = Clock::now();
            if (auto r = gnome.start_pipewire(); !r) throw std::runtime_error("PipeWire: " + r.error());
            const auto picture = seen_in(out, "quadro 2: ", std::chrono::seconds(30));
            if (!picture)
                throw std::runtime_error("nenhum quadro depois da volta do PipeWire\n" + read_all(out));
            return ms_between(start, *picture);
        });
}

bool stop(GnomeSession& gnome, const fs::path& dir, int rounds) {
    return timed_rounds(gnome, dir, rounds, "stop", "from the indicator's stop to the technician's Bye",
                        "responder-", ",bye", kStopGoalMs,
                        [&](Bench&, int, const fs::path& out, const fs::path& answer) {
                            const auto click = Clock::now();
                            auto stopped = gnome.stop_sharing();
                            if (!stopped) throw std::runtime_error(stopped.error());
                            if (*stopped == 0)
                                throw std::runtime_error("o indicador de compartilhamento não aparecia");
                            const auto bye = seen_in(out, "recebido: Bye", std::chrono::seconds(30));
                            if (!bye) throw std::runtime_error("o técnico não recebeu Bye\n" + read_all(out));
                            // The technician answers Bye, and the session ends as it should.
                            std::ofstream(answer).put('\n');
                            return ms_between(click, *bye);
                        });
}

}  // namespace

int main(int argc, char** argv) {
    int sessions = 100, rounds = 5;
    std::vector<std::string> parts;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if ((a == "--sessions" || a == "--rounds") && i + 1 < argc) {
            (a == "--sessions" ? sessions : rounds) = std::max(1, std::atoi(argv[++i]));
        } else if (a == "memory" || a == "pipewire" || a == "stop") {
            parts.push_back(a);
        } else {
            std::fprintf(stderr, "argumento desconhecido: %s\n", a.c_str());
            return 2;
        }
    }
    if (parts.empty()) parts = {"memory", "pipewire", "stop"};

    auto gnome = GnomeSession::start(
        {.width = 1920,
         .height = 1080,
         .extensions = {TELVANO_SOURCE_DIR "/tests/fixtures/gnome-shell/sharing-indicator@telvano.test"}});
    if (!gnome) {
        std::fprintf(stderr, "a sessão GNOME não iniciou: %s\n", gnome.error().c_str());
        return 1;
    }
    std::vector<std::string> client_env = (*gnome)->env();
    client_env.push_back("PATH=/usr/bin:/bin");
    Child client({TELVANO_BINARY_DIR "/tools/telvano-wayland-client", "--fullscreen"}, client_env);
    if (!client.wait_for("pronto", 1, std::chrono::seconds(20))) {
        std::fprintf(stderr, "o cliente de teste não apareceu: %s\n", client.output().c_str());
        return 1;
    }

    const fs::path dir = fs::temp_directory_path() / ("telvano-wayland-sessions-" + std::to_string(getpid()));
    int missed = 0;
    for (const std::string& part : parts) {
        try {
            const bool met = part == "memory"     ? memory(**gnome, dir / part, sessions)
                             : part == "pipewire" ? pipewire(**gnome, dir / part, rounds)
                                                  : stop(**gnome, dir / part, rounds);
            missed += !met;
        } catch (const std::exception& e) {
            std::printf("%s failed: %s\n", part.c_str(), e.what());
            ++missed;
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return missed == 0 ? 0 : 3;
}
