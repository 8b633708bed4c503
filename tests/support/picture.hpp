#pragma once
// Reading back the pictures the technician saves.

#include <png.h>

#include <cstdint>
#include <filesystem>
#include <optional>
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

}  // namespace telvano::test
