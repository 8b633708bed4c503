/*
 * Checks how a picture is cut into tiles, how changed tiles are found, and how each tile or a
 * whole picture is encoded. Change detection is compared with a plain row-by-row reference, and
 * encoded bytes are decoded again with zstd or TurboJPEG, so the expected results do not rest on
 * the encoder's own word. Most inputs are noise from fixed seeds or small drawn scenes, chosen to
 * push the encoder towards one format. The later tests give a picture a list of its own changes
 * and check when that list may replace the full comparison.
 */
#include "telvano/core/screen/tiles.hpp"

#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>

#include "telvano/core/screen/stream.hpp"

using namespace telvano::core;
using namespace telvano::core::screen;

namespace {

// Four bytes per pixel, rows packed without padding. The fill goes into alpha too, so the default
// picture is not opaque. Widening to size_t comes before the multiplication, so large sizes do not
// wrap at 32 bits.
Frame make_frame(std::uint32_t w, std::uint32_t h, std::uint8_t fill = 0x20) {
    return Frame{Bytes(std::size_t{w} * h * 4, fill), w, h};
}

// The same seed and size give the same bytes on each run, alpha included. Random bytes leave zstd
// nothing to shorten, which is what the raw and JPEG cases need.
Frame noise_frame(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
    Frame f = make_frame(w, h);
    std::mt19937 rng(seed);
    for (auto& b : f.data) b = static_cast<std::uint8_t>(rng());
    return f;
}

// Channels 0 to 3 are blue, green, red and alpha. In a picture 100 wide, (70, 63) channel 1 is
// byte (6300 + 70) * 4 + 1 = 25481. Nothing is range-checked.
std::uint8_t& byte_at(Frame& f, std::uint32_t x, std::uint32_t y, int channel) {
    return f.data[(std::size_t{y} * f.width + x) * 4 + channel];
}

// Straight from the definition: a tile changed when one of its rows differs.
std::vector<Rect> reference_changes(const Frame& a, const Frame& b) {
    // Both pictures must have the same size, since b's width is used to index a as well. Leaving
    // the row loop at the first difference lists a tile once, in grid order.
    std::vector<Rect> out;
    for (Rect r : tile_grid(b)) {
        for (std::uint32_t i = 0; i < r.h; ++i) {
            const std::size_t off = ((std::size_t{r.y} + i) * b.width + r.x) * 4;
            if (std::memcmp(a.data.data() + off, b.data.data() + off, std::size_t{r.w} * 4) != 0) {
                out.push_back(r);
                break;
            }
        }
    }
    return out;
}

Bytes unzstd(const Bytes& z, std::size_t expected) {
    // One spare byte lets a stream that decodes one byte too long show up as a wrong size.
    // Anything longer is a zstd error and returns empty, so the caller's comparison fails as well.
    Bytes out(expected + 1);
    const std::size_t n = ZSTD_decompress(out.data(), out.size(), z.data(), z.size());
    EXPECT_FALSE(ZSTD_isError(n));
    out.resize(ZSTD_isError(n) ? 0 : n);
    return out;
}

// The -1 values mean "did not decode" and match no size or subsampling a test expects.
struct JpegInfo {
    int width = -1, height = -1, subsamp = -1;
};

JpegInfo jpeg_info(const Bytes& j) {
    JpegInfo info;
    tjhandle d = tjInitDecompress();
    int colorspace = 0;
    if (tjDecompressHeader3(d, j.data(), j.size(), &info.width, &info.height, &info.subsamp, &colorspace) !=
        0)
        info = {};
    // The whole stream must decode, not only its header.
    std::vector<unsigned char> pixels(std::size_t(std::max(info.width, 0)) * std::max(info.height, 0) * 4);
    if (info.width > 0 &&
        tjDecompress2(d, j.data(), j.size(), pixels.data(), info.width, 0, info.height, TJPF_BGRA, 0) != 0)
        info = {};
    tjDestroy(d);
    return info;
}

// Tiles are 64 x 64, and the last column and row are cut to what remains: 65 pixels give 64 + 1. A
// picture with no width or no height has no tiles.
TEST(TileGrid, CoversTheFrameInRowMajorOrder) {
    struct Case {
        std::uint32_t w, h;
        std::vector<Rect> tiles;
    } cases[] = {
        {0, 0, {}},
        {0, 100, {}},
        {100, 0, {}},
        {1, 1, {{0, 0, 1, 1}}},
        {64, 64, {{0, 0, 64, 64}}},
        {65, 65, {{0, 0, 64, 64}, {64, 0, 1, 64}, {0, 64, 64, 1}, {64, 64, 1, 1}}},
        {100, 100, {{0, 0, 64, 64}, {64, 0, 36, 64}, {0, 64, 64, 36}, {64, 64, 36, 36}}},
    };
    for (const auto& c : cases) EXPECT_EQ(tile_grid(make_frame(c.w, c.h)), c.tiles) << c.w << "x" << c.h;

    const auto hd = tile_grid(make_frame(1920, 1080));
    // 1920 / 64 is exactly 30 columns; 1080 / 64 is 16 full rows and one of 1080 - 1024 = 56
    // lines. That last row starts at index 16 * 30 = 480.
    ASSERT_EQ(hd.size(), 30u * 17u);
    EXPECT_EQ(hd[29], (Rect{1856, 0, 64, 64}));
    EXPECT_EQ(hd[30], (Rect{0, 64, 64, 64}));
    EXPECT_EQ(hd.back(), (Rect{1856, 1024, 64, 56}));
    for (std::size_t i = 480; i < hd.size(); ++i) EXPECT_EQ(hd[i].h, 56u);
}

TEST(ChangedTiles, WholeGridWithoutAComparablePrevious) {
    const Frame cur = make_frame(100, 100);
    EXPECT_EQ(changed_tiles(nullptr, cur), tile_grid(cur));
    // Differs by one line only: any size mismatch makes the old picture useless for comparison,
    // even when the widths agree.
    const Frame other = make_frame(100, 99);
    EXPECT_EQ(changed_tiles(&other, cur), tile_grid(cur));
    const Frame same = make_frame(100, 100);
    EXPECT_TRUE(changed_tiles(&same, cur).empty());
}

TEST(ChangedTiles, OneChangedByteMarksExactlyItsTile) {
    struct Case {
        std::uint32_t w, h, x, y;
        int channel;
        Rect tile;
    } cases[] = {
        {100, 100, 0, 0, 0, {0, 0, 64, 64}},
        {100, 100, 99, 99, 2, {64, 64, 36, 36}},  // last pixel of the corner edge tile
        {100, 100, 70, 63, 1, {64, 0, 36, 64}},   // last row of the right edge tile
        {100, 100, 10, 63, 3, {0, 0, 64, 64}},    // alpha only, in a tile's last row
        {1920, 1080, 1919, 1079, 0, {1856, 1024, 64, 56}},
        {1920, 1080, 1000, 1023, 3, {960, 960, 64, 64}},
        {65, 65, 64, 64, 3, {64, 64, 1, 1}},
        {1, 1, 0, 0, 3, {0, 0, 1, 1}},
    };
    for (const auto& c : cases) {
        const Frame prev = make_frame(c.w, c.h);
        Frame cur = make_frame(c.w, c.h);
        // Flipping one bit guarantees a different byte whatever the fill was. At (1000, 1023) both
        // coordinates divide by 64 to 15, so the tile starts at 960, 960.
        byte_at(cur, c.x, c.y, c.channel) ^= 1;
        EXPECT_EQ(changed_tiles(&prev, cur), std::vector<Rect>{c.tile})
            << c.w << "x" << c.h << " at " << c.x << "," << c.y << " channel " << c.channel;
    }
}

TEST(ChangedTiles, MatchesTheRowByRowDefinitionOnScatteredChanges) {
    std::mt19937 rng(7);
    // A full-size screen, a picture with partial tiles on both edges (333 = 5 * 64 + 13, 250 = 3 *
    // 64 + 58), and a single tile one line high.
    for (auto [w, h] : {std::pair{1920u, 1080u}, {333u, 250u}, {64u, 1u}}) {
        const Frame prev = noise_frame(w, h, 1);
        for (int round = 0; round < 20; ++round) {
            Frame cur = prev;
            // Zero changes can come up and must give an empty list. Two flips may also hit the
            // same byte and cancel out; the reference looks at the final bytes, so the expected
            // result still holds.
            const int changes = static_cast<int>(rng() % 60);
            for (int i = 0; i < changes; ++i)
                byte_at(cur, rng() % w, rng() % h, static_cast<int>(rng() % 4)) ^= 0x80;
            EXPECT_EQ(changed_tiles(&prev, cur), reference_changes(prev, cur))
                << w << "x" << h << " round " << round;
        }
    }
}

TEST(EncodeTile, LosslessNeverUsesJpegAndDecodesExactly) {
    Frame mixed = make_frame(200, 100);
    // Left: flat. Middle: gradient. Right: noise.
    std::mt19937 rng(3);
    for (std::uint32_t y = 0; y < 100; ++y)
        for (std::uint32_t x = 64; x < 200; ++x)
            for (int ch = 0; ch < 4; ++ch)
                byte_at(mixed, x, y, ch) =
                    x < 128 ? static_cast<std::uint8_t>(x * 2 + y + ch) : static_cast<std::uint8_t>(rng());
    // At 200 x 100 the grid has columns of 64, 64, 64 and 8, so flat, gradient and noise fall into
    // separate tiles.
    for (Rect r : tile_grid(mixed)) {
        const EncodedTile t = encode_tile(mixed, r, false);
        EXPECT_EQ(t.rect, r);
        const Bytes raw = tile_pixels(mixed, r);
        switch (t.encoding) {
            case TileEncoding::Raw: EXPECT_EQ(t.data, raw); break;
            case TileEncoding::Zstd:
                // Zstd must be strictly shorter than the pixels; at equal length the tile has to
                // go raw.
                EXPECT_LT(t.data.size(), raw.size());
                EXPECT_EQ(unzstd(t.data, raw.size()), raw);
                break;
            case TileEncoding::Jpeg: ADD_FAILURE() << "JPEG without lossy at " << r.x << "," << r.y; break;
        }
    }
    // Noise does not shrink under zstd: it goes raw.
    EXPECT_EQ(encode_tile(mixed, Rect{128, 0, 64, 64}, false).encoding, TileEncoding::Raw);
}

// With lossy set, zstd is kept when it is at most 40 % of the raw size: for a full tile of 16384
// bytes, up to 6553. Above that JPEG is taken if it is shorter than zstd. Otherwise, and always
// without lossy, the shorter of zstd and raw wins.
TEST(EncodeTile, ChoosesByTheSizeRules) {
    const Frame flat = make_frame(100, 100, 0x42);
    const Frame noise = noise_frame(100, 100, 5);
    struct Case {
        const Frame* frame;
        Rect rect;
        bool lossy;
        TileEncoding expected;
    } cases[] = {
        {&flat, {0, 0, 64, 64}, false, TileEncoding::Zstd},
        {&flat, {64, 64, 36, 36}, true, TileEncoding::Zstd},
        {&noise, {0, 0, 64, 64}, false, TileEncoding::Raw},
        {&noise, {0, 0, 64, 64}, true, TileEncoding::Jpeg},
        {&noise, {64, 0, 36, 64}, true, TileEncoding::Jpeg},
        // One row of noise: zstd is over 40 % (and longer than raw), the JPEG with its tables is
        // longer still, so the zstd-or-raw rule decides.
        {&noise, {0, 0, 64, 1}, true, TileEncoding::Raw},
    };
    for (const auto& c : cases) {
        const EncodedTile t = encode_tile(*c.frame, c.rect, c.lossy);
        EXPECT_EQ(t.encoding, c.expected)
            << c.rect.x << "," << c.rect.y << " " << c.rect.w << "x" << c.rect.h;
        EXPECT_EQ(t.rect, c.rect);
        const Bytes raw = tile_pixels(*c.frame, c.rect);
        if (t.encoding == TileEncoding::Zstd) {
            EXPECT_EQ(unzstd(t.data, raw.size()), raw);
            if (c.lossy) {
                // The 40 % rule in whole numbers, so no rounding can shift the limit.
                EXPECT_LE(5 * t.data.size(), 2 * raw.size());
            }
        } else if (t.encoding == TileEncoding::Jpeg) {
            const JpegInfo info = jpeg_info(t.data);
            EXPECT_EQ(info.width, static_cast<int>(c.rect.w));
            EXPECT_EQ(info.height, static_cast<int>(c.rect.h));
            EXPECT_EQ(info.subsamp, TJSAMP_420);
            // The zstd size the encoder compared against is not visible here, so the largest size
            // zstd could have produced stands in as a looser limit.
            EXPECT_LT(t.data.size(), ZSTD_compressBound(raw.size()));
        } else {
            EXPECT_EQ(t.data, raw);
        }
    }
}

// Screens as people work on them, one 64 x 64 tile each: text (grey anti-aliased, and with
// colour fringes as subpixel rendering draws it, on a coloured page), a title bar's gradient,
// a toolbar of icons; and a photograph.
struct Scenes {
    Frame text = make_frame(64, 64, 0xff);
    Frame fringed = make_frame(64, 64);
    Frame gradient = make_frame(64, 64);
    Frame icons = make_frame(64, 64, 0xf0);
    Frame photo = make_frame(64, 64);

    // One generator feeds the glyphs, both texts, the icons and the photo in turn. Adding,
    // removing or moving a draw changes each picture made after it, and with it the sizes the
    // encoder decides on.
    Scenes() {
        std::mt19937 rng(12);
        // 30 glyphs of 7 x 12: coverage 0-255 per subpixel column (three to a pixel), two strokes.
        std::vector<std::array<std::uint8_t, 21 * 12>> glyphs(30);
        for (auto& g : glyphs) {
            g.fill(0);
            for (int k = 0; k < 2; ++k) {
                // The stroke's centre starts in columns 2 to 18 and leans left, stays upright or
                // leans right.
                const int at = static_cast<int>(rng() % 17) + 2, slant = static_cast<int>(rng() % 3) - 1;
                for (int y = 0; y < 12; ++y)
                    for (int d = -2; d <= 2; ++d) {
                        // The lean reaches 5 columns at the bottom row, so a stroke from column 18
                        // can get to 18 + 5 + 2 = 25; the check below cuts it at the glyph's 21.
                        // Coverage falls from 255 to 195 and 135 away from the centre, and where
                        // strokes cross the stronger value stays.
                        const int x = at + slant * y / 2 + d;
                        if (x >= 0 && x < 21)
                            g[y * 21 + x] = std::max<std::uint8_t>(g[y * 21 + x], 255 - 60 * std::abs(d));
                    }
            }
        }
        // Text lines start at rows 2, 18, 34 and 50, each with eight glyphs 8 pixels apart, which
        // just fits 64 x 64. Without subpixel all three channels take the middle column of the
        // pixel, giving grey edges; with it each channel takes its own column, giving colour
        // fringes.
        const auto write = [&](Frame& f, bool subpixel, std::array<int, 3> paper) {
            for (std::uint32_t line = 2; line + 12 <= 64; line += 16)
                for (std::uint32_t c = 0; c < 8; ++c) {
                    const auto& g = glyphs[rng() % glyphs.size()];
                    for (std::uint32_t y = 0; y < 12; ++y)
                        for (std::uint32_t x = 0; x < 7; ++x)
                            for (int ch = 0; ch < 3; ++ch) {
                                // Blue, green, red: the subpixels left to right.
                                const int cover =
                                    subpixel ? g[y * 21 + x * 3 + (2 - ch)] : g[y * 21 + x * 3 + 1];
                                // Ink is black: coverage 0 leaves the paper, 255 gives 0. Paper
                                // 250 under coverage 195 becomes 250 - 191 = 59.
                                byte_at(f, c * 8 + x, line + y, ch) =
                                    static_cast<std::uint8_t>(paper[ch] - paper[ch] * cover / 255);
                            }
                }
        };
        write(text, false, {255, 255, 255});
        for (std::uint32_t y = 0; y < 64; ++y)
            for (std::uint32_t x = 0; x < 64; ++x)
                byte_at(fringed, x, y, 0) = 0xe0, byte_at(fringed, x, y, 1) = 0xf4,
                                       byte_at(fringed, x, y, 2) = 0xfa;
        write(fringed, true, {0xe0, 0xf4, 0xfa});
        for (std::uint32_t y = 0; y < 64; ++y)
            for (std::uint32_t x = 0; x < 64; ++x) {
                // Blue runs from 128 to 191 and green from 64 to 102, so neither wraps.
                byte_at(gradient, x, y, 0) = static_cast<std::uint8_t>(0x80 + x);
                byte_at(gradient, x, y, 1) = static_cast<std::uint8_t>(0x40 + x / 2 + y / 8);
                byte_at(gradient, x, y, 2) = 0x30;
            }
        // Four icons of 256 pixels each. The mask leaves four levels per channel, and a zero pixel
        // is see-through and keeps the toolbar's background.
        std::vector<std::uint32_t> icon(16 * 16 * 4);
        for (auto& px : icon) px = rng() % 3 == 0 ? 0 : rng() & 0x00c0c0c0u;
        // Eight places but four icons: the second row repeats the first, so place 5 shows icon 1
        // at x = 16, y = 32. Such repeats suit zstd.
        for (std::uint32_t i = 0; i < 8; ++i)
            for (std::uint32_t y = 0; y < 16; ++y)
                for (std::uint32_t x = 0; x < 16; ++x) {
                    const std::uint32_t px = icon[(i % 4) * 256 + y * 16 + x];
                    if (px == 0) continue;
                    for (int ch = 0; ch < 3; ++ch)
                        byte_at(icons, (i % 4) * 16 + x, 8 + (i / 4) * 24 + y, ch) =
                            static_cast<std::uint8_t>(px >> (8 * ch));
                }
        // The grain keeps neighbouring pixels from repeating, which holds zstd above the 40 %
        // limit. The standard does not fix this distribution's algorithm, so exact pixels may
        // differ between standard libraries.
        std::normal_distribution<float> grain(0.f, 3.f);
        for (std::uint32_t y = 0; y < 64; ++y)
            for (std::uint32_t x = 0; x < 64; ++x)
                for (int ch = 0; ch < 3; ++ch)
                    byte_at(photo, x, y, ch) = static_cast<std::uint8_t>(
                        std::clamp(110.f + 50.f * std::sin(x * 0.09f + ch) * std::cos(y * 0.07f) + grain(rng),
                                   0.f, 255.f));
        // Runs last because make_frame put the fill byte into alpha; here each picture becomes
        // opaque.
        for (Frame* f : {&text, &fringed, &gradient, &icons, &photo})
            for (std::size_t i = 3; i < f->data.size(); i += 4) f->data[i] = 0xff;
    }
};

// Lossy, text and interface tiles still take zstd's bytes by the size rule, whatever the
// encoder tries first; photographic ones go to JPEG.
TEST(EncodeTile, TextKeepsZstdAndPhotographsGoToJpeg) {
    const Scenes scenes;
    const Rect tile{0, 0, 64, 64};
    for (const Frame* f : {&scenes.text, &scenes.fringed, &scenes.gradient, &scenes.icons}) {
        const EncodedTile t = encode_tile(*f, tile, true);
        EXPECT_EQ(t.encoding, TileEncoding::Zstd) << f - &scenes.text;
        EXPECT_EQ(unzstd(t.data, 64 * 64 * 4), tile_pixels(*f, tile)) << f - &scenes.text;
    }
    const EncodedTile photo = encode_tile(scenes.photo, tile, true);
    EXPECT_EQ(photo.encoding, TileEncoding::Jpeg);
    EXPECT_EQ(jpeg_info(photo.data).width, 64);
    // Without lossy the 40 % limit does not apply: zstd only has to beat raw, which the constant
    // alpha and narrow colour range allow.
    EXPECT_EQ(encode_tile(scenes.photo, tile, false).encoding, TileEncoding::Zstd);
}

TEST(TilePixels, PacksTheRowsOfTheTile) {
    Frame f = make_frame(3, 2);
    // Each byte holds its own offset, so the expected list reads as positions: rows are 12 bytes
    // apart, and the tile takes 4-11 from the first and 16-23 from the second.
    for (std::size_t i = 0; i < f.data.size(); ++i) f.data[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(tile_pixels(f, Rect{1, 0, 2, 2}),
              (Bytes{4, 5, 6, 7, 8, 9, 10, 11, 16, 17, 18, 19, 20, 21, 22, 23}));
    // Columns 2 and 3 are asked for, but the picture ends at column 2. That is a caller's error
    // and ends the process rather than returning a result.
    EXPECT_DEATH(tile_pixels(f, Rect{2, 0, 2, 1}), "outside the frame");
}

TEST(EncodeJpeg, EncodesOrRefuses) {
    const Frame pic = noise_frame(320, 240, 9);
    auto low = encode_jpeg(pic, 60);
    ASSERT_TRUE(low.has_value());
    JpegInfo info = jpeg_info(*low);
    EXPECT_EQ(info.width, 320);
    EXPECT_EQ(info.height, 240);
    EXPECT_EQ(info.subsamp, TJSAMP_420);
    auto high = encode_jpeg(pic, 95);
    ASSERT_TRUE(high.has_value());
    // High quality keeps full colour resolution, while quality 60 halves it both ways. The test
    // does not pin where between 60 and 95 the switch happens.
    EXPECT_EQ(jpeg_info(*high).subsamp, TJSAMP_444);

    // Three refusals: a width beyond the 16-bit size fields of JPEG, a picture without pixels, and
    // 100 bytes where 320 x 240 needs 307200.
    const Frame wide = make_frame(70'000, 1);
    const Frame empty = make_frame(0, 0);
    const Frame short_data{Bytes(100), 320, 240};
    for (const Frame* f : {&wide, &empty, &short_data}) {
        auto r = encode_jpeg(*f, 60);
        ASSERT_FALSE(r.has_value()) << f->width << "x" << f->height;
        EXPECT_TRUE(r.error().is(CoreError::Kind::Malformed));
    }
}

// A picture that says what changed since the one before gives the frame job exactly the tiles
// and bytes of the whole-picture comparison, whatever the shape of what it says.
TEST(ChangedTiles, KnownChangesGiveTheWholeComparisonsTilesAndBytes) {
    struct Case {
        const char* name;
        std::uint32_t w, h;       // the new picture's size (the old one is 200 x 130)
        std::vector<Rect> drawn;  // where pixels really change
        std::vector<Rect> said;   // what the source says changed
    };
    // "Overstated" has overlapping rectangles, one reaching past the picture's edge, so they must
    // be clipped and no tile listed twice. "A size change" claims one pixel, yet the whole new
    // grid must come out.
    const std::vector<Case> cases = {
        {"none", 200, 130, {}, {}},
        {"one pixel", 200, 130, {{70, 70, 1, 1}}, {{70, 70, 1, 1}}},
        {"a tile edge", 200, 130, {{63, 0, 2, 130}}, {{63, 0, 2, 130}}},
        {"the last partial tile", 200, 130, {{199, 129, 1, 1}}, {{199, 129, 1, 1}}},
        {"the whole screen", 200, 130, {{0, 0, 200, 130}}, {{0, 0, 200, 130}}},
        {"overstated", 200, 130, {{10, 10, 3, 3}}, {{0, 0, 200, 130}, {5, 5, 300, 300}}},
        {"said but unchanged", 200, 130, {}, {{0, 64, 128, 64}}},
        {"several", 200, 130, {{0, 0, 1, 1}, {130, 65, 20, 20}}, {{0, 0, 1, 1}, {130, 65, 20, 20}}},
        {"a size change", 180, 130, {}, {{0, 0, 1, 1}}},
    };
    const Frame before = noise_frame(200, 130, 5);
    for (const Case& c : cases) {
        Frame after = c.w == 200 ? before : noise_frame(c.w, c.h, 6);
        std::mt19937 rng(9);
        // A nonzero XOR always alters the byte, and the rectangles within a case do not overlap,
        // so each drawn pixel really ends up different.
        for (const Rect& r : c.drawn)
            for (std::uint32_t y = r.y; y < r.y + r.h; ++y)
                for (std::uint32_t x = r.x; x < r.x + r.w; ++x)
                    byte_at(after, x, y, static_cast<int>(rng() % 4)) ^= 0x5a;
        Frame prev = before;
        prev.serial = 41;
        Frame hinted = after;
        hinted.serial = 42;
        // The change list counts only because base equals the serial of the picture compared with.
        // The plain pair, before and after, carries no list and so gets the full comparison.
        hinted.base = 41;
        hinted.changed = c.said;

        for (const bool lossy : {false, true}) {
            auto whole = stream::encode_frame_job(after, before, false, lossy);
            auto known = stream::encode_frame_job(hinted, prev, false, lossy);
            ASSERT_EQ(known.tiles.size(), whole.tiles.size()) << c.name;
            for (std::size_t i = 0; i < whole.tiles.size(); ++i) {
                EXPECT_EQ(known.tiles[i].rect, whole.tiles[i].rect) << c.name;
                EXPECT_EQ(known.tiles[i].encoding, whole.tiles[i].encoding) << c.name;
                EXPECT_EQ(known.tiles[i].data, whole.tiles[i].data) << c.name;
            }
            EXPECT_EQ(known.new_geometry, whole.new_geometry) << c.name;
        }
        // The reference needs equal sizes, so the size-change case is left to the comparison
        // above.
        if (c.w == 200) {
            EXPECT_EQ(changed_tiles(&prev, hinted), reference_changes(before, after)) << c.name;
        }
    }
}

// The list is relative to picture 7, and neither 0 nor 6 is that picture. Believing it would check
// only the left tile, find it unchanged and lose the change at x = 100 for good.
TEST(ChangedTiles, ChangesSinceAnotherPictureAreNotTrusted) {
    const Frame before = noise_frame(128, 64, 1);
    Frame after = before;
    byte_at(after, 100, 10, 0) ^= 1;  // outside what the source says
    after.changed = std::vector<Rect>{{0, 0, 1, 1}};
    after.serial = 8;
    for (const std::uint64_t prev_serial : {std::uint64_t{0}, std::uint64_t{6}}) {
        Frame prev = before;
        prev.serial = prev_serial;
        after.base = 7;
        EXPECT_EQ(changed_tiles(&prev, after), (std::vector<Rect>{{64, 0, 64, 64}})) << prev_serial;
    }
}

}  // namespace

namespace {

// A source that compared the pixels itself is taken at its word: the tiles its changes touch are
// sent as they are, without a second compare; one that only reports damage is checked.
TEST(ChangedTiles, ExactChangesAreTakenWithoutAnotherCompare) {
    Frame prev = noise_frame(200, 130, 3);
    prev.serial = 4;
    Frame cur = prev;
    byte_at(cur, 70, 5, 1) ^= 1;
    cur.serial = 5;
    cur.base = 4;
    // The second rectangle's tile did not change after all (a cell changed and changed back
    // between two pictures the slot merged).
    cur.changed = std::vector<Rect>{{64, 0, 64, 16}, {0, 64, 64, 16}};
    cur.exact = true;
    // Rectangles 16 lines high still give whole tiles, since tiles are the unit sent. Taking the
    // source's word costs at most an unneeded tile, as here with the second.
    EXPECT_EQ(changed_tiles(&prev, cur), (std::vector<Rect>{{64, 0, 64, 64}, {0, 64, 64, 64}}));
    // Now the list only narrows down which tiles to compare, and the unchanged second one drops
    // out.
    cur.exact = false;
    EXPECT_EQ(changed_tiles(&prev, cur), (std::vector<Rect>{{64, 0, 64, 64}}));
}

}  // namespace
