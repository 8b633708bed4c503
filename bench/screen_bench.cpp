// Screen hot paths on a 1920 x 1080 frame, each beside its physical reference measured in the
// same run: memcmp of two frames for change detection, zstd level 1 over the same bytes for
// encoding. Thread counts are the size of the task arena the work runs in.

#include <benchmark/benchmark.h>
#include <tbb/task_arena.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>

#include "telvano/core/screen/tiles.hpp"

using namespace telvano::core;
using namespace telvano::core::screen;

namespace {

// Both generated frames have this size, with 4 bytes per pixel and no row padding: 1920 * 1080 * 4
// = 8,294,400 bytes. The pixel offsets below rely on kW being the row length.
constexpr std::uint32_t kW = 1920;
constexpr std::uint32_t kH = 1080;

// Clips at the right and bottom edges: x0 = 1900 with w = 40 stops at column 1920. The colour is
// copied as a native integer, so on a little-endian machine 0xff202428 is stored as 28 24 20 ff,
// blue first.
void fill_rect(Frame& f, std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h,
               std::uint32_t bgra) {
    for (std::uint32_t y = y0; y < std::min(kH, y0 + h); ++y)
        for (std::uint32_t x = x0; x < std::min(kW, x0 + w); ++x)
            std::memcpy(f.data.data() + (std::size_t{y} * kW + x) * 4, &bgra, 4);
}

// A desktop as an office screen looks: a smooth wallpaper, a taskbar, windows with title
// bars, toolbars with icons and lines of anti-aliased text on white (one glyph always renders
// the same), and a photo shown in one window.
Frame desktop_frame() {
    Frame f{Bytes(std::size_t{kW} * kH * 4), kW, kH};
    // The fixed seed makes the picture repeatable. Grain, glyphs, icons and text draw from this
    // one generator in turn, so an added or removed draw changes everything painted after it.
    std::mt19937 rng(42);
    std::normal_distribution<float> grain(0.f, 1.f);
    // A larger detail shortens the waves, and noise scales the random grain. Grain is drawn even
    // when noise is 0, so the wallpaper also advances the generator.
    auto photo = [&](std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h, float detail,
                     float noise) {
        for (std::uint32_t y = y0; y < std::min(kH, y0 + h); ++y)
            for (std::uint32_t x = x0; x < std::min(kW, x0 + w); ++x) {
                std::uint8_t* p = f.data.data() + (std::size_t{y} * kW + x) * 4;
                // The waves keep base between about 20 and 180. Without grain, blue is then 60 to
                // 220 and red 12 to 108. The clamps below matter once grain is added, since
                // converting an out-of-range float to a byte is undefined.
                const float base = 100.f +
                                   60.f * std::sin(x * 0.004f * detail) * std::cos(y * 0.006f * detail) +
                                   20.f * std::sin((x + 2 * y) * 0.05f * detail);
                p[0] = static_cast<std::uint8_t>(std::clamp(base + 40.f + noise * grain(rng), 0.f, 255.f));
                p[1] = static_cast<std::uint8_t>(std::clamp(base + noise * grain(rng), 0.f, 255.f));
                p[2] = static_cast<std::uint8_t>(std::clamp(base * 0.6f + noise * grain(rng), 0.f, 255.f));
                p[3] = 255;
            }
    };
    // Painting goes from back to front, later shapes covering earlier ones.
    photo(0, 0, kW, kH, 1.f, 0.f);                 // a smooth wallpaper
    fill_rect(f, 0, kH - 40, kW, 40, 0xff202428);  // taskbar

    // 40 glyphs of 7 x 12, each two or three strokes (stems, bars, diagonals) in ink with grey
    // anti-aliased edges on paper, the way a rendered font looks.
    std::array<std::array<std::uint32_t, 84>, 40> glyphs{};
    for (auto& g : glyphs) {
        std::array<std::uint8_t, 84> ink{};
        const int strokes = 2 + static_cast<int>(rng() % 2);
        for (int k = 0; k < strokes; ++k) {
            const auto kind = rng() % 4;
            // From 1 to 5, which keeps a stem and its grey right edge within the 7 columns. For a
            // bar the row works out as 2 * at, so 2 to 10 of the 12 rows.
            const int at = static_cast<int>(rng() % 5) + 1;
            for (int t = 0; t < 12; ++t) {
                int x = 0, y = 0;
                if (kind == 0)
                    x = at, y = t;  // stem
                else if (kind == 1)
                    x = t % 7, y = 2 + at * 2 - 2;  // bar
                else if (kind == 2)
                    x = t * 6 / 11, y = t;  // diagonal
                else
                    x = 6 - t * 6 / 11, y = t;  // other diagonal
                // A bar is complete after 7 columns; beyond that t % 7 would go over the same
                // pixels again.
                if (kind == 1 && t >= 7) break;
                ink[y * 7 + x] = 255;
                // Adds a grey edge to the right of the stroke. The bound keeps it from spilling
                // into the next row, and the maximum keeps full ink laid by an earlier stroke.
                if (x + 1 < 7) ink[y * 7 + x + 1] = std::max<std::uint8_t>(ink[y * 7 + x + 1], 110);
            }
        }
        for (int i = 0; i < 84; ++i) {
            // Turns ink into brightness: 255 becomes black, 110 becomes grey 145 (0xff919191), and
            // 0 stays white like the window behind it.
            const std::uint32_t v = 255u - ink[i];
            g[i] = 0xff000000u | v << 16 | v << 8 | v;
        }
    }
    std::array<std::uint32_t, 16 * 16 * 6> icons{};
    // The mask keeps the top two bits of each colour channel, so the values are 0, 64, 128 or 192,
    // with alpha opaque.
    for (auto& px : icons) px = 0xff000000u | (rng() & 0x00c0c0c0u);

    // Drawn in array order, so the third window covers parts of the first two. The last number is
    // the title bar's colour.
    struct Window {
        std::uint32_t x, y, w, h, title;
    } windows[] = {
        {60, 40, 1100, 760, 0xff9c5620}, {900, 200, 900, 700, 0xff3a7a2a}, {300, 600, 700, 380, 0xff505050}};
    for (const auto& win : windows) {
        fill_rect(f, win.x, win.y, win.w, 30, win.title);
        fill_rect(f, win.x, win.y + 30, win.w, 28, 0xfff0f0f0);  // toolbar
        for (std::uint32_t i = 0; i < 10; ++i) {
            // An icon is 256 consecutive pixels. Ten slots share six icons, so slots 6 to 9 repeat
            // icons 0 to 3.
            const std::uint32_t* icon = icons.data() + (i % 6) * 256;
            for (std::uint32_t y = 0; y < 16; ++y)
                for (std::uint32_t x = 0; x < 16; ++x)
                    fill_rect(f, win.x + 8 + i * 24 + x, win.y + 36 + y, 1, 1, icon[y * 16 + x]);
        }
        fill_rect(f, win.x, win.y + 58, win.w, win.h - 58, 0xffffffff);
        // Lines are 18 pixels apart for glyphs 12 high, and stop 8 pixels short of the window's
        // bottom. The first window has room for 38, at y = 110 to 776.
        for (std::uint32_t line = win.y + 70; line + 12 < win.y + win.h - 8; line += 18) {
            if (rng() % 6 == 0) continue;  // a blank line between paragraphs
            // For a width of 1100 this gives 20 to 132 characters, the longest ending inside the
            // window. A window must be at least 200 wide: the unsigned modulus is zero when w / 8
            // is 24 and wraps below that.
            const std::uint32_t len = 20 + rng() % (win.w / 8 - 24);
            for (std::uint32_t c = 0; c < len; ++c) {
                if (rng() % 6 == 0) continue;  // a space
                const auto& g = glyphs[rng() % glyphs.size()];
                const std::uint32_t gx = win.x + 12 + c * 8;
                for (std::uint32_t gy = 0; gy < 12; ++gy)
                    for (std::uint32_t i = 0; i < 7; ++i)
                        fill_rect(f, gx + i, line + gy, 1, 1, g[gy * 7 + i]);
            }
        }
    }
    photo(1000, 300, 480, 320, 3.f, 3.f);  // a picture open in the second window
    return f;
}

Frame noise_frame() {
    Frame f{Bytes(std::size_t{kW} * kH * 4), kW, kH};
    std::mt19937_64 rng(7);
    // Steps of 8 bytes need a frame size divisible by 8, as here, or the last copy would run past
    // the end. Alpha bytes are random too.
    for (std::size_t i = 0; i < f.data.size(); i += 8) {
        const std::uint64_t v = rng();
        std::memcpy(f.data.data() + i, &v, 8);
    }
    return f;
}

// Built on first use and then shared by the benchmarks, so a caller that wants to alter the frame
// has to copy it.
const Frame& desktop() {
    static const Frame f = desktop_frame();
    return f;
}

const Frame& noise() {
    static const Frame f = noise_frame();
    return f;
}

// Median wall time of fn over a few runs, for the reference figures shown beside each result.
template <class F>
double median_ms(F&& fn, int runs = 9) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        fn();
        t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    // Puts the middle value in place without a full sort: index 4 of 9 runs. An even count would
    // give the upper of the two middle values, and runs must be at least 1.
    std::nth_element(t.begin(), t.begin() + runs / 2, t.end());
    return t[runs / 2];
}

// Covers the whole frame only if the contents are equal, so callers pass equal frames held in
// separate buffers.
double memcmp_ms(const Frame& a, const Frame& b) {
    return median_ms(
        [&] { benchmark::DoNotOptimize(std::memcmp(a.data.data(), b.data.data(), a.data.size())); });
}

// The context and the output buffer are made once outside the timed function, leaving compression
// alone in the figure. The bound gives room even for data that does not shrink.
double zstd_ms(const Frame& f) {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    Bytes out(ZSTD_compressBound(f.data.size()));
    const double ms = median_ms([&] {
        benchmark::DoNotOptimize(
            ZSTD_compressCCtx(cctx, out.data(), out.size(), f.data.data(), f.data.size(), 1));
    });
    ZSTD_freeCCtx(cctx);
    return ms;
}

void BM_Reference_MemcmpFrames(benchmark::State& state) {
    // Two copies, so that the comparison reads two separate buffers. The byte count below covers
    // one of them.
    const Frame a = desktop();
    const Frame b = desktop();
    for (auto _ : state) benchmark::DoNotOptimize(std::memcmp(a.data.data(), b.data.data(), a.data.size()));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(a.data.size()));
}

void BM_UnchangedDetection(benchmark::State& state) {
    const Frame a = desktop();
    const Frame b = desktop();
    for (auto _ : state) {
        auto changed = changed_tiles(&a, b);
        benchmark::DoNotOptimize(changed.data());
        // Equal frames must give an empty list; anything else is reported as an error, not as a
        // valid timing.
        if (!changed.empty()) state.SkipWithError("frames differ");
    }
    // Measured after the timed loop, so it adds nothing to the benchmark's own time.
    state.counters["memcmp_ms"] = memcmp_ms(a, b);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(a.data.size()));
}

void BM_Reference_ZstdWholeFrame(benchmark::State& state) {
    const Frame& f = state.range(0) == 0 ? desktop() : noise();
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    Bytes out(ZSTD_compressBound(f.data.size()));
    std::size_t n = 0;
    for (auto _ : state) {
        n = ZSTD_compressCCtx(cctx, out.data(), out.size(), f.data.data(), f.data.size(), 1);
        benchmark::DoNotOptimize(n);
    }
    ZSTD_freeCCtx(cctx);
    // Uses the size from the last iteration, which stands for the others because the input does
    // not change.
    state.counters["ratio"] = static_cast<double>(n) / static_cast<double>(f.data.size());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.data.size()));
}

// zstd over each tile's packed pixels, extracted beforehand: what the tile encoder cannot go
// below on one core. Setups: 0 level 1 through ZSTD_compressCCtx (its parameters for a small
// input); 1 the tile encoder's (level 1, minimum match 6, hash table of 2^13), set once on the
// context; 2 level -1.
void BM_Reference_ZstdPerTile(benchmark::State& state) {
    const Frame& f = desktop();
    std::vector<Bytes> tiles;
    for (Rect r : tile_grid(f)) tiles.push_back(tile_pixels(f, r));
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    const auto setup = state.range(0);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, setup == 2 ? -1 : 1);
    if (setup == 1) {
        ZSTD_CCtx_setParameter(cctx, ZSTD_c_minMatch, 6);
        ZSTD_CCtx_setParameter(cctx, ZSTD_c_hashLog, 13);
    }
    // Sized for a full tile, so the one buffer is reused from tile to tile.
    Bytes out(ZSTD_compressBound(kTileSize * kTileSize * 4));
    std::size_t packed = 0;
    for (auto _ : state) {
        packed = 0;
        for (const Bytes& t : tiles) {
            // ZSTD_compressCCtx takes its level as an argument and ignores parameters set on the
            // context. Setups 1 and 2 therefore go through ZSTD_compress2, which applies them.
            const std::size_t n = setup == 0
                                      ? ZSTD_compressCCtx(cctx, out.data(), out.size(), t.data(), t.size(), 1)
                                      : ZSTD_compress2(cctx, out.data(), out.size(), t.data(), t.size());
            packed += n;
            benchmark::DoNotOptimize(n);
        }
    }
    ZSTD_freeCCtx(cctx);
    state.counters["ratio"] = static_cast<double>(packed) / static_cast<double>(f.data.size());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.data.size()));
}

// Here raw is the size of the whole frame, even when the list holds just the changed tiles, so the
// ratio of BM_TypicalUpdate is bytes sent per full frame.
void report_encoding(benchmark::State& state, const std::vector<EncodedTile>& tiles, std::size_t raw) {
    std::size_t bytes = 0, jpeg = 0, zstd = 0;
    for (const auto& t : tiles) {
        bytes += t.data.size();
        // The comparison adds 1 or 0, making this a count of tiles, not of bytes.
        jpeg += t.encoding == TileEncoding::Jpeg;
        zstd += t.encoding == TileEncoding::Zstd;
    }
    state.counters["ratio"] = static_cast<double>(bytes) / static_cast<double>(raw);
    state.counters["tiles"] = static_cast<double>(tiles.size());
    state.counters["jpeg"] = static_cast<double>(jpeg);
    state.counters["zstd"] = static_cast<double>(zstd);
}

// Args: threads, lossy.
void BM_FullEncodeDesktop(benchmark::State& state) {
    const Frame& f = desktop();
    const auto rects = tile_grid(f);
    const bool lossy = state.range(1) != 0;
    tbb::task_arena arena(static_cast<int>(state.range(0)));
    std::vector<EncodedTile> tiles;
    // execute returns once the work is done, so tiles is complete before the next iteration. The
    // last result is what gets reported.
    for (auto _ : state) arena.execute([&] { tiles = encode_tiles(f, rects, lossy); });
    report_encoding(state, tiles, f.data.size());
    state.counters["zstd_ms"] = zstd_ms(f);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.data.size()));
}

// Noise: zstd cannot shrink it, so every tile goes through JPEG.
void BM_WorstCaseNoiseLossy(benchmark::State& state) {
    const Frame& f = noise();
    const auto rects = tile_grid(f);
    tbb::task_arena arena(static_cast<int>(state.range(0)));
    std::vector<EncodedTile> tiles;
    for (auto _ : state) arena.execute([&] { tiles = encode_tiles(f, rects, true); });
    report_encoding(state, tiles, f.data.size());
    state.counters["zstd_ms"] = zstd_ms(f);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.data.size()));
}

// 10 % of the tiles changed: each redrawn with what another spot of the screen shows, as when
// text scrolls or a window moves. Detection plus encoding.
void BM_TypicalUpdate(benchmark::State& state) {
    const Frame& prev = desktop();
    Frame cur = prev;
    const auto grid = tile_grid(cur);
    std::mt19937 rng(11);
    std::vector<bool> touched(grid.size());
    // There is no increment in the header because a draw counts only once it is accepted below. A
    // grid of 510 tiles would need 51 accepted draws.
    for (std::size_t n = 0; n < grid.size() / 10;) {
        const std::size_t i = rng() % grid.size();
        // Skips tiles already changed and those cut short at the frame's edge, since the copy
        // below writes a full square.
        if (touched[i] || grid[i].w != kTileSize || grid[i].h != kTileSize) continue;
        // Keeps the source square inside the frame. It is read from prev, so earlier changes are
        // not copied on.
        const std::uint32_t sx = rng() % (kW - kTileSize);
        const std::uint32_t sy = rng() % (kH - kTileSize);
        const Rect r = grid[i];
        for (std::uint32_t y = 0; y < kTileSize; ++y)
            std::memcpy(cur.data.data() + (std::size_t{r.y + y} * kW + r.x) * 4,
                        prev.data.data() + (std::size_t{sy + y} * kW + sx) * 4, kTileSize * 4);
        // The source may look just like the target, for example white on white. With 3 tiles
        // changed the list then still has 3 entries, not 4, so the draw is not counted and another
        // follows. Accepted draws thus leave exactly n tiles different.
        if (changed_tiles(&prev, cur).size() == n + 1) {
            touched[i] = true;
            ++n;
        }
    }
    const bool lossy = state.range(1) != 0;
    tbb::task_arena arena(static_cast<int>(state.range(0)));
    std::vector<EncodedTile> tiles;
    for (auto _ : state)
        arena.execute([&] {
            // Detection is repeated inside the timed work, and its list alone decides what is
            // encoded.
            const auto changed = changed_tiles(&prev, cur);
            tiles = encode_tiles(cur, changed, lossy);
        });
    report_encoding(state, tiles, cur.data.size());
    const Frame same = prev;  // memcmp of unequal frames stops early: compare a full pass
    state.counters["memcmp_ms"] = memcmp_ms(prev, same);
    // Compresses the entire frame, whereas the timed work encodes just the changed tiles.
    state.counters["zstd_ms"] = zstd_ms(cur);
}

}  // namespace

BENCHMARK(BM_Reference_MemcmpFrames)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UnchangedDetection)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Reference_ZstdWholeFrame)->ArgName("noise")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reference_ZstdPerTile)->ArgName("setup")->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
// The product gives four runs: 1 and 8 threads, each lossless and lossy. Wall time is used because
// the work can spread to threads whose CPU time the main thread's clock does not show.
BENCHMARK(BM_FullEncodeDesktop)
    ->ArgNames({"threads", "lossy"})
    ->ArgsProduct({{1, 8}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_WorstCaseNoiseLossy)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_TypicalUpdate)
    ->ArgNames({"threads", "lossy"})
    ->ArgsProduct({{1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_MAIN();
