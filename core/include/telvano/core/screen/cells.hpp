#pragma once
// Two pictures compared cell by cell: the walk the stream's tile compare and a capture's compare
// with its last picture share.

#include <cstddef>
#include <cstdint>
#include <span>

namespace telvano::core::screen {

// Rows of packed 4-byte pixels, `stride` bytes apart.
struct PixelRows {
    const std::uint8_t* data = nullptr;
    std::size_t stride = 0;
};

// Marks in `differs` (one flag per cell, cells `cell_width` pixels wide from the left) each cell
// where the first `rows` rows of `a` and `b`, `width` pixels each, differ; flags already set are
// kept and their cells not read again. Each row is read once, in memory order, past the cells
// already found to differ.
void mark_differing_cells(PixelRows a, PixelRows b, std::uint32_t width, std::uint32_t rows,
                          std::uint32_t cell_width, std::span<std::uint8_t> differs);

}  // namespace telvano::core::screen
