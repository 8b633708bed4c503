#pragma once
// Pictures that come whole from a capture back-end (a damage-driven X grab, a compositor's
// stream) made into the frames that leave: our windows painted black, the cursor drawn in, each
// written over a spare picture the stream handed back and saying what changed since the one
// before. Nothing here talks to a display server.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "telvano/core/screen/cells.hpp"
#include "telvano/core/screen/frame.hpp"
#include "telvano/core/wire/messages.hpp"

namespace telvano::platform::capture::detail {

// A rectangle of the screen (the root window on X), in its coordinates.
struct Area {
    int x = 0, y = 0;
    unsigned width = 0, height = 0;
    bool operator==(const Area&) const = default;
};

// The pointer's picture, premultiplied ARGB, placed with its hotspot on the pointer.
struct CursorImage {
    int x = 0, y = 0;  // top-left corner in screen coordinates
    unsigned width = 0, height = 0;
    std::vector<std::uint32_t> argb;
    bool operator==(const CursorImage&) const = default;
};

// Copies rectangle `r` between two pictures of the same size.
void copy_rect(const std::uint8_t* src, std::size_t src_stride, std::uint8_t* dst, std::size_t dst_stride,
               const core::Rect& r);
// Copies the union of `rects` (clipped to `width` x `height`) between two pictures of that size,
// each pixel once however many of the rectangles hold it.
void copy_union(const std::uint8_t* src, std::size_t src_stride, std::uint8_t* dst, std::size_t dst_stride,
                std::uint32_t width, std::uint32_t height, std::span<const core::Rect> rects);
// Blends the cursor over a packed BGRA picture of `area`, clipped to it.
void draw_cursor(std::span<std::uint8_t> bgra, const Area& area, const CursorImage& cursor);
// Paints the rectangles (area coordinates) black over a packed BGRA picture of `area`.
void black_out(std::span<std::uint8_t> bgra, const Area& area, std::span<const core::Rect> rects);

// A whole picture of `area` in memory (rows `stride` bytes apart) and what changed in it since
// the picture before it (absent: everything, or not said).
struct PictureView {
    const std::uint8_t* pixels = nullptr;
    std::size_t stride = 0;
    Area area;
    std::optional<std::vector<core::Rect>> changes;
};

// Where a picture that comes without its changes is compared with the last one: cells this many
// rows high and core::screen::kCompareCellWidth columns wide.
inline constexpr std::uint32_t kCellRows = 16;

// The cells of a picture that changed; as rectangles, one per run of cells in a band, so that
// the same change told twice counts once.
class CellMask {
public:
    CellMask(std::uint32_t width, std::uint32_t height);

    std::uint32_t columns() const { return cols_; }
    void set(std::uint32_t col, std::uint32_t band) { cells_[std::size_t{band} * cols_ + col] = 1; }
    bool test(std::uint32_t col, std::uint32_t band) const {
        return cells_[std::size_t{band} * cols_ + col] != 0;
    }
    // Every cell that `r` touches.
    void add(const core::Rect& r);
    // The cells [col, end) of one band.
    core::Rect rect(std::uint32_t col, std::uint32_t end, std::uint32_t band) const;
    std::vector<core::Rect> rects() const;

private:
    std::uint32_t width_, height_, cols_;
    std::vector<std::uint8_t> cells_;
};

// Marks in `mask` the cells where `src` (a picture of the mask's and the hashes' size) differs
// from the picture `hashes` describe, which then describe `src`.
void mark_changed_cells(core::screen::PixelRows src, core::screen::RowHashes& hashes, CellMask& mask);

// Pictures that come whole, each with what changed since the one before (a damage-driven capture
// with `incremental()`, a compositor's stream): each one is written over a spare picture the
// stream handed back, bringing only what changed since it up to date, and says what changed
// since the picture before it. Pictures that come without their changes (a compositor that does
// not say them) are compared with the last one as it came, kept as the hashes of its rows; their
// frames are exact.
class FrameAssembler {
public:
    // The picture, with `blacked` painted black and the cursor drawn over it when given.
    core::screen::Frame build(PictureView view, core::screen::FrameSlot& slot,
                              const std::optional<CursorImage>& cursor, std::vector<core::Rect> blacked);

private:
    // What changed since the picture before: what the frame says (`told`), and what a spare that
    // shows the picture before must have rewritten (`repair`: the cursor's and the black windows'
    // places too, drawn over again whether they moved or not). Both absent: everything.
    struct Changes {
        std::optional<std::vector<core::Rect>> told, repair;
        bool compared = false;
    };
    struct Step {
        std::uint64_t serial = 0;
        std::optional<std::vector<core::Rect>> repair;  // since serial - 1
    };

    Changes find_changes(PictureView& view, const std::optional<CursorImage>& cursor,
                         const std::vector<core::Rect>& blacked);
    // For a picture that comes without its changes: the cells where it differs from the last
    // picture, when that came without them too; none otherwise. Keeps the hashes of its rows.
    std::optional<std::vector<core::Rect>> compare_with_previous(const PictureView& view);
    // The bytes of picture serial_ as it came: a spare brought up to date when every step since
    // the picture it shows is known, else a whole copy.
    core::Bytes bring_up_to_date(const PictureView& view, core::screen::FrameSlot& slot);

    std::vector<Step> history_;  // the last few, oldest first
    std::uint64_t serial_ = 0;
    std::optional<core::Rect> cursor_;  // where the last picture shows the cursor
    std::optional<CursorImage> shape_;  // the cursor it shows there
    std::vector<core::Rect> blacked_;   // where it shows windows painted black
    // The rows of the last picture as the source gave it (nothing painted over it), while
    // pictures come without their changes: picture hashed_serial_.
    std::optional<core::screen::RowHashes> hashes_;
    std::uint64_t hashed_serial_ = 0;
};

}  // namespace telvano::platform::capture::detail
