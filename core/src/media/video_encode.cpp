/*
 * Turns a screen frame into a JPEG video frame, no more often than the pacing allows. A frame
 * wider than kMaxWidth is first shrunk by averaging the source pixels under each output pixel. The
 * pacing state moves on after the JPEG is made and its size fits, so a frame that fails uses up
 * neither the interval nor a sequence number.
 */
#include "telvano/core/media/video_encode.hpp"

#include <algorithm>
#include <vector>

#include "telvano/core/screen/tiles.hpp"

namespace telvano::core::video {

namespace {

struct Span {
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
};

// The source range [begin, end) that output index i of n covers in a source of `size`.
Span box(std::uint64_t size, std::uint64_t n, std::uint64_t i) {
    // When shrinking, the boxes meet without a gap: 10 into 4 gives [0,2), [2,5), [5,7), [7,10).
    // When enlarging, b + 1 keeps a box from being empty: 2 into 4 gives [0,1) for both i = 0 and
    // i = 1.
    const auto b = static_cast<std::uint32_t>(size * i / n);
    const auto e = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(size, std::max<std::uint64_t>(size * (i + 1) / n, std::uint64_t{b} + 1)));
    return Span{b, e};
}

}  // namespace

screen::Frame downscale(const screen::Frame& frame, std::uint32_t w, std::uint32_t h) {
    w = std::max<std::uint32_t>(w, 1);
    h = std::max<std::uint32_t>(h, 1);
    screen::Frame out{Bytes(std::size_t{w} * h * 4, 0), w, h};
    const std::uint32_t src_w = frame.width;
    const std::uint32_t src_h = frame.height;
    // A buffer that does not match its width and height could be read out of bounds below, so the
    // caller gets the zeroed picture.
    if (frame.data.size() != std::size_t{src_w} * src_h * 4) return out;

    std::vector<Span> cols(w);
    for (std::uint32_t x = 0; x < w; ++x) cols[x] = box(src_w, w, x);
    const std::size_t stride = std::size_t{src_w} * 4;
    std::vector<std::uint32_t> sums(std::size_t{w} * 4);

    for (std::uint32_t y = 0; y < h; ++y) {
        const Span rows = box(src_h, h, y);
        if (rows.begin >= rows.end) continue;
        std::fill(sums.begin(), sums.end(), 0);
        for (std::uint32_t sy = rows.begin; sy < rows.end; ++sy) {
            const std::uint8_t* row = frame.data.data() + sy * stride;
            for (std::uint32_t x = 0; x < w; ++x) {
                std::uint32_t b = 0, g = 0, r = 0, a = 0;
                for (std::uint32_t sx = cols[x].begin; sx < cols[x].end; ++sx) {
                    const std::uint8_t* p = row + std::size_t{sx} * 4;
                    b += p[0];
                    g += p[1];
                    r += p[2];
                    a += p[3];
                }
                std::uint32_t* s = &sums[std::size_t{x} * 4];
                s[0] += b;
                s[1] += g;
                s[2] += r;
                s[3] += a;
            }
        }
        std::uint8_t* dst = out.data.data() + std::size_t{y} * w * 4;
        const std::uint32_t box_rows = rows.end - rows.begin;
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::uint32_t count = box_rows * (cols[x].end - cols[x].begin);
            if (count == 0) continue;
            for (int c = 0; c < 4; ++c)
                dst[std::size_t{x} * 4 + c] = static_cast<std::uint8_t>(sums[std::size_t{x} * 4 + c] / count);
        }
    }
    return out;
}

std::optional<EncodedPicture> encode_frame(VideoPacing& pacing, const screen::Frame& frame,
                                           std::chrono::steady_clock::time_point now) {
    // The first frame passes, as last is empty. A time before the last one is refused like one
    // that comes too soon.
    if (pacing.last && (now < *pacing.last || now - *pacing.last < pacing.min_interval)) return std::nullopt;

    screen::Frame picture;
    if (frame.width > kMaxWidth && frame.height != 0) {
        // The height ends even and at least 2: 721 becomes 720, and 0 to 2 become 2.
        auto h = static_cast<std::uint32_t>(std::uint64_t{frame.height} * kMaxWidth / frame.width);
        h = h < 3 ? 2 : h & ~std::uint32_t{1};
        picture = downscale(frame, kMaxWidth, h);
    } else {
        picture = frame;
    }
    auto jpeg = screen::encode_jpeg(picture, kJpegQuality);
    // The sizes are narrowed to 16 bits below, so a taller picture is dropped here, not given a
    // wrong height.
    if (!jpeg || picture.width > 0xFFFF || picture.height > 0xFFFF) return std::nullopt;

    pacing.last = now;
    pacing.seq += 1;
    VideoFrame vf{pacing.seq, static_cast<std::uint16_t>(picture.width),
                  static_cast<std::uint16_t>(picture.height), std::move(*jpeg)};
    return EncodedPicture{std::move(vf), std::move(picture)};
}

}  // namespace telvano::core::video
