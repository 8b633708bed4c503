/*
 * Builds the next outgoing frame from a captured picture, a cursor and a list of rectangles to
 * black out, copying as little as it can. It first works out what changed, either from the
 * rectangles the view brings or by comparing row hashes with the previous picture, and records
 * that as a numbered step. It then takes a recycled frame from the slot and rewrites just the
 * places touched since that frame's number, or copies the whole picture when the steps do not
 * reach back far enough. Blacking out and the cursor come last, on the copy and not on the source
 * pixels. The serial, step history, hashes and last cursor and black rectangles carry over between
 * calls, so pictures must pass through one assembler in order.
 */
#include "capture/frame_assembler.hpp"

#include <algorithm>
#include <cstring>

namespace telvano::platform::capture::detail {
namespace {

namespace screen = core::screen;
using screen::kCompareCellWidth;

// How many pictures back a spare may be brought up to date from.
constexpr std::size_t kHistory = 8;

// The part of a rectangle of screen coordinates inside the area, in area coordinates.
std::optional<core::Rect> clip_to(long x, long y, long w, long h, const Area& a) {
    // With an area at x 100 and 50 wide, a rectangle at x 90 and 20 wide gives x0 100 and x1 110,
    // so the result starts at 0 and is 10 wide. A rectangle that is empty or wholly outside ends
    // with x0 >= x1 or y0 >= y1 and gives nothing.
    const long x0 = std::max<long>(x, a.x), y0 = std::max<long>(y, a.y);
    const long x1 = std::min<long>(x + w, long{a.x} + a.width);
    const long y1 = std::min<long>(y + h, long{a.y} + a.height);
    if (x0 >= x1 || y0 >= y1) return std::nullopt;
    return core::Rect{static_cast<std::uint32_t>(x0 - a.x), static_cast<std::uint32_t>(y0 - a.y),
                      static_cast<std::uint32_t>(x1 - x0), static_cast<std::uint32_t>(y1 - y0)};
}

std::optional<core::Rect> cursor_rect(const CursorImage& c, const Area& a) {
    if (c.width == 0 || c.height == 0) return std::nullopt;
    return clip_to(c.x, c.y, c.width, c.height, a);
}

void append(std::vector<core::Rect>& to, std::span<const core::Rect> rects) {
    to.insert(to.end(), rects.begin(), rects.end());
}

}  // namespace

// Source and destination use the same coordinates and 4 bytes a pixel, but may differ in stride.
// Nothing is clipped here: the caller must pass a rectangle that lies inside both buffers, which
// must not overlap.
void copy_rect(const std::uint8_t* src, std::size_t src_stride, std::uint8_t* dst, std::size_t dst_stride,
               const core::Rect& r) {
    const std::size_t len = std::size_t{r.w} * 4;
    for (std::uint32_t y = r.y; y < r.y + r.h; ++y)
        std::memcpy(dst + y * dst_stride + std::size_t{r.x} * 4, src + y * src_stride + std::size_t{r.x} * 4,
                    len);
}

// Copies the union of the rectangles, so that a pixel covered several times is copied once. The
// picture is cut into horizontal bands at the tops and bottoms of the rectangles. For 10 x 10
// squares at (0, 0) and (5, 5) the edges are 0, 5, 10 and 15, and the bands copy x 0-10, 0-15 and
// 5-15: 175 pixels instead of 200.
void copy_union(const std::uint8_t* src, std::size_t src_stride, std::uint8_t* dst, std::size_t dst_stride,
                std::uint32_t width, std::uint32_t height, std::span<const core::Rect> rects) {
    const Area whole{0, 0, width, height};
    std::vector<core::Rect> clipped;
    std::vector<std::uint32_t> edges;
    for (const core::Rect& r : rects)
        if (const auto c = clip_to(r.x, r.y, r.w, r.h, whole)) {
            clipped.push_back(*c);
            edges.push_back(c->y);
            edges.push_back(c->y + c->h);
        }
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    std::sort(clipped.begin(), clipped.end(),
              [](const core::Rect& a, const core::Rect& b) { return a.y < b.y; });
    // Between two consecutive edges the same rectangles cover every row: their spans, merged.
    std::vector<core::Rect> active;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;
    std::size_t next = 0;
    for (std::size_t i = 0; i + 1 < edges.size(); ++i) {
        const std::uint32_t y0 = edges[i], y1 = edges[i + 1];
        // Rectangles that ended are dropped before those starting here join. Every top is itself
        // an edge, so the equality test below cannot step over a rectangle; a gap between
        // rectangles leaves nothing active and copies nothing.
        std::erase_if(active, [&](const core::Rect& r) { return r.y + r.h <= y0; });
        for (; next < clipped.size() && clipped[next].y == y0; ++next) active.push_back(clipped[next]);
        spans.clear();
        for (const core::Rect& r : active) spans.emplace_back(r.x, r.x + r.w);
        std::sort(spans.begin(), spans.end());
        for (std::size_t k = 0; k < spans.size();) {
            auto [x0, x1] = spans[k];
            // The spans are sorted by left end, so one pass merges them. With <= touching spans
            // join too: 0-10 and 10-20 become a single copy.
            for (++k; k < spans.size() && spans[k].first <= x1; ++k) x1 = std::max(x1, spans[k].second);
            copy_rect(src, src_stride, dst, dst_stride, core::Rect{x0, y0, x1 - x0, y1 - y0});
        }
    }
}

void draw_cursor(std::span<std::uint8_t> bgra, const Area& area, const CursorImage& cursor) {
    const int left = cursor.x - area.x, top = cursor.y - area.y;
    const int x0 = std::max(left, 0), y0 = std::max(top, 0);
    const int x1 = std::min<int>(left + static_cast<int>(cursor.width), static_cast<int>(area.width));
    const int y1 = std::min<int>(top + static_cast<int>(cursor.height), static_cast<int>(area.height));
    // Unlike black_out, this wants exactly one packed picture and otherwise draws nothing.
    if (bgra.size() != std::size_t(area.width) * area.height * 4) return;
    for (int y = y0; y < y1; ++y) {
        const std::uint32_t* src = cursor.argb.data() + std::size_t(y - top) * cursor.width;
        std::uint8_t* row = bgra.data() + std::size_t(y) * area.width * 4;
        for (int x = x0; x < x1; ++x) {
            const std::uint32_t p = src[x - left];
            const std::uint32_t a = p >> 24;
            if (a == 0) continue;
            std::uint8_t* d = row + std::size_t(x) * 4;
            // With alpha 128, a red of 64 and 200 underneath, keep is 127 and the result is 64 +
            // (200 * 127 + 127) / 255 = 164; the 127 rounds to nearest. The sum fits a byte as
            // long as no colour exceeds its alpha, as premultiplied pixels guarantee. The fourth
            // byte stays as it was.
            const std::uint32_t keep = 255 - a;  // premultiplied "over"
            d[0] = static_cast<std::uint8_t>((p & 0xff) + (d[0] * keep + 127) / 255);
            d[1] = static_cast<std::uint8_t>((p >> 8 & 0xff) + (d[1] * keep + 127) / 255);
            d[2] = static_cast<std::uint8_t>((p >> 16 & 0xff) + (d[2] * keep + 127) / 255);
        }
    }
}

// Zeroes all four bytes of the pixels, the fourth included. Rectangles may reach past the area, as
// they are clipped first; a buffer too small for the area is left untouched.
void black_out(std::span<std::uint8_t> bgra, const Area& area, std::span<const core::Rect> rects) {
    if (bgra.size() < std::size_t(area.width) * area.height * 4) return;
    const Area local{0, 0, area.width, area.height};
    const std::size_t row = std::size_t(area.width) * 4;
    for (const core::Rect& r : rects) {
        const auto c = clip_to(r.x, r.y, r.w, r.h, local);
        if (!c) continue;
        for (std::uint32_t y = c->y; y < c->y + c->h; ++y)
            std::memset(bgra.data() + y * row + std::size_t{c->x} * 4, 0, std::size_t{c->w} * 4);
    }
}

// Both divisions round up, so a partial cell at the right or bottom edge gets a place of its own.
CellMask::CellMask(std::uint32_t width, std::uint32_t height)
    : width_(width),
      height_(height),
      cols_((width + kCompareCellWidth - 1) / kCompareCellWidth),
      cells_(std::size_t{cols_} * ((height + kCellRows - 1) / kCellRows)) {}

void CellMask::add(const core::Rect& r) {
    if (r.w == 0 || r.h == 0 || r.x >= width_ || r.y >= height_) return;
    // The sum is taken in 64 bits so that a huge width cannot wrap round before it is cut to the
    // picture. After the check above x1 and y1 are at least 1, which keeps the "- 1" below from
    // underflowing; that "- 1" also keeps a rectangle ending on a cell border out of the next
    // cell.
    const std::uint32_t x1 =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{r.x} + r.w, width_));
    const std::uint32_t y1 =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{r.y} + r.h, height_));
    for (std::uint32_t b = r.y / kCellRows; b <= (y1 - 1) / kCellRows; ++b)
        for (std::uint32_t c = r.x / kCompareCellWidth; c <= (x1 - 1) / kCompareCellWidth; ++c) set(c, b);
}

// `end` is exclusive. The last column and band are cut to the picture's real size; the band must
// start inside the picture, or height_ - y would wrap.
core::Rect CellMask::rect(std::uint32_t col, std::uint32_t end, std::uint32_t band) const {
    const std::uint32_t x = col * kCompareCellWidth, y = band * kCellRows;
    return core::Rect{x, y, std::min(end * kCompareCellWidth, width_) - x, std::min(kCellRows, height_ - y)};
}

std::vector<core::Rect> CellMask::rects() const {
    std::vector<core::Rect> out;
    for (std::uint32_t b = 0; b * kCellRows < height_; ++b)
        for (std::uint32_t c = 0; c < cols_;) {
            if (!test(c, b)) {
                ++c;
                continue;
            }
            // Neighbouring marked cells of a band become one rectangle; runs are not joined across
            // bands.
            std::uint32_t end = c + 1;
            while (end < cols_ && test(end, b)) ++end;
            out.push_back(rect(c, end, b));
            c = end;
        }
    return out;
}

// Updating the hashes both reports the differing cells and leaves the new picture's hashes behind
// for the next comparison. The mask must have the picture size and cell width of the hashes, as
// its columns index the flags.
void mark_changed_cells(screen::PixelRows src, screen::RowHashes& hashes, CellMask& mask) {
    const std::uint32_t cols = mask.columns();
    std::vector<std::uint8_t> differs(cols);
    for (std::uint32_t band = 0, y0 = 0; y0 < hashes.height(); ++band, y0 += kCellRows) {
        std::fill(differs.begin(), differs.end(), 0);
        hashes.update(src, y0, std::min(kCellRows, hashes.height() - y0), differs);
        for (std::uint32_t c = 0; c < cols; ++c)
            if (differs[c]) mask.set(c, band);
    }
}

screen::Frame FrameAssembler::build(PictureView view, screen::FrameSlot& slot,
                                    const std::optional<CursorImage>& cursor,
                                    std::vector<core::Rect> blacked) {
    const Area& area = view.area;
    // Must run first: it compares with the old blacked_, advances serial_ and records the step
    // that bring_up_to_date reads.
    Changes changes = find_changes(view, cursor, blacked);
    core::Bytes data = bring_up_to_date(view, slot);
    black_out(data, area, blacked);
    blacked_ = std::move(blacked);
    // Drawn after the blacking out, so the cursor stays visible over a blacked-out window.
    if (cursor) draw_cursor(data, area, *cursor);
    screen::Frame frame{std::move(data), area.width, area.height};
    frame.serial = serial_;
    frame.base = serial_ - 1;
    // True only when the changes came from a hash comparison that had the preceding picture to
    // compare with; rectangles handed in with the view do not count as exact.
    frame.exact = changes.compared && changes.told.has_value();
    frame.changed = std::move(changes.told);
    return frame;
}

// Keeps two lists: `told` is what the frame reports as changed, `repair` is what an older frame's
// pixels need rewritten. Both are absent when the changes are unknown.
FrameAssembler::Changes FrameAssembler::find_changes(PictureView& view,
                                                     const std::optional<CursorImage>& cursor,
                                                     const std::vector<core::Rect>& blacked) {
    Changes c;
    c.told = std::move(view.changes);
    c.compared = !c.told;
    if (!c.told) c.told = compare_with_previous(view);
    const std::optional<core::Rect> cursor_now = cursor ? cursor_rect(*cursor, view.area) : std::nullopt;
    if (c.told) {
        // The cursor leaves its old place and appears at the new one; so do the blacked-out
        // windows. A spare shows them drawn over, so it has them rewritten either way; the frame
        // says them only when they moved or changed.
        c.repair = *c.told;
        std::vector<core::Rect> moved;
        if (cursor_) moved.push_back(*cursor_);
        if (cursor_now) moved.push_back(*cursor_now);
        // Even a cursor that stood still is repaired: the spare already has it drawn in, and
        // blending it again would darken or thicken its half-transparent pixels.
        append(*c.repair, moved);
        if (cursor_now != cursor_ || cursor != shape_) append(*c.told, moved);
        append(*c.repair, blacked_);
        append(*c.repair, blacked);
        if (blacked != blacked_) {
            append(*c.told, blacked_);
            append(*c.told, blacked);
        }
    }
    cursor_ = cursor_now;
    shape_ = cursor;
    ++serial_;
    // A step with unknown changes cannot be repaired across, so the steps before it are of no more
    // use. It is still recorded, and makes bring_up_to_date refuse spares older than itself.
    if (!c.repair) history_.clear();
    history_.push_back(Step{serial_, c.repair});
    if (history_.size() > kHistory) history_.erase(history_.begin());
    return c;
}

core::Bytes FrameAssembler::bring_up_to_date(const PictureView& view, screen::FrameSlot& slot) {
    const Area& area = view.area;
    const std::size_t stride = std::size_t(area.width) * 4;
    const std::size_t size = stride * area.height;
    std::optional<screen::Frame> spare = screen::take_recycled(slot);
    // The spare must match in size, be older than this picture, and have every later step on
    // record. With serial_ 20 the history holds at most steps 13 to 20: a spare numbered 12 can be
    // repaired, one numbered 11 lacks step 12 and is refused.
    const auto steps_known = [&] {
        if (!spare || spare->width != area.width || spare->height != area.height || spare->serial == 0 ||
            spare->data.size() != size || history_.empty() || history_.front().serial > spare->serial + 1 ||
            spare->serial >= serial_)
            return false;
        return std::all_of(history_.begin(), history_.end(), [&](const Step& step) {
            return step.serial <= spare->serial || step.repair.has_value();
        });
    };
    core::Bytes data;
    if (steps_known()) {
        data = std::move(spare->data);
        // The steps since the spare's picture touch mostly the same places: each pixel they
        // touch is copied once, from this picture, which is whole.
        std::vector<core::Rect> repair;
        // The history already includes the current picture's step, so its changes are copied along
        // with the missed ones.
        for (const Step& step : history_)
            if (step.serial > spare->serial) append(repair, *step.repair);
        copy_union(view.pixels, view.stride, data.data(), stride, area.width, area.height, repair);
        return data;
    }
    // A spare whose pixels are of no use still lends its memory when it is large enough.
    if (spare && spare->data.capacity() >= size) data = std::move(spare->data);
    if (view.stride == stride) {
        data.assign(view.pixels, view.pixels + size);
    } else {
        data.resize(size);
        for (std::uint32_t y = 0; y < area.height; ++y)
            std::memcpy(data.data() + y * stride, view.pixels + y * view.stride, stride);
    }
    return data;
}

std::optional<std::vector<core::Rect>> FrameAssembler::compare_with_previous(const PictureView& view) {
    const Area& area = view.area;
    // Must be worked out before the hashes are replaced and hashed_serial_ moves on.
    const bool known = serial_ != 0 && hashed_serial_ == serial_ && hashes_ &&
                       hashes_->width() == area.width && hashes_->height() == area.height;
    if (!hashes_ || hashes_->width() != area.width || hashes_->height() != area.height)
        hashes_.emplace(area.width, area.height, kCompareCellWidth);
    // Hashes kept from an older picture are brought up to this one either way; what they tell
    // then counts only when they were of the last one.
    CellMask mask(area.width, area.height);
    mark_changed_cells(screen::PixelRows{view.pixels, view.stride}, *hashes_, mask);
    // find_changes raises serial_ only after this returns, hence the + 1. If serial_ goes from 5
    // to 6 here and the next view brings its own rectangles, serial_ becomes 7 while this stays 6,
    // so the comparison after that reports unknown changes.
    hashed_serial_ = serial_ + 1;
    if (!known) return std::nullopt;
    return mask.rects();
}

}  // namespace telvano::platform::capture::detail
