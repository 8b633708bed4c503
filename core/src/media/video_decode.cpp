#include "telvano/core/media/video_decode.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <memory>

namespace telvano::core::video {

namespace {

struct TjFree {
    void operator()(void* h) const { tjDestroy(static_cast<tjhandle>(h)); }
};
using Decompressor = std::unique_ptr<void, TjFree>;

// One decompressor per thread: several sessions may decode at once. A failed read can leave it
// unusable (libturbojpeg 2.1 keeps the broken reader state), so it is dropped after any failure.
Decompressor& decompressor() {
    thread_local Decompressor handle;
    return handle;
}

bool is_restart(std::uint8_t m) {
    return m >= 0xd0 && m <= 0xd7;
}

// Each scan of a progressive picture costs a pass over every block of its components, and a
// small file can hold thousands of them. The markers are walked as the decoder reads them: a
// segment is skipped by its length, entropy-coded data up to the next marker that is neither a
// stuffed byte nor a restart.
bool scans_over(ByteView jpeg, std::size_t limit) {
    std::size_t scans = 0;
    std::size_t i = 0;
    const std::size_t n = jpeg.size();
    while (i < n) {
        if (jpeg[i] != 0xff) {
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        while (j < n && jpeg[j] == 0xff) ++j;  // fill bytes
        if (j >= n) break;
        const std::uint8_t m = jpeg[j];
        i = j + 1;
        // Below 0xc0 the decoder takes no length either: it refuses the marker, or past a restart
        // it looks on for the next one.
        if (m < 0xc0 || m == 0xd8 || is_restart(m)) continue;
        if (m == 0xd9) break;
        if (m == 0xda && ++scans > limit) return true;
        if (i + 2 > n) break;
        // A length below 2 skips nothing: the decoder reads on right after it.
        const std::size_t length = std::size_t{jpeg[i]} << 8 | jpeg[i + 1];
        i += std::max<std::size_t>(length, 2);
    }
    return false;
}

// `clean` is false when a call failed or warned: the decompressor is not used again then.
Result<Picture> decode_with(tjhandle tj, const VideoFrame& frame, bool& clean) {
    clean = false;
    // The picture's own size comes from its header; it must be the declared one before any
    // buffer is sized, so a small message cannot ask for a huge picture.
    int w = 0, h = 0, subsampling = 0, colorspace = 0;
    auto* data = const_cast<unsigned char*>(frame.jpeg.data());
    const auto size = static_cast<unsigned long>(frame.jpeg.size());
    if (tjDecompressHeader3(tj, data, size, &w, &h, &subsampling, &colorspace) != 0) {
        return fail(CoreError::malformed());
    }
    if (w <= 0 || h <= 0 || static_cast<std::uint32_t>(w) != frame.width ||
        static_cast<std::uint32_t>(h) != frame.height) {
        return fail(CoreError::malformed());
    }

    Picture p{Bytes(std::size_t{frame.width} * frame.height * 4), frame.width, frame.height};
    if (tjDecompress2(tj, data, size, p.data.data(), w, w * 4, h, TJPF_BGRA, TJFLAG_NOREALLOC) != 0) {
        // A warning leaves a complete picture (a truncated scan is filled in); an error does not.
        if (tjGetErrorCode(tj) != TJERR_WARNING) return fail(CoreError::malformed());
    } else {
        clean = true;
    }
    for (std::size_t i = 3; i < p.data.size(); i += 4) p.data[i] = 255;
    return p;
}

}  // namespace

Result<Picture> decode_frame(const VideoFrame& frame) {
    if (frame.jpeg.size() > kMaxJpegBytes || frame.width == 0 || frame.width > kMaxWidth ||
        frame.height == 0 || frame.height > kMaxHeight || scans_over(ByteView(frame.jpeg), kMaxScans)) {
        return fail(CoreError::malformed());
    }
    Decompressor& tj = decompressor();
    if (!tj) tj.reset(tjInitDecompress());
    if (!tj) return fail(CoreError::malformed());
    bool clean = false;
    Result<Picture> p = decode_with(static_cast<tjhandle>(tj.get()), frame, clean);
    if (!clean) tj.reset();
    return p;
}

}  // namespace telvano::core::video
