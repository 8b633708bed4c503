#pragma once
// Glyphs on demand for one font of an atlas: the characters the chat draws that the font was not
// built with are rasterised from the first system font that has them (DejaVu Sans, then Symbola),
// or drawn as an empty box when none has; the atlas is then built again. Only what the frames
// draw is added, so that the atlas stays small; over its side cap it keeps only the last frame's.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

struct ImFont;
struct ImFontAtlas;

namespace telvano::app::ui {

class GlyphSupply {
public:
    GlyphSupply(ImFontAtlas& atlas, ImFont* font);

    // Notes the toolkit characters of a text drawn in the font in this frame.
    void want(std::string_view toolkit_text);
    // Outside a frame: adds what the last frame wanted and the font lacks, building the atlas
    // with `build`; true when the atlas changed (its texture must be uploaded again).
    bool provide(const std::function<void()>& build, std::optional<std::uint32_t> max_side);
    // After each build of the atlas, once its RGBA pixels exist: draws the added glyphs there.
    void paint() const;

    ImFont* font() const { return font_; }
    // A character wanted since the last provide has no glyph yet.
    bool missing() const { return missing_; }

private:
    struct Glyph {
        int width = 0, height = 0;
        float advance = 0, x = 0, y = 0;
        std::vector<std::uint8_t> alpha;
        int rect = -1;
    };
    Glyph rasterise(char32_t real) const;
    void add_rect(char32_t toolkit, Glyph& glyph);

    ImFontAtlas& atlas_;
    ImFont* font_;
    std::set<char32_t> wanted_;
    std::map<char32_t, Glyph> glyphs_;  // by toolkit character
    int first_rect_ = -1;               // the atlas's rectangles from here on are ours
    bool missing_ = false;
};

}  // namespace telvano::app::ui
