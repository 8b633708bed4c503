// Screen capture on a 1920 x 1080 Xvfb that the benchmark starts itself: one full picture as each
// back-end takes it, and the whole path from a change on the screen to the encoded tiles of a
// TileBatch when 10 % of the tiles changed (damage event, grab, copy, slot, change detection,
// encoding, batches). And a picture that comes without its changes, as from a compositor's
// stream, compared with the last one and written over a spare, without a display.

#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "support/xvfb.hpp"
#include "telvano/core/log.hpp"
#include "telvano/core/screen/frame.hpp"
#include "telvano/core/screen/stream.hpp"
#include "telvano/core/screen/tiles.hpp"
#include "telvano/core/wire/messages.hpp"
#include "telvano/platform/capture.hpp"

// Xlib last: its macros clash with the project's headers.
#include <X11/Xutil.h>

#include "capture/capture_x11.hpp"
#include "capture/frame_assembler.hpp"

using namespace telvano;
using namespace telvano::platform::capture;
namespace screen = core::screen;
namespace x11 = telvano::platform::x11;

namespace {

constexpr unsigned kW = 1920, kH = 1080;

test::Xvfb& server() {
    static std::unique_ptr<test::Xvfb> xvfb = [] {
        auto s = test::Xvfb::start("1920x1080x24");
        if (!s) {
            std::fprintf(stderr, "Xvfb: %s\n", s.error().c_str());
            std::exit(1);
        }
        return std::move(*s);
    }();
    return *xvfb;
}

// Text-like lines on white with a coloured block: the kind of content a change brings.
std::vector<char> band_pixels(unsigned w, unsigned h, unsigned seed) {
    std::vector<char> px(std::size_t(w) * h * 4);
    std::mt19937 rng(seed);
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x) {
            std::uint32_t v = 0xffffff;
            if (y % 18 < 12 && rng() % 3 == 0) v = (rng() % 2) ? 0x000000 : 0x606060;
            if (x / 256 == seed % 4) v = 0x3050a0 + (y & 0x1f);
            std::memcpy(px.data() + (std::size_t(y) * w + x) * 4, &v, 4);
        }
    return px;
}

struct Painter {
    Display* dpy;
    Window root;
    GC gc;
    explicit Painter(const std::string& name) {
        dpy = XOpenDisplay(name.c_str());
        root = DefaultRootWindow(dpy);
        gc = XCreateGC(dpy, root, 0, nullptr);
    }
    ~Painter() {
        XFreeGC(dpy, gc);
        XCloseDisplay(dpy);
    }
    void put(std::vector<char>& px, unsigned w, unsigned h, int x, int y) {
        XImage* img =
            XCreateImage(dpy, DefaultVisual(dpy, 0), 24, ZPixmap, 0, px.data(), w, h, 32, int(w * 4));
        XPutImage(dpy, root, gc, img, 0, 0, x, y, w, h);
        img->data = nullptr;
        XDestroyImage(img);
        XSync(dpy, False);
    }
};

std::unique_ptr<x11::Connection> open_or_die() {
    auto conn = x11::Connection::open(server().display());
    if (!conn) {
        std::fprintf(stderr, "%s\n", conn.error().c_str());
        std::exit(1);
    }
    return std::move(*conn);
}

void set_up_screen() {
    static bool done = [] {
        Painter p(server().display());
        auto desktop = band_pixels(kW, kH, 7);
        p.put(desktop, kW, kH, 0, 0);
        return true;
    }();
    (void)done;
}

// One GDI pass: XGetImage of the screen, conversion, the cursor blended in.
void BM_FullGrab_Gdi(benchmark::State& state) {
    set_up_screen();
    auto conn = open_or_die();
    Display* dpy = conn->display();
    const detail::Area area{0, 0, kW, kH};
    for (auto _ : state) {
        XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), 0, 0, kW, kH, AllPlanes, ZPixmap);
        auto px = detail::to_bgra(*img);
        XDestroyImage(img);
        if (auto c = detail::read_cursor(*conn)) detail::draw_cursor(*px, area, *c);
        auto frame = screen::frame_new(kW, kH, std::move(*px));
        benchmark::DoNotOptimize(frame);
    }
    state.SetBytesProcessed(state.iterations() * kW * kH * 4);
}

// One DXGI picture: MIT-SHM grab into the reused segment, copy into the picture's own buffer.
void BM_FullGrab_Dxgi(benchmark::State& state) {
    set_up_screen();
    auto conn = open_or_die();
    auto shm = detail::ShmImage::create(*conn, kW, kH);
    if (!shm) return state.SkipWithError(shm.error().c_str());
    for (auto _ : state) {
        auto r = (*shm)->grab(0, 0);
        if (!r) return state.SkipWithError(r.error().c_str());
        screen::Frame frame{detail::packed_rows((*shm)->image()), kW, kH};
        benchmark::DoNotOptimize(frame);
    }
    state.SetBytesProcessed(state.iterations() * kW * kH * 4);
}

// One WGC picture: the same grab, converted to the picture's layout with the cursor composited.
void BM_FullGrab_Wgc(benchmark::State& state) {
    set_up_screen();
    auto conn = open_or_die();
    auto shm = detail::ShmImage::create(*conn, kW, kH);
    if (!shm) return state.SkipWithError(shm.error().c_str());
    const detail::Area area{0, 0, kW, kH};
    for (auto _ : state) {
        auto r = (*shm)->grab(0, 0);
        if (!r) return state.SkipWithError(r.error().c_str());
        auto px = detail::to_bgra((*shm)->image());
        if (auto c = detail::read_cursor(*conn)) detail::draw_cursor(*px, area, *c);
        auto frame = screen::frame_new(kW, kH, std::move(*px));
        benchmark::DoNotOptimize(frame);
    }
    state.SetBytesProcessed(state.iterations() * kW * kH * 4);
}

std::optional<screen::Frame> take(asio::io_context& io, const screen::SlotRef& slot) {
    std::optional<screen::Frame> out;
    asio::co_spawn(io, screen::next_frame(slot),
                   [&](std::exception_ptr, std::optional<screen::Frame> f) { out = std::move(f); });
    io.restart();
    io.run();
    return out;
}

// From the server having drawn a change over 10 % of the tiles to the TileBatch of its tiles,
// through the running DXGI or WGC back-end.
void damage_to_batch(benchmark::State& state, BackendBox backend) {
    set_up_screen();
    // 17 x 3 tiles: 51 of the 510.
    constexpr unsigned kBandW = 17 * screen::kTileSize, kBandH = 3 * screen::kTileSize;
    std::vector<char> bands[2] = {band_pixels(kBandW, kBandH, 1), band_pixels(kBandW, kBandH, 2)};
    Painter painter(server().display());
    auto slot = screen::new_slot();
    auto handle = std::move(*backend).start(slot);
    if (!handle) return state.SkipWithError(handle.error().message().c_str());
    asio::io_context io;
    auto prev = take(io, slot);
    std::size_t tiles = 0, bytes = 0;
    int flip = 0;
    for (auto _ : state) {
        painter.put(bands[flip ^= 1], kBandW, kBandH, 0, 256);
        const auto t0 = std::chrono::steady_clock::now();
        auto frame = take(io, slot);
        if (!frame) return state.SkipWithError("no picture");
        // What the stream does with it: the changed tiles encoded, cut into batches.
        auto job = screen::stream::encode_frame_job(std::move(*frame), std::move(prev), false, true);
        std::vector<core::msg::TileBatch> batches;
        for (auto& b : screen::stream::split_batches(std::move(job.tiles), screen::stream::kBatchBudget))
            batches.push_back(core::msg::TileBatch{1, std::move(b)});
        const auto t1 = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        for (const auto& batch : batches) {
            tiles += batch.tiles.size();
            for (const auto& t : batch.tiles) bytes += t.data.size();
        }
        prev = std::move(job.frame);
    }
    handle->stop();
    screen::close_slot(*slot);
    state.counters["tiles"] = benchmark::Counter(double(tiles), benchmark::Counter::kAvgIterations);
    state.counters["bytes"] = benchmark::Counter(double(bytes), benchmark::Counter::kAvgIterations);
}

CaptureSettings fast_settings() {
    CaptureSettings s;
    s.display = server().display();
    s.min_interval = std::chrono::microseconds(0);
    return s;
}

void BM_DamageToTileBatch_Dxgi(benchmark::State& state) {
    damage_to_batch(state, dxgi_backend(fast_settings()));
}
void BM_DamageToTileBatch_Wgc(benchmark::State& state) {
    damage_to_batch(state, wgc_backend(fast_settings()));
}

// A 1920 x 1080 picture that comes without its changes (rows padded, as a stream's): found by
// the compare with the last one, written over the spare the stream handed back. Argument: how
// many rows of 16 change in every picture.
void BM_ComparedPicture(benchmark::State& state) {
    namespace detail = platform::capture::detail;
    constexpr std::size_t kStride = kW * 4 + 64;
    std::vector<std::uint8_t> picture(kStride * kH);
    std::mt19937 rng(3);
    for (auto& b : picture) b = static_cast<std::uint8_t>(rng());
    const auto bands = static_cast<unsigned>(state.range(0));
    detail::FrameAssembler assembler;
    auto slot = screen::new_slot();
    std::optional<screen::Frame> prev;
    std::uint8_t ink = 0;
    for (auto _ : state) {
        ++ink;
        for (unsigned b = 0; b < bands; ++b)
            for (unsigned y = 0; y < 16; ++y)
                std::memset(&picture[((b * 29 % 67) * 16 + y) * kStride + 640 * 4], ink, 256 * 4);
        screen::Frame frame =
            assembler.build(detail::PictureView{picture.data(), kStride, {0, 0, kW, kH}, std::nullopt}, *slot,
                            std::nullopt, {});
        benchmark::DoNotOptimize(frame.data.data());
        if (prev) screen::recycle_frame(*slot, std::move(*prev));
        prev = std::move(frame);
    }
    state.SetBytesProcessed(state.iterations() * kW * kH * 4);
}

}  // namespace

BENCHMARK(BM_ComparedPicture)->Arg(2)->Arg(67)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullGrab_Gdi)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullGrab_Dxgi)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullGrab_Wgc)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DamageToTileBatch_Dxgi)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DamageToTileBatch_Wgc)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    core::log::configure({}, core::log::Filter{});  // the back-ends' lines would drown the table
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
