// The whole screen path on one machine: Xvfb at 1920x1080, x_scene drawing at 30 frames/s, the
// real `telvano host` capturing it, the test rendezvous server and the test technician
// acknowledging every frame. Prints frames/s, bytes per frame and the host's CPU per frame
// (utime + stime of the host process over the measured window), beside what a full-screen
// MIT-SHM grab and a memcmp of two frames cost in the same run.
//
// office-wayland runs the office scene on a private headless GNOME session at 1920x1080 instead:
// x_scene on its Xwayland, covering the monitor, and the host in the session, so that it captures
// through the compositor's screen-cast stream; relayed. Below its row: the compositor's CPU per
// frame (mutter), Xwayland's and PipeWire's, over the same window.
//
//   bench_screen_path [--seconds N] [--rounds N] [--baseline BUILD] [WORKLOAD...]
//   WORKLOAD: office-relay, office-direct, video-relay, video-direct, office-gdi, office-wayland
//   (default: all; office-wayland brings office-relay along, which it is measured against)
//
// Where a scene ran both relayed and direct, the direct/relay ratio of host CPU per frame is
// printed beside its goal; so is Wayland / X11 damage path for the office scene, relayed. With
// --baseline, the relayed workloads run in turn with this build's host and with that of another
// build folder (an earlier version's), --rounds times each (3 by default; 1 without a baseline),
// the order swapped every round so that a drift of the machine's load weighs on both alike. Every
// row shows the median over its rounds and their range; the last table, the ratio of the two
// medians with the range of the per-round ratios, against the goal.

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/gnome_session.hpp"
#include "support/host_process.hpp"
#include "support/process.hpp"
#include "support/rendezvous.hpp"
#include "support/technician.hpp"
#include "support/xvfb.hpp"

// Xlib last: its macros clash with the test helpers' headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

namespace {

using namespace telvano::test;
using Clock = std::chrono::steady_clock;

struct Workload {
    std::string name;
    bool video = false;
    bool direct = false;
    bool gdi = false;
    double goal_ms = 0;  // 0: a ratio to another workload's, checked below the table
    bool wayland = false;
};

const Workload kWorkloads[] = {
    {"office-relay", false, false, false, 2.5}, {"office-direct", false, true, false, 3.0},
    {"video-relay", true, false, false, 6.0},   {"video-direct", true, true, false, 6.6},
    {"office-gdi", false, false, true, 25.0},   {"office-wayland", false, false, false, 0, true},
};

// Host CPU per frame of the Wayland case over that of the X11 damage path on the same scene.
constexpr double kWaylandOverX11 = 1.1;
// Host CPU per frame of the relayed X workloads against the baseline's, at most.
constexpr double kOverBaseline = 0.85;

// utime + stime of a process, in seconds.
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = all.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(all.substr(close + 2));
    std::vector<std::string> f;
    for (std::string s; rest >> s;) f.push_back(s);
    // After the command: state is field 3, utime 14 and stime 15.
    if (f.size() < 13) return 0;
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    return (std::stod(f[11]) + std::stod(f[12])) / tick;
}

// The child of `parent` whose command is `comm`, or -1.
pid_t child_named(pid_t parent, const std::string& comm) {
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "stat");
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto open = all.find('('), close = all.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(all.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && all.substr(open + 1, close - open - 1) == comm) return std::stoi(name);
    }
    return -1;
}

struct FrameLog {
    std::uint64_t last_seq = 0;
    std::map<std::uint64_t, std::uint64_t> bytes;  // per frame number
};

FrameLog read_frames(const HostProcess& host) {
    static const std::regex sent(R"(quadro enviado seq=(\d+) blocos=\d+ bytes=(\d+))");
    FrameLog log;
    for (const auto& l : host.lines()) {
        std::smatch m;
        if (!std::regex_search(l, m, sent)) continue;
        const std::uint64_t seq = std::stoull(m[1].str());
        log.bytes[seq] = std::stoull(m[2].str());
        log.last_seq = std::max(log.last_seq, seq);
    }
    return log;
}

struct Result {
    double fps = 0;
    double bytes_per_frame = 0;
    double cpu_ms_per_frame = 0;
    // The Wayland case: per frame over the same window; negative where the process was not found.
    double compositor_ms_per_frame = -1;
    double xwayland_ms_per_frame = -1;
    double pipewire_ms_per_frame = -1;
    double compositor_ms_per_second = -1;
};

// Where a workload runs: the X display for x_scene, and the host's environment beyond its own.
struct Desktop {
    std::string display;
    std::vector<std::string> scene_env;  // none: the benchmark's own
    std::vector<std::string> host_env;
    const GnomeSession* gnome = nullptr;
};

Result run(const Workload& w, const Desktop& desktop, int seconds, const std::filesystem::path& dir,
           const std::string& host_binary) {
    std::filesystem::create_directories(dir);
    ChildLaunch scene;
    scene.argv = {TELVANO_BINARY_DIR "/bench/x_scene",
                  "--display",
                  desktop.display,
                  "--scene",
                  w.video ? "video" : "office",
                  "--fps",
                  "30",
                  "--seconds",
                  std::to_string(seconds + 30)};
    if (!desktop.scene_env.empty()) scene.env = desktop.scene_env;
    scene.out_file = dir / "scene.out";
    scene.err_too = true;
    const pid_t scene_pid = start_child(std::move(scene), "x_scene não iniciou").pid;

    Rendezvous server;
    std::vector<std::string> flags = {"--server-key", server_public_key_hex()};
    if (w.gdi) flags.push_back("--gdi");
    std::vector<std::string> env = desktop.host_env;
    env.push_back("SPDLOG_LEVEL=telvano_core::screen::stream=debug,info");
    HostProcess host(dir, server.address(), flags, env, host_binary);
    const auto creds = host.credentials();
    std::vector<std::string> more = {"--script", "wait:" + std::to_string((seconds + 4) * 1000) + ",bye",
                                     "--transport", w.direct ? "direct" : "relay"};
    TechnicianProcess tech(TechnicianProcess::login_args(server.address(), creds, more),
                           dir / "technician.out");

    // Warm up: the first full picture and a couple of seconds of steady state.
    if (!host.await_line(std::regex("sessão autenticada"), 1, std::chrono::seconds(20)))
        throw std::runtime_error("sem sessão:\n" + host.text());
    std::this_thread::sleep_for(std::chrono::seconds(2));

    // The session's own processes, measured over the same window as the host.
    std::vector<pid_t> others;
    if (desktop.gnome) {
        const pid_t mutter = desktop.gnome->compositor_pid();
        others = {mutter, child_named(mutter, "Xwayland"), desktop.gnome->pipewire_pid()};
    }
    const auto cpu_of = [](pid_t pid) { return pid > 0 ? cpu_seconds(pid) : 0.0; };

    const FrameLog a = read_frames(host);
    const double cpu0 = cpu_seconds(host.pid());
    std::vector<double> others0;
    for (pid_t p : others) others0.push_back(cpu_of(p));
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const FrameLog b = read_frames(host);
    const double cpu1 = cpu_seconds(host.pid());
    std::vector<double> others1;
    for (pid_t p : others) others1.push_back(cpu_of(p));
    const auto t1 = Clock::now();

    tech.wait(std::chrono::seconds(30));
    host.stop();
    signal_and_reap(scene_pid, SIGTERM);

    Result r;
    const double wall = std::chrono::duration<double>(t1 - t0).count();
    const std::uint64_t frames = b.last_seq - a.last_seq;
    if (frames == 0) throw std::runtime_error(w.name + ": nenhum quadro no intervalo medido");
    std::uint64_t bytes = 0;
    for (auto it = b.bytes.upper_bound(a.last_seq); it != b.bytes.end(); ++it) bytes += it->second;
    r.fps = static_cast<double>(frames) / wall;
    r.bytes_per_frame = static_cast<double>(bytes) / static_cast<double>(frames);
    r.cpu_ms_per_frame = (cpu1 - cpu0) * 1000.0 / static_cast<double>(frames);
    double* per_frame[] = {&r.compositor_ms_per_frame, &r.xwayland_ms_per_frame, &r.pipewire_ms_per_frame};
    for (std::size_t i = 0; i < others.size(); ++i)
        if (others[i] > 0) *per_frame[i] = (others1[i] - others0[i]) * 1000.0 / static_cast<double>(frames);
    if (!others.empty() && others[0] > 0)
        r.compositor_ms_per_second = (others1[0] - others0[0]) * 1000.0 / wall;
    return r;
}

// The physical reference of this machine: a full-screen MIT-SHM grab and a memcmp of two frames.
struct Reference {
    double grab_ms = 0;
    double memcmp_ms = 0;
};

std::string fmt_ms(double ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f ms", ms);
    return text;
}

// Several runs of one workload: each figure's median, and the range of the host's CPU per frame.
struct Rounds {
    std::vector<Result> runs;
    Result median;
    double cpu_min = 0, cpu_max = 0;
};

double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

Rounds summarize(std::vector<Result> runs) {
    Rounds out;
    const auto median = [&](double Result::*field) {
        std::vector<double> v;
        for (const Result& r : runs) v.push_back(r.*field);
        return median_of(std::move(v));
    };
    for (double Result::*field :
         {&Result::fps, &Result::bytes_per_frame, &Result::cpu_ms_per_frame, &Result::compositor_ms_per_frame,
          &Result::xwayland_ms_per_frame, &Result::pipewire_ms_per_frame, &Result::compositor_ms_per_second})
        out.median.*field = median(field);
    const auto [lo, hi] = std::minmax_element(runs.begin(), runs.end(), [](const Result& a, const Result& b) {
        return a.cpu_ms_per_frame < b.cpu_ms_per_frame;
    });
    out.cpu_min = lo->cpu_ms_per_frame;
    out.cpu_max = hi->cpu_ms_per_frame;
    out.runs = std::move(runs);
    return out;
}

// " (median of 3: 1.90-2.20 ms)", or nothing for a single run.
std::string spread(const Rounds& r) {
    if (r.runs.size() < 2) return "";
    char text[64];
    std::snprintf(text, sizeof text, " (median of %zu: %.2f-%.2f ms)", r.runs.size(), r.cpu_min, r.cpu_max);
    return text;
}

Reference reference(const std::string& display) {
    Reference ref;
    Display* d = XOpenDisplay(display.c_str());
    if (d == nullptr) throw std::runtime_error("XOpenDisplay");
    const int s = DefaultScreen(d);
    const unsigned w = DisplayWidth(d, s), h = DisplayHeight(d, s);
    XShmSegmentInfo shm{};
    XImage* img = XShmCreateImage(d, DefaultVisual(d, s), DefaultDepth(d, s), ZPixmap, nullptr, &shm, w, h);
    shm.shmid = shmget(IPC_PRIVATE, std::size_t(img->bytes_per_line) * h, IPC_CREAT | 0600);
    shm.shmaddr = img->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
    shm.readOnly = False;
    XShmAttach(d, &shm);
    XSync(d, False);
    shmctl(shm.shmid, IPC_RMID, nullptr);
    constexpr int kGrabs = 60;
    auto t = Clock::now();
    for (int i = 0; i < kGrabs; ++i) XShmGetImage(d, RootWindow(d, s), img, 0, 0, AllPlanes);
    ref.grab_ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count() / kGrabs;
    XShmDetach(d, &shm);
    shmdt(shm.shmaddr);
    img->data = nullptr;
    XDestroyImage(img);
    XCloseDisplay(d);

    const std::size_t n = std::size_t(w) * h * 4;
    std::vector<unsigned char> x(n, 1), y(n, 1);
    y[n - 1] = 2;
    constexpr int kCompares = 100;
    volatile int sink = 0;
    t = Clock::now();
    for (int i = 0; i < kCompares; ++i) {
        x[i] = 1;  // keeps the compiler from hoisting the compare
        sink = sink + std::memcmp(x.data(), y.data(), n);
    }
    ref.memcmp_ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count() / kCompares;
    return ref;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 10;
    int rounds = 0;  // 0: 3 against a baseline, else 1
    std::vector<Workload> chosen;
    const std::string host_binary = TELVANO_BINARY_DIR "/app/telvano";
    std::string baseline;  // another build's host
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) {
            seconds = std::atoi(argv[++i]);
            continue;
        }
        if (a == "--rounds" && i + 1 < argc) {
            rounds = std::atoi(argv[++i]);
            if (rounds < 1) {
                std::fprintf(stderr, "--rounds: um número a partir de 1\n");
                return 2;
            }
            continue;
        }
        if (a == "--baseline" && i + 1 < argc) {
            baseline = std::string(argv[++i]) + "/app/telvano";
            if (access(baseline.c_str(), X_OK) != 0) {
                std::fprintf(stderr, "sem o programa da linha de base: %s\n", baseline.c_str());
                return 2;
            }
            continue;
        }
        bool found = false;
        for (const auto& w : kWorkloads)
            if (w.name == a) chosen.push_back(w), found = true;
        if (!found) {
            std::fprintf(stderr, "carga desconhecida: %s\n", a.c_str());
            return 2;
        }
    }
    if (chosen.empty()) chosen.assign(std::begin(kWorkloads), std::end(kWorkloads));
    if (rounds == 0) rounds = baseline.empty() ? 1 : 3;
    // The Wayland case is measured against the X11 damage path of the same run: that one first.
    const auto named = [&](const std::string& name) {
        return std::find_if(chosen.begin(), chosen.end(), [&](const Workload& w) { return w.name == name; });
    };
    if (const auto wl = named("office-wayland"); wl != chosen.end()) {
        const Workload wayland = *wl;
        chosen.erase(wl);
        if (named("office-relay") == chosen.end()) chosen.push_back(kWorkloads[0]);
        chosen.push_back(wayland);
    }

    auto x = Xvfb::start_with("1920x1080x24", {});
    if (!x) {
        std::fprintf(stderr, "Xvfb: %s\n", x.error().c_str());
        return 1;
    }
    const std::string display = (*x)->display();
    const auto dir =
        std::filesystem::temp_directory_path() / ("telvano-screen-path-" + std::to_string(getpid()));

    const Reference ref = reference(display);
    std::printf("reference: full-screen MIT-SHM grab %.2f ms, memcmp of two 1920x1080 frames %.2f ms\n\n",
                ref.grab_ms, ref.memcmp_ms);
    std::printf("%-14s %8s %14s %16s %8s\n", "workload", "frames/s", "bytes/frame", "host CPU/frame", "goal");
    int missed = 0;
    std::map<std::string, Result> results;
    std::map<std::string, Rounds> now_rounds;
    std::map<std::string, Rounds> baseline_rounds;
    for (const auto& w : chosen) {
        try {
            Desktop desktop{display, {}, {"DISPLAY=" + display}, nullptr};
            std::unique_ptr<GnomeSession> gnome;
            double goal_ms = w.goal_ms;
            if (w.wayland) {
                const auto x11 = results.find("office-relay");
                if (x11 == results.end())
                    throw std::runtime_error("sem a medida de office-relay para comparar");
                goal_ms = kWaylandOverX11 * x11->second.cpu_ms_per_frame;
                // Started here, so that its idle processes do not weigh on the X11 cases.
                auto s = GnomeSession::start({.width = 1920, .height = 1080});
                if (!s) throw std::runtime_error("a sessão GNOME não iniciou: " + s.error());
                gnome = std::move(*s);
                desktop = Desktop{gnome->x_display(),
                                  {"PATH=/usr/bin:/bin", "XAUTHORITY=" + gnome->xauthority()},
                                  gnome->env(),
                                  gnome.get()};
            }
            const bool against_baseline = !baseline.empty() && !w.direct && !w.gdi;
            std::vector<Result> now_runs, base_runs;
            for (int round = 0; round < rounds; ++round) {
                const std::string tag = w.name + "-" + std::to_string(round);
                const bool baseline_first = against_baseline && round % 2 == 1;
                if (baseline_first)
                    base_runs.push_back(run(w, desktop, seconds, dir / (tag + "-baseline"), baseline));
                now_runs.push_back(run(w, desktop, seconds, dir / tag, host_binary));
                if (against_baseline && !baseline_first)
                    base_runs.push_back(run(w, desktop, seconds, dir / (tag + "-baseline"), baseline));
            }
            const Rounds now = summarize(std::move(now_runs));
            now_rounds[w.name] = now;
            const Result r = now.median;
            results[w.name] = r;
            const bool met = r.cpu_ms_per_frame <= goal_ms;
            missed += !met;
            std::printf("%-14s %8.1f %14.0f %13.2f ms %5.1f ms %s%s\n", w.name.c_str(), r.fps,
                        r.bytes_per_frame, r.cpu_ms_per_frame, goal_ms, met ? "met" : "MISSED",
                        spread(now).c_str());
            if (w.wayland) {
                const auto shown = [](double ms) { return ms < 0 ? std::string("?") : fmt_ms(ms); };
                std::printf("%-14s compositor CPU/frame: mutter %s, Xwayland %s, PipeWire %s; mutter %s/s\n",
                            "", shown(r.compositor_ms_per_frame).c_str(),
                            shown(r.xwayland_ms_per_frame).c_str(), shown(r.pipewire_ms_per_frame).c_str(),
                            shown(r.compositor_ms_per_second).c_str());
            }
            if (against_baseline) {
                const Rounds base = summarize(std::move(base_runs));
                baseline_rounds[w.name] = base;
                const Result b = base.median;
                std::printf("%-14s %8.1f %14.0f %13.2f ms %8s (baseline)%s\n", "", b.fps, b.bytes_per_frame,
                            b.cpu_ms_per_frame, "", spread(base).c_str());
                if (w.wayland)
                    std::printf("%-14s compositor CPU (baseline): mutter %s/frame, %s/s\n", "",
                                fmt_ms(b.compositor_ms_per_frame).c_str(),
                                fmt_ms(b.compositor_ms_per_second).c_str());
            }
        } catch (const std::exception& e) {
            std::printf("%-14s failed: %s\n", w.name.c_str(), e.what());
            ++missed;
        }
        std::fflush(stdout);
    }
    constexpr double kDirectOverRelay = 1.1;
    bool ratio_header = false;
    for (const char* scene : {"office", "video"}) {
        const auto relay = results.find(std::string(scene) + "-relay");
        const auto direct = results.find(std::string(scene) + "-direct");
        if (relay == results.end() || direct == results.end()) continue;
        if (!ratio_header) std::printf("\n%-14s %16s %8s\n", "scene", "direct / relay", "goal");
        ratio_header = true;
        const double ratio = direct->second.cpu_ms_per_frame / relay->second.cpu_ms_per_frame;
        const bool met = ratio <= kDirectOverRelay;
        missed += !met;
        std::printf("%-14s %16.2f %8.2f %s\n", scene, ratio, kDirectOverRelay, met ? "met" : "MISSED");
    }
    const auto x11 = results.find("office-relay");
    const auto wayland = results.find("office-wayland");
    if (x11 != results.end() && wayland != results.end()) {
        std::printf("\n%-14s %16s %8s\n", "scene", "wayland / x11", "goal");
        const double ratio = wayland->second.cpu_ms_per_frame / x11->second.cpu_ms_per_frame;
        const bool met = ratio <= kWaylandOverX11;
        // Its row above has already counted a miss.
        std::printf("%-14s %16.2f %8.2f %s\n", "office", ratio, kWaylandOverX11, met ? "met" : "MISSED");
    }
    if (!baseline_rounds.empty()) {
        std::printf("\n%-14s %12s %12s %8s %15s %8s\n", "workload", "baseline", "now", "now/base",
                    "rounds' range", "goal");
        for (const auto& [name, base] : baseline_rounds) {
            const Rounds& now = now_rounds[name];
            const double ratio = now.median.cpu_ms_per_frame / base.median.cpu_ms_per_frame;
            // Each round's pair of runs, back to back.
            std::vector<double> per_round;
            for (std::size_t i = 0; i < now.runs.size() && i < base.runs.size(); ++i)
                per_round.push_back(now.runs[i].cpu_ms_per_frame / base.runs[i].cpu_ms_per_frame);
            const auto [lo, hi] = std::minmax_element(per_round.begin(), per_round.end());
            char range[32];
            std::snprintf(range, sizeof range, "%.2f-%.2f", *lo, *hi);
            std::printf("%-14s %9.2f ms %9.2f ms %8.2f %15s", name.c_str(), base.median.cpu_ms_per_frame,
                        now.median.cpu_ms_per_frame, ratio, range);
            // The Wayland case's goal is its ratio to office-relay, above.
            if (name == "office-wayland") {
                std::printf("\n");
                continue;
            }
            const bool met = ratio <= kOverBaseline;
            missed += !met;
            std::printf(" %8.2f %s\n", kOverBaseline, met ? "met" : "MISSED");
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return missed == 0 ? 0 : 3;
}
