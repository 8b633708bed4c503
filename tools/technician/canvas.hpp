#pragma once
// The technician's copy of the host's screen, rebuilt from the tiles of the screen stream.

#include <cstdint>
#include <filesystem>

#include "telvano/core/wire/codec.hpp"
#include "telvano/core/error.hpp"
#include "telvano/core/wire/messages.hpp"

namespace telvano::technician {

class Canvas {
public:
    // A new size: the picture starts black, as the host follows it with every tile.
    void reset(const core::ScreenInfo& info);
    // Decodes one tile (raw, zstd or JPEG BGRA) into its place; Malformed when it does not fit
    // the screen or its data does not decode to the tile's size.
    core::Status apply(const core::EncodedTile& tile);
    // The picture as an 8-bit RGB PNG.
    core::Status save_png(const std::filesystem::path& path) const;

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    const core::Bytes& bgra() const { return pixels_; }

private:
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    core::Bytes pixels_;
    core::Bytes scratch_;
};

}  // namespace telvano::technician
