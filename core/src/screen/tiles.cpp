#include "telvano/core/screen/tiles.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <turbojpeg.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "telvano/core/screen/cells.hpp"

namespace telvano::core::screen {

namespace {

[[noreturn]] void bounds_failure(const char* what) {
    std::fprintf(stderr, "telvano: %s outside the frame\n", what);
    std::abort();
}

bool frame_complete(const Frame& f) {
    return f.data.size() >= std::uint64_t{f.width} * f.height * 4;
}

std::uint32_t tiles_across(std::uint32_t n) {
    return n / kTileSize + (n % kTileSize != 0);
}

// Pixels photographic() looks at, and its colour set's size: twice that, so that it stays half empty.
constexpr std::size_t kColourSamples = 256;
constexpr std::size_t kColourSlots = 2 * kColourSamples;

// Per-thread compression state, reused by every tile the thread encodes.
struct TileScratch {
    ZSTD_CCtx* zstd = ZSTD_createCCtx();
    tjhandle jpeg = tjInitCompress();
    std::unique_ptr<std::uint8_t[]> raw;
    std::size_t raw_cap = 0;
    std::unique_ptr<std::uint8_t[]> packed;
    std::size_t packed_cap = 0;
    std::unique_ptr<std::uint8_t[]> jpeg_buf;
    std::size_t jpeg_cap = 0;
    // The colour set of photographic(): a slot holds a colour when its stamp is the current count.
    std::array<std::uint32_t, kColourSlots> colour{};
    std::array<std::uint32_t, kColourSlots> stamp{};
    std::uint32_t count = 0;

    TileScratch() = default;
    TileScratch(const TileScratch&) = delete;
    TileScratch& operator=(const TileScratch&) = delete;
    ~TileScratch() {
        ZSTD_freeCCtx(zstd);
        if (jpeg != nullptr) tjDestroy(jpeg);
    }

    static std::uint8_t* ensure(std::unique_ptr<std::uint8_t[]>& buf, std::size_t& cap, std::size_t n) {
        if (cap < n) {
            buf.reset(new std::uint8_t[n]);
            cap = n;
        }
        return buf.get();
    }
};

TileScratch& scratch() {
    thread_local TileScratch s;
    return s;
}

// Whether a sample of the packed pixels (`width` to a row), spread over the tile, is mostly of
// distinct colours that differ from their left and upper neighbours: what a photograph or a
// video shows, never text, a drawn interface or a gradient, whose samples fall mostly on a few
// colours or repeat a neighbour. Such a tile goes to JPEG without a zstd pass that could only
// lose. Tiles under 32 x 32 pixels' worth are left to the size rules, where the JPEG's own
// tables weigh.
bool photographic(TileScratch& s, const std::uint8_t* raw, std::size_t width, std::size_t pixels) {
    constexpr std::size_t kRows = 16, kCols = kColourSamples / kRows;
    const std::size_t height = width == 0 ? 0 : pixels / width;
    if (pixels < 1024 || width < kCols || height < kRows) return false;
    if (++s.count == 0) {
        s.stamp.fill(0);
        s.count = 1;
    }
    const auto at = [&](std::size_t i) {
        std::uint32_t px;
        std::memcpy(&px, raw + i * 4, 4);
        return px;
    };
    // A grid of samples, each row of it shifted by a pixel so that the sample does not follow
    // one column; away from the first row and column, so that both neighbours exist.
    const std::size_t xstep = width / kCols;
    std::size_t busy = 0;
    for (std::size_t r = 0; r < kRows; ++r) {
        const std::size_t row = (1 + r * (height - 1) / kRows) * width;
        const std::size_t shift = r % xstep;
        for (std::size_t c = 0; c < kCols; ++c) {
            const std::size_t x = std::max<std::size_t>(1, c * xstep + shift);
            const std::size_t p = row + x;
            const std::uint32_t px = at(p);
            if (px == at(p - 1) || px == at(p - width)) continue;
            std::size_t slot = (px * 0x9E3779B1u) >> 23 & (kColourSlots - 1);
            while (s.stamp[slot] == s.count && s.colour[slot] != px) slot = (slot + 1) & (kColourSlots - 1);
            if (s.stamp[slot] == s.count) continue;
            s.stamp[slot] = s.count;
            s.colour[slot] = px;
            if (++busy > kColourSamples / 2) return true;
        }
    }
    return false;
}

void copy_tile(const Frame& frame, Rect r, std::uint8_t* out) {
    const std::size_t stride = std::size_t{frame.width} * 4;
    const std::size_t row = std::size_t{r.w} * 4;
    const std::uint8_t* src = frame.data.data() + std::size_t{r.y} * stride + std::size_t{r.x} * 4;
    for (std::uint32_t i = 0; i < r.h; ++i, src += stride, out += row) std::memcpy(out, src, row);
}

void check_rect(const Frame& frame, Rect r) {
    if (std::uint64_t{r.x} + r.w > frame.width || std::uint64_t{r.y} + r.h > frame.height ||
        !frame_complete(frame))
        bounds_failure("tile rectangle");
}

EncodedTile tile_of(Rect r, TileEncoding e, const std::uint8_t* p, std::size_t n) {
    return EncodedTile{r, e, Bytes(p, p + n)};
}

constexpr std::size_t kTilesPerWorker = 48;

std::size_t max_workers() {
    static const std::size_t n =
        static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
    return n;
}

// One arena per degree of parallelism, made on first use and kept: an arena limits how many of
// the pool's threads join, and so how many spin once the frame is done.
tbb::task_arena& arena(std::size_t threads) {
    static std::mutex mutex;
    static std::vector<std::unique_ptr<tbb::task_arena>> arenas(max_workers() + 1);
    const std::lock_guard lock(mutex);
    auto& a = arenas[threads];
    if (!a) a = std::make_unique<tbb::task_arena>(static_cast<int>(threads));
    return *a;
}

}  // namespace

std::vector<Rect> tile_grid(const Frame& frame) {
    const std::uint32_t cols = tiles_across(frame.width);
    const std::uint32_t rows = tiles_across(frame.height);
    std::vector<Rect> out;
    out.reserve(std::size_t{cols} * rows);
    for (std::uint32_t r = 0; r < rows; ++r) {
        const std::uint32_t y = r * kTileSize;
        const std::uint32_t h = std::min(kTileSize, frame.height - y);
        for (std::uint32_t c = 0; c < cols; ++c) {
            const std::uint32_t x = c * kTileSize;
            out.push_back(Rect{x, y, std::min(kTileSize, frame.width - x), h});
        }
    }
    return out;
}

namespace {

Rect tile_at(const Frame& f, std::uint32_t col, std::uint32_t row) {
    const std::uint32_t x = col * kTileSize, y = row * kTileSize;
    return Rect{x, y, std::min(kTileSize, f.width - x), std::min(kTileSize, f.height - y)};
}

// Per tile in grid order: whether one of `changed` touches it.
std::vector<std::uint8_t> touched_tiles(const Frame& cur, std::span<const Rect> changed) {
    const std::uint32_t cols = tiles_across(cur.width);
    std::vector<std::uint8_t> touched(std::size_t{cols} * tiles_across(cur.height));
    for (const Rect& r : changed) {
        if (r.w == 0 || r.h == 0 || r.x >= cur.width || r.y >= cur.height) continue;
        const std::uint32_t x1 =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{r.x} + r.w, cur.width));
        const std::uint32_t y1 =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{r.y} + r.h, cur.height));
        for (std::uint32_t ty = r.y / kTileSize; ty <= (y1 - 1) / kTileSize; ++ty)
            for (std::uint32_t tx = r.x / kTileSize; tx <= (x1 - 1) / kTileSize; ++tx)
                touched[std::size_t{ty} * cols + tx] = 1;
    }
    return touched;
}

}  // namespace

std::vector<Rect> changed_tiles(const Frame* prev, const Frame& cur) {
    if (prev == nullptr || prev->width != cur.width || prev->height != cur.height) return tile_grid(cur);
    if (!frame_complete(*prev) || !frame_complete(cur)) bounds_failure("frame bytes");
    const std::uint32_t cols = tiles_across(cur.width);
    const std::uint32_t rows = tiles_across(cur.height);
    const std::size_t stride = std::size_t{cur.width} * 4;

    // Only the tiles the source's change rectangles touch can differ, and where the source found
    // its changes by comparing pixels those tiles are the answer.
    std::vector<std::uint8_t> candidates;
    const bool known = changes_known(*prev, cur);
    if (known) candidates = touched_tiles(cur, *cur.changed);
    std::vector<Rect> out;
    if (known && cur.exact) {
        for (std::uint32_t r = 0; r < rows; ++r)
            for (std::uint32_t c = 0; c < cols; ++c)
                if (candidates[std::size_t{r} * cols + c]) out.push_back(tile_at(cur, c, r));
        return out;
    }
    // A band of tiles at a time: tiles that cannot differ start out settled as equal and are never
    // read; the others are compared row by row in memory order.
    std::vector<std::uint8_t> differs(cols);
    std::vector<std::uint8_t> skip(cols);
    for (std::uint32_t r = 0; r < rows; ++r) {
        const std::uint32_t y0 = r * kTileSize;
        const std::uint32_t h = std::min(kTileSize, cur.height - y0);
        const PixelRows a{prev->data.data() + std::size_t{y0} * stride, stride};
        const PixelRows b{cur.data.data() + std::size_t{y0} * stride, stride};
        if (!known) {
            std::fill(differs.begin(), differs.end(), 0);
            mark_differing_cells(a, b, cur.width, h, kTileSize, differs);
        } else {
            // Tiles no rectangle touches are marked up front so that the walk passes them by, and
            // unmarked after it.
            std::uint32_t any = 0;
            for (std::uint32_t c = 0; c < cols; ++c) {
                skip[c] = candidates[std::size_t{r} * cols + c] ? 0 : 1;
                any += !skip[c];
            }
            if (any == 0) continue;
            differs = skip;
            mark_differing_cells(a, b, cur.width, h, kTileSize, differs);
            for (std::uint32_t c = 0; c < cols; ++c) differs[c] = differs[c] && !skip[c];
        }
        for (std::uint32_t c = 0; c < cols; ++c)
            if (differs[c]) out.push_back(tile_at(cur, c, r));
    }
    return out;
}

Bytes tile_pixels(const Frame& frame, Rect rect) {
    check_rect(frame, rect);
    Bytes out(std::size_t{rect.w} * rect.h * 4);
    copy_tile(frame, rect, out.data());
    return out;
}

EncodedTile encode_tile(const Frame& frame, Rect rect, bool lossy) {
    check_rect(frame, rect);
    TileScratch& s = scratch();
    const std::size_t raw_len = std::size_t{rect.w} * rect.h * 4;
    std::uint8_t* raw = TileScratch::ensure(s.raw, s.raw_cap, raw_len);
    copy_tile(frame, rect, raw);

    const auto jpeg = [&](std::size_t shorter_than) -> std::optional<EncodedTile> {
        if (rect.w >= 65'536 || rect.h >= 65'536 || s.jpeg == nullptr) return std::nullopt;
        const int w = static_cast<int>(rect.w);
        const int h = static_cast<int>(rect.h);
        const unsigned long bound = w > 0 && h > 0 ? tjBufSize(w, h, TJSAMP_420) : 0;
        // A buffer of the encoder's worst case: it never reallocates (see encode_jpeg).
        if (bound == 0 || bound == static_cast<unsigned long>(-1)) return std::nullopt;
        unsigned char* out = TileScratch::ensure(s.jpeg_buf, s.jpeg_cap, bound);
        unsigned long j_len = bound;
        const int rc = tjCompress2(s.jpeg, raw, w, w * 4, h, TJPF_BGRA, &out, &j_len, TJSAMP_420,
                                   kTileJpegQuality, TJFLAG_NOREALLOC);
        if (rc != 0 || j_len >= shorter_than) return std::nullopt;
        return tile_of(rect, TileEncoding::Jpeg, out, j_len);
    };
    if (lossy && photographic(s, raw, rect.w, raw_len / 4))
        if (auto t = jpeg(raw_len)) return std::move(*t);

    const std::size_t z_cap = ZSTD_compressBound(raw_len);
    std::uint8_t* z = TileScratch::ensure(s.packed, s.packed_cap, z_cap);
    std::size_t z_len = 0;
    if (s.zstd != nullptr) {
        const std::size_t n = ZSTD_compressCCtx(s.zstd, z, z_cap, raw, raw_len, 1);
        if (!ZSTD_isError(n)) z_len = n;
    }
    const bool z_ok = z_len > 0;

    if (!lossy) {
        if (z_ok && z_len < raw_len) return tile_of(rect, TileEncoding::Zstd, z, z_len);
        return tile_of(rect, TileEncoding::Raw, raw, raw_len);
    }
    if (z_ok && 5 * z_len <= 2 * raw_len) return tile_of(rect, TileEncoding::Zstd, z, z_len);
    if (auto t = jpeg(z_ok ? z_len : SIZE_MAX)) return std::move(*t);
    if (z_ok && z_len < raw_len) return tile_of(rect, TileEncoding::Zstd, z, z_len);
    return tile_of(rect, TileEncoding::Raw, raw, raw_len);
}

std::vector<EncodedTile> encode_tiles(const Frame& frame, std::span<const Rect> rects, bool lossy) {
    std::vector<EncodedTile> out(rects.size());
    const std::size_t n = rects.size();
    // A tile is tens of microseconds of work. Threads are only worth waking for a few dozen
    // tiles each: the pool's workers spin for a while after every job before they sleep, so a
    // frame of a hundred tiles spread over every core burns more time spinning than encoding.
    const std::size_t workers = std::min<std::size_t>(n / kTilesPerWorker, max_workers());
    if (workers <= 1) {
        for (std::size_t i = 0; i < n; ++i) out[i] = encode_tile(frame, rects[i], lossy);
        return out;
    }
    arena(workers).execute([&] {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 4),
                          [&](const tbb::blocked_range<std::size_t>& r) {
                              for (std::size_t i = r.begin(); i != r.end(); ++i)
                                  out[i] = encode_tile(frame, rects[i], lossy);
                          });
    });
    return out;
}

Result<Bytes> encode_jpeg(const Frame& frame, std::uint8_t quality) {
    if (frame.width > 65'535 || frame.height > 65'535) return fail(CoreError::malformed());
    // The encoder reads width * height * 4 bytes: a short buffer must not reach it.
    if (frame.width == 0 || frame.height == 0 || !frame_complete(frame)) return fail(CoreError::malformed());
    tjhandle tj = scratch().jpeg;
    if (tj == nullptr) return fail(CoreError::malformed());

    const int w = static_cast<int>(frame.width);
    const int h = static_cast<int>(frame.height);
    const int subsamp = quality >= 90 ? TJSAMP_444 : TJSAMP_420;
    // Sized to the encoder's worst case, so it never reallocates: this libjpeg-turbo frees a
    // stale pointer when a reused handle grows a buffer it was given.
    const unsigned long bound = tjBufSize(w, h, subsamp);
    if (bound == static_cast<unsigned long>(-1)) return fail(CoreError::malformed());
    std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[bound]);
    if (!buf) return fail(CoreError::malformed());
    unsigned char* out = buf.get();
    unsigned long len = bound;
    if (tjCompress2(tj, frame.data.data(), w, w * 4, h, TJPF_BGRA, &out, &len, subsamp, quality,
                    TJFLAG_NOREALLOC) != 0)
        return fail(CoreError::malformed());
    return Bytes(out, out + len);
}

}  // namespace telvano::core::screen
