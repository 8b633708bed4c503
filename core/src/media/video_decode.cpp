#include "telvano/core/media/video_decode.hpp"

#include <turbojpeg.h>

#include <memory>

namespace telvano::core::video {

namespace {

struct TjFree {
    void operator()(void* h) const { tjDestroy(static_cast<tjhandle>(h)); }
};

// One decompressor per thread: the session loops of several sessions may decode at once.
tjhandle decompressor() {
    thread_local std::unique_ptr<void, TjFree> handle(tjInitDecompress());
    return static_cast<tjhandle>(handle.get());
}

}  // namespace

Result<Picture> decode_frame(const VideoFrame& frame) {
    const std::uint32_t width = frame.width;
    const std::uint32_t height = frame.height;
    if (frame.jpeg.size() > kMaxJpegBytes || width == 0 || width > kMaxWidth || height == 0 ||
        height > kMaxHeight) {
        return fail(CoreError::malformed());
    }
    tjhandle tj = decompressor();
    if (!tj) return fail(CoreError::malformed());

    // The picture's own size comes from its header; it must be the declared one before any
    // buffer is sized, so a small message cannot ask for a huge picture.
    int w = 0, h = 0, subsampling = 0, colorspace = 0;
    auto* data = const_cast<unsigned char*>(frame.jpeg.data());
    const auto size = static_cast<unsigned long>(frame.jpeg.size());
    if (tjDecompressHeader3(tj, data, size, &w, &h, &subsampling, &colorspace) != 0) {
        return fail(CoreError::malformed());
    }
    if (w <= 0 || h <= 0 || static_cast<std::uint32_t>(w) != width ||
        static_cast<std::uint32_t>(h) != height) {
        return fail(CoreError::malformed());
    }

    Picture p{Bytes(std::size_t{width} * height * 4), width, height};
    if (tjDecompress2(tj, data, size, p.data.data(), w, w * 4, h, TJPF_BGRA, TJFLAG_NOREALLOC) != 0) {
        // A warning leaves a complete picture (a truncated scan is filled in); an error does not.
        if (tjGetErrorCode(tj) != TJERR_WARNING) return fail(CoreError::malformed());
    }
    for (std::size_t i = 3; i < p.data.size(); i += 4) p.data[i] = 255;
    return p;
}

}  // namespace telvano::core::video
