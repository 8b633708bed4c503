#pragma once
// Pictures compared cell by cell: the walk the stream's tile compare shares with a capture's
// compare, and the hashes a capture keeps of its last picture to compare the next one with.
//
// A picture is compared in one of two places, by whoever has the picture before it at hand:
// - A capture whose source does not say what changed (GNOME's screen-cast stream) compares each
//   picture as it arrives with RowHashes (FrameAssembler). It no longer has the last picture:
//   that went to the stream, and the new one is written over a spare. Its frames are exact.
// - The stream (changed_tiles) compares with mark_differing_cells the frame it encodes and the
//   one it sent before, which it keeps: only the tiles the frame's changes touch when it says
//   what changed since that one (a damage report, say), every tile when it does not, and none
//   when the frame is exact, whose touched tiles are taken as they are.
// So an exact frame is not read again at the stream; a frame merged in the slot with one the
// stream never took stays exact only when both were.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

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

// What the rows of the last picture were, as 64-bit hashes of each row and of each
// `cell_width`-pixel segment of it: the next picture of that size is compared with them, so it
// is read once and the last one need not be kept.
//
// A changed row goes unseen only when its new bytes hash as its old ones did, and a changed
// segment of a row seen to change only when its own hash does: 2^-64 each for a hash of XXH3's
// quality. A whole 1920x1080 picture changing 60 times a second is 2 million such chances a
// second: one miss in some 300,000 years. So a frame found by this compare is taken as exact.
class RowHashes {
public:
    RowHashes(std::uint32_t width, std::uint32_t height, std::uint32_t cell_width);

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    // Hashes rows [first, first + rows) of `picture` (of this size), marking in `differs` (one
    // flag per segment column) the segments that differ from the picture hashed before in any
    // of them. Before the first picture, everything differs.
    void update(PixelRows picture, std::uint32_t first, std::uint32_t rows, std::span<std::uint8_t> differs);

private:
    std::uint32_t width_, height_, cell_width_, cols_;
    std::vector<std::uint64_t> rows_;      // per row
    std::vector<std::uint64_t> segments_;  // per row, cols_ each
    std::vector<bool> known_;              // per row: whether it was hashed yet
};

}  // namespace telvano::core::screen
