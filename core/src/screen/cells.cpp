#include "telvano/core/screen/cells.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <xxhash.h>
#if defined(__x86_64__)
// The library's own choice of the widest vector unit this processor has.
#include <xxh_x86dispatch.h>
#endif

#include <algorithm>
#include <cstring>

namespace telvano::core::screen {
namespace {

// Where the first `n` bytes of `a` and `b` first differ; `n` when they do not.
std::size_t first_difference(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
    // The library's compare is the fastest over equal bytes, and stops at the first difference:
    // the search for it then reads from the cache.
    if (std::memcmp(a, b, n) == 0) return n;
    std::size_t i = 0;
#if defined(__SSE2__)
    for (; i + 64 <= n; i += 64) {
        const auto load = [](const std::uint8_t* p) {
            return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        };
        const __m128i e0 = _mm_cmpeq_epi8(load(a + i), load(b + i));
        const __m128i e1 = _mm_cmpeq_epi8(load(a + i + 16), load(b + i + 16));
        const __m128i e2 = _mm_cmpeq_epi8(load(a + i + 32), load(b + i + 32));
        const __m128i e3 = _mm_cmpeq_epi8(load(a + i + 48), load(b + i + 48));
        const __m128i all = _mm_and_si128(_mm_and_si128(e0, e1), _mm_and_si128(e2, e3));
        if (_mm_movemask_epi8(all) != 0xFFFF) break;
    }
#endif
    for (; i < n; ++i)
        if (a[i] != b[i]) return i;
    return n;
}

std::uint64_t hash(const std::uint8_t* p, std::size_t n) {
#if defined(__x86_64__)
    return XXH3_64bits_dispatch(p, n);
#else
    return XXH3_64bits(p, n);
#endif
}

}  // namespace

void mark_differing_cells(PixelRows a, PixelRows b, std::uint32_t width, std::uint32_t rows,
                          std::uint32_t cell_width, std::span<std::uint8_t> differs) {
    const auto cols = static_cast<std::uint32_t>(differs.size());
    const std::size_t row_bytes = std::size_t{width} * 4;
    const std::size_t cell_bytes = std::size_t{cell_width} * 4;
    std::uint32_t found = static_cast<std::uint32_t>(std::count(differs.begin(), differs.end(), 1));
    for (std::uint32_t y = 0; y < rows && found < cols; ++y) {
        const std::uint8_t* pa = a.data + y * a.stride;
        const std::uint8_t* pb = b.data + y * b.stride;
        for (std::uint32_t c = 0; c < cols;) {
            if (differs[c]) {
                ++c;
                continue;
            }
            std::uint32_t end = c + 1;
            while (end < cols && !differs[end]) ++end;
            const std::size_t off = std::size_t{c} * cell_bytes;
            const std::size_t len = std::min(std::size_t{end - c} * cell_bytes, row_bytes - off);
            const std::size_t at = first_difference(pa + off, pb + off, len);
            if (at == len) {
                c = end;
                continue;
            }
            // The rest of that cell need not be looked at: the compare goes on at the next one.
            const std::uint32_t t = c + static_cast<std::uint32_t>(at / cell_bytes);
            differs[t] = 1;
            ++found;
            c = t + 1;
        }
    }
}

RowHashes::RowHashes(std::uint32_t width, std::uint32_t height, std::uint32_t cell_width)
    : width_(width),
      height_(height),
      cell_width_(cell_width),
      cols_((width + cell_width - 1) / cell_width),
      rows_(height),
      segments_(std::size_t{height} * cols_),
      known_(height, false) {}

void RowHashes::update(PixelRows picture, std::uint32_t first, std::uint32_t rows,
                       std::span<std::uint8_t> differs) {
    const std::size_t row_bytes = std::size_t{width_} * 4;
    const std::size_t cell_bytes = std::size_t{cell_width_} * 4;
    for (std::uint32_t y = first; y < first + rows && y < height_; ++y) {
        const std::uint8_t* row = picture.data + y * picture.stride;
        // A whole row hashes at the speed of memory; its segments, one call each, at about half
        // that: they are hashed only in rows that changed.
        const std::uint64_t h = hash(row, row_bytes);
        if (known_[y] && rows_[y] == h) continue;
        rows_[y] = h;
        std::uint64_t* seg = segments_.data() + std::size_t{y} * cols_;
        for (std::uint32_t c = 0; c < cols_; ++c) {
            const std::size_t off = std::size_t{c} * cell_bytes;
            const std::uint64_t s = hash(row + off, std::min(cell_bytes, row_bytes - off));
            if (!known_[y] || seg[c] != s) differs[c] = 1;
            seg[c] = s;
        }
        known_[y] = true;
    }
}

}  // namespace telvano::core::screen
