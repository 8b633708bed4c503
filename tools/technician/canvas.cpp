/*
 * Keeps one BGRA picture of the host's screen, four bytes a pixel with rows packed from the top,
 * and paints decoded tiles into it. reset() has to come first: a canvas without a size refuses
 * tiles and cannot be saved. Compressed tiles are decoded into scratch_, which is reused between
 * calls, and reach the picture only after their size has been checked, so a refused tile leaves
 * the picture as it was.
 */
#include "canvas.hpp"

#include <png.h>
#include <turbojpeg.h>
#include <zstd.h>

#include <cstring>
#include <memory>

namespace telvano::technician {

namespace {

// The JPEG's own size is compared with the tile's before `out` is sized, because the decoder
// writes as many pixels as the header says.
core::Status decode_jpeg(const core::Bytes& data, std::uint32_t w, std::uint32_t h, core::Bytes& out) {
    std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitDecompress(), tjDestroy);
    if (!tj) return core::fail(core::CoreError::malformed());
    int jw = 0, jh = 0, subsamp = 0, colorspace = 0;
    if (tjDecompressHeader3(tj.get(), data.data(), static_cast<unsigned long>(data.size()), &jw, &jh,
                            &subsamp, &colorspace) != 0 ||
        static_cast<std::uint32_t>(jw) != w || static_cast<std::uint32_t>(jh) != h) {
        return core::fail(core::CoreError::malformed());
    }
    out.resize(std::size_t{w} * h * 4);
    // A pitch of 0 means packed rows of jw * 4 bytes, the layout apply() copies from.
    if (tjDecompress2(tj.get(), data.data(), static_cast<unsigned long>(data.size()), out.data(), jw, 0, jh,
                      TJPF_BGRA, 0) != 0) {
        return core::fail(core::CoreError::malformed());
    }
    return {};
}

}  // namespace

void Canvas::reset(const core::ScreenInfo& info) {
    width_ = info.width;
    height_ = info.height;
    pixels_.assign(std::size_t{width_} * height_ * 4, 0);
    // Byte 3 of a pixel is its alpha: the picture starts as opaque black.
    for (std::size_t i = 3; i < pixels_.size(); i += 4) pixels_[i] = 255;
}

core::Status Canvas::apply(const core::EncodedTile& tile) {
    const core::Rect& r = tile.rect;
    // Comparing with the space left avoids the overflow that r.x + r.w could have, and the earlier
    // tests keep the subtraction from going below zero. With a width of 100, x = 90 and w = 20
    // compare 20 with 10 and are refused.
    if (r.w == 0 || r.h == 0 || r.x >= width_ || r.y >= height_ || r.w > width_ - r.x ||
        r.h > height_ - r.y) {
        return core::fail(core::CoreError::malformed());
    }
    const std::size_t size = std::size_t{r.w} * r.h * 4;
    const core::Bytes* src = &tile.data;
    switch (tile.encoding) {
        case core::TileEncoding::Raw: break;
        case core::TileEncoding::Zstd: {
            scratch_.resize(size);
            const std::size_t n = ZSTD_decompress(scratch_.data(), size, tile.data.data(), tile.data.size());
            // Output larger than the tile is a zstd error, as `size` is the capacity given;
            // smaller output is caught by n != size.
            if (ZSTD_isError(n) || n != size) return core::fail(core::CoreError::malformed());
            src = &scratch_;
            break;
        }
        case core::TileEncoding::Jpeg:
            if (auto st = decode_jpeg(tile.data, r.w, r.h, scratch_); !st) return st;
            src = &scratch_;
            break;
    }
    // Raw tiles have their length checked nowhere else, and the copy below reads exactly `size`
    // bytes.
    if (src->size() != size) return core::fail(core::CoreError::malformed());
    const std::size_t row = std::size_t{r.w} * 4;
    for (std::uint32_t y = 0; y < r.h; ++y) {
        // On a 320-pixel-wide screen, a tile at x = 64, y = 2 starts at byte (2 * 320 + 64) * 4 =
        // 2816.
        std::memcpy(pixels_.data() + ((std::size_t{r.y} + y) * width_ + r.x) * 4, src->data() + y * row, row);
    }
    return {};
}

core::Status Canvas::save_png(const std::filesystem::path& path) const {
    if (width_ == 0 || height_ == 0)
        return core::fail(core::CoreError::io(core::IoError::other("nenhuma tela recebida")));
    core::Bytes bgr(std::size_t{width_} * height_ * 3);
    // Copies B, G and R of each pixel and drops the alpha.
    for (std::size_t i = 0, j = 0; i < pixels_.size(); i += 4, j += 3) std::memcpy(&bgr[j], &pixels_[i], 3);
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = width_;
    image.height = height_;
    image.format = PNG_FORMAT_BGR;
    if (png_image_write_to_file(&image, path.c_str(), 0, bgr.data(), 0, nullptr) == 0) {
        return core::fail(core::CoreError::io(core::IoError::other(image.message)));
    }
    return {};
}

}  // namespace telvano::technician
