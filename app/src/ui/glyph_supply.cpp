/*
 * Adds to an ImGui font the characters it lacks, drawn from fallback font files. want() gathers
 * the characters of a text and notes whether one is missing; provide() rasterises the missing
 * ones, reserves an atlas rectangle for each and has the caller rebuild the atlas. ImGui leaves
 * such rectangles blank, so paint() must fill them after each rebuild. The bitmaps stay in
 * glyphs_, so painting again needs no font file.
 */
#include "ui/glyph_supply.hpp"

#include <imgui.h>
#include <stb_truetype.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "telvano/core/log.hpp"
#include "telvano/core/text/unicode.hpp"
#include "ui/stand_ins.hpp"

namespace telvano::app::ui {
namespace {

// The fonts asked in order for a character; Symbola (fonts-symbola) is outlines only, which
// the rasteriser can read, emoji among them.
constexpr const char* kFallbacks[] = {
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/truetype/ancient-scripts/Symbola_hint.ttf",
};

// info keeps a pointer into data, so the bytes must stay in place as long as info is used.
struct FontFile {
    std::vector<unsigned char> data;
    stbtt_fontinfo info{};
};

// Reads the files at the first call and keeps them until the program ends. A file that is absent
// or does not parse is logged and left out, so the list may be shorter than kFallbacks, or empty.
const std::vector<std::unique_ptr<FontFile>>& fallbacks() {
    static const auto files = [] {
        std::vector<std::unique_ptr<FontFile>> out;
        for (const char* path : kFallbacks) {
            std::ifstream in(path, std::ios::binary);
            auto f = std::make_unique<FontFile>();
            f->data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            if (f->data.empty() || stbtt_InitFont(&f->info, f->data.data(),
                                                  stbtt_GetFontOffsetForIndex(f->data.data(), 0)) == 0) {
                core::log::get("telvano_app::render")->warn("fonte ausente ou ilegível: {}", path);
                continue;
            }
            out.push_back(std::move(f));
        }
        return out;
    }();
    return files;
}

}  // namespace

GlyphSupply::GlyphSupply(ImFontAtlas& atlas, ImFont* font) : atlas_(atlas), font_(font) {}

void GlyphSupply::want(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t len = core::unicode::valid_sequence_at(text, i);
        if (len == 0) {
            // An invalid byte is stepped over alone, so the valid text after it is still read.
            ++i;
            continue;
        }
        char32_t cp = 0;
        core::unicode::decode_at(text, i, cp);
        i += len;
        // Control characters and those above 0xFFFF are passed over, the latter because ImWchar
        // has 16 bits in ImGui's default build. A character already in wanted_ was checked when it
        // first went in.
        if (cp < 0x20 || cp > 0xFFFF || !wanted_.insert(cp).second) continue;
        if (!glyphs_.contains(cp) && font_ && font_->FindGlyphNoFallback(static_cast<ImWchar>(cp)) == nullptr)
            missing_ = true;
    }
}

GlyphSupply::Glyph GlyphSupply::rasterise(char32_t real) const {
    const float size = font_->FontSize;
    const float ascent = font_->Ascent;
    Glyph g;
    for (const auto& f : fallbacks()) {
        const int index = stbtt_FindGlyphIndex(&f->info, static_cast<int>(real));
        // Index 0 means the font has no such character, so the next file is asked.
        if (index == 0) continue;
        const float scale = stbtt_ScaleForPixelHeight(&f->info, size);
        int x0 = 0, y0 = 0, x1 = 0, y1 = 0, advance = 0, bearing = 0;
        stbtt_GetGlyphBitmapBox(&f->info, index, scale, scale, &x0, &y0, &x1, &y1);
        stbtt_GetGlyphHMetrics(&f->info, index, &advance, &bearing);
        // A blank such as a space has an empty box, but ImGui requires a custom glyph of at least
        // one pixel each way. It gets one transparent pixel and keeps its real advance.
        g.width = std::max(x1 - x0, 1);
        g.height = std::max(y1 - y0, 1);
        g.alpha.assign(static_cast<std::size_t>(g.width) * g.height, 0);
        if (x1 > x0 && y1 > y0)
            stbtt_MakeGlyphBitmap(&f->info, g.alpha.data(), g.width, g.height, g.width, scale, scale, index);
        g.advance = std::round(static_cast<float>(advance) * scale);
        g.x = static_cast<float>(x0);
        // y0 counts from the baseline, negative upwards, while ImGui places glyphs from the top of
        // the line: ascent 15 and y0 -11 give 4.
        g.y = ascent + static_cast<float>(y0);
        return g;
    }
    // No font has it: an empty box the height of a capital.
    g.width = std::max(static_cast<int>(size * 0.5f), 4);
    // A font size of 20 gives a box 10 wide and 14 high; the minimums of 4 and 6 keep it hollow at
    // very small sizes.
    g.height = std::max(static_cast<int>(size * 0.7f), 6);
    g.alpha.assign(static_cast<std::size_t>(g.width) * g.height, 0);
    for (int y = 0; y < g.height; ++y)
        for (int x = 0; x < g.width; ++x)
            if (x == 0 || y == 0 || x == g.width - 1 || y == g.height - 1)
                g.alpha[static_cast<std::size_t>(y) * g.width + x] = 255;
    g.advance = static_cast<float>(g.width + 2);
    g.x = 1;
    g.y = ascent - static_cast<float>(g.height);
    return g;
}

// Stores the index ImGui gives the rectangle, by which paint() finds its place after packing.
// Cutting CustomRects makes the index stale.
void GlyphSupply::add_rect(char32_t toolkit, Glyph& glyph) {
    glyph.rect = atlas_.AddCustomRectFontGlyph(font_, static_cast<ImWchar>(toolkit), glyph.width,
                                               glyph.height, glyph.advance, ImVec2(glyph.x, glyph.y));
}

// True means the atlas was rebuilt and its texture has to be uploaded again. wanted_ is emptied on
// every call, so it holds what was asked for since the last one. build() must really build the
// atlas, because the height is read straight after it.
bool GlyphSupply::provide(const std::function<void()>& build, std::optional<std::uint32_t> max_side) {
    std::set<char32_t> wanted;
    wanted.swap(wanted_);
    missing_ = false;
    if (font_ == nullptr || !atlas_.IsBuilt()) return false;
    bool added = false;
    for (const char32_t c : wanted) {
        if (glyphs_.contains(c) || font_->FindGlyphNoFallback(static_cast<ImWchar>(c)) != nullptr) continue;
        // Rectangles below this index were in the atlas before the first one added here, and the
        // cut further down must spare them.
        if (first_rect_ < 0) first_rect_ = atlas_.CustomRects.Size;
        // The shape is that of the real character, but it is registered under c, the code that the
        // toolkit's text contains.
        Glyph g = rasterise(real_char(c));
        add_rect(c, g);
        glyphs_.emplace(c, std::move(g));
        added = true;
    }
    if (!added) return false;
    build();
    if (max_side && static_cast<std::uint32_t>(atlas_.TexHeight) > *max_side) {
        // Too tall: only what the last frame drew stays.
        atlas_.CustomRects.resize(first_rect_);
        // The cut removed the rectangles of all glyphs here, so those still wanted are added again
        // for new indexes, reusing their bitmaps.
        std::erase_if(glyphs_, [&](const auto& entry) { return !wanted.contains(entry.first); });
        for (auto& [c, g] : glyphs_) add_rect(c, g);
        build();
    }
    return true;
}

void GlyphSupply::paint() const {
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    atlas_.GetTexDataAsRGBA32(&pixels, &width, &height);
    if (pixels == nullptr) return;
    for (const auto& [c, g] : glyphs_) {
        const ImFontAtlasCustomRect* r = atlas_.GetCustomRectByIndex(g.rect);
        // A rectangle that was not packed has no place in the texture.
        if (r == nullptr || !r->IsPacked()) continue;
        for (int y = 0; y < g.height && r->Y + y < height; ++y)
            for (int x = 0; x < g.width && r->X + x < width; ++x) {
                unsigned char* p = pixels + (static_cast<std::size_t>(r->Y + y) * width + r->X + x) * 4;
                // White with the coverage in alpha, like ImGui's own glyphs in this format, so
                // that the text colour tints it.
                p[0] = p[1] = p[2] = 255;
                p[3] = g.alpha[static_cast<std::size_t>(y) * g.width + x];
            }
    }
}

}  // namespace telvano::app::ui
