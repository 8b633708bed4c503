#pragma once
// The screen as 64 x 64 tiles: the grid, change detection between two pictures and the encoding
// of one tile (exact, zstd or JPEG), plus the whole-picture JPEG encoder. Pure functions, safe to
// run for different tiles of one frame in parallel.

#include <cstdint>
#include <span>
#include <vector>

#include "telvano/core/error.hpp"
#include "telvano/core/screen/frame.hpp"
#include "telvano/core/wire/codec.hpp"
#include "telvano/core/wire/messages.hpp"

namespace telvano::core::screen {

inline constexpr std::uint32_t kTileSize = 64;
// Quality of lossy tiles.
inline constexpr int kTileJpegQuality = 70;

// Every tile of the frame in row-major order; edge tiles are cut to the frame, none is empty.
std::vector<Rect> tile_grid(const Frame& frame);
// The tiles of `cur` whose bytes (alpha included) differ from `prev`, in grid order; the whole
// grid when `prev` is null or of another size. When `cur` says what changed since `prev` (the
// frame contract, frame.hpp), only the tiles those rectangles touch are compared, and an exact
// frame's are taken as they are.
std::vector<Rect> changed_tiles(const Frame* prev, const Frame& cur);
// The packed pixels of one tile. The rectangle must lie inside the frame (a programming error
// otherwise: the process stops).
Bytes tile_pixels(const Frame& frame, Rect rect);
// Zstd (level 1) when it shrinks the tile, else the raw bytes; with `lossy`, JPEG when zstd
// leaves more than 40 % of the raw size and the JPEG is shorter, and JPEG without trying zstd
// for a tile of photographic content (of at least 32 x 32 pixels; more than half of 256 pixels
// spread over it of distinct colours, each unlike its left and upper neighbours) when it is
// shorter than the raw bytes. Never fails.
EncodedTile encode_tile(const Frame& frame, Rect rect, bool lossy);
// encode_tile for each rectangle, spread over the data-parallel worker pool; results in the order
// of `rects`.
std::vector<EncodedTile> encode_tiles(const Frame& frame, std::span<const Rect> rects, bool lossy);
// The whole picture as one baseline JPEG (4:2:0 below quality 90, 4:4:4 from 90 up); Malformed
// when the encoder refuses it (a side over 65,535, an empty picture, too few bytes).
Result<Bytes> encode_jpeg(const Frame& frame, std::uint8_t quality);

}  // namespace telvano::core::screen
