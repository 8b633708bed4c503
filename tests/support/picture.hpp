#pragma once
// Reading back the pictures the technician saves.

#include <fmt/format.h>
#include <png.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace telvano::test {

// The saved picture as BGR bytes, row after row.
inline std::optional<std::vector<std::uint8_t>> read_png_bgr(const std::filesystem::path& path,
                                                             std::uint32_t& w, std::uint32_t& h) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
    image.format = PNG_FORMAT_BGR;
    std::vector<std::uint8_t> out(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.data(), 0, nullptr)) return std::nullopt;
    w = image.width;
    h = image.height;
    return out;
}

// 0xRRGGBB at (x, y) of a BGR picture `width` pixels wide.
inline std::uint32_t png_rgb(const std::vector<std::uint8_t>& bgr, std::uint32_t width, std::uint32_t x,
                             std::uint32_t y) {
    const std::size_t at = (std::size_t(y) * width + x) * 3;
    return std::uint32_t(bgr[at + 2]) << 16 | std::uint32_t(bgr[at + 1]) << 8 | bgr[at];
}

// The pixels of a BGR picture, every `step`-th of each row and column, that are not the colour
// `want(x, y)` gives (nothing: the pixel is not looked at): how many, and the first five.
struct WrongPixels {
    int count = 0;
    std::string first;
};
template <class Want>
WrongPixels wrong_pixels(const std::vector<std::uint8_t>& bgr, std::uint32_t width, std::uint32_t height,
                         std::uint32_t step, Want want) {
    WrongPixels wrong;
    for (std::uint32_t y = 0; y < height; y += step)
        for (std::uint32_t x = 0; x < width; x += step) {
            const std::optional<std::uint32_t> expected = want(x, y);
            if (!expected) continue;
            const std::uint32_t got = png_rgb(bgr, width, x, y);
            if (got != *expected && ++wrong.count <= 5)
                wrong.first += fmt::format("pixel {},{}: 0x{:x} instead of 0x{:x}\n", x, y, got, *expected);
        }
    return wrong;
}

}  // namespace telvano::test
