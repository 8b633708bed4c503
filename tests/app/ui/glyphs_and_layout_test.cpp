// Chat text on its way through the toolkit: the stand-ins of characters its 16-bit text cannot
// hold, lines in the order they read on screen, and glyphs added to the atlas as they are drawn.

#include <gtest/gtest.h>
#include <imgui.h>

#include <cfloat>
#include <string>
#include <vector>

#include "telvano/core/text/unicode.hpp"
#include "ui/glyph_supply.hpp"
#include "ui/host_app.hpp"
#include "ui/stand_ins.hpp"
#include "ui/text_layout.hpp"

namespace {

namespace ui = telvano::app::ui;
namespace host_ui = telvano::app::host_ui;
namespace unicode = telvano::core::unicode;

std::u32string code_points(const std::string& utf8) {
    std::u32string out;
    for (std::size_t i = 0; i < utf8.size();) {
        char32_t cp = 0;
        i += unicode::decode_at(utf8, i, cp);
        out.push_back(cp);
    }
    return out;
}

std::string utf8(const std::u32string& cps) {
    std::string out;
    for (const char32_t c : cps) unicode::append_utf8(out, c);
    return out;
}

TEST(StandIns, EveryCharacterComesBackAsItWent) {
    const std::string texts[] = {
        "ok 😀 obrigado 👍", "🇧🇷🇵🇹", "שלום", "a\uE000b\uF8FF", "\u3400\u4DBF", "\U0010FFFD", "só latim",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        const std::string held = ui::to_toolkit(text);
        for (const char32_t c : code_points(held)) EXPECT_LE(c, 0xFFFFu);
        EXPECT_EQ(ui::from_toolkit(held), text);
    }
    // One stand-in per character, the same every time, inside their block; the rest of the Basic
    // Plane is its own.
    EXPECT_EQ(ui::to_toolkit("😀"), ui::to_toolkit("😀"));
    EXPECT_NE(ui::to_toolkit("😀"), ui::to_toolkit("👍"));
    for (const char32_t c : code_points(ui::to_toolkit("😀\uE000\u3400")))
        EXPECT_TRUE(c >= ui::kFirstStandIn && c <= ui::kLastStandIn)
            << std::hex << static_cast<std::uint32_t>(c);
    EXPECT_EQ(ui::to_toolkit("שלום ☺ ação"), "שלום ☺ ação");
}

struct AtlasFixture : ::testing::Test {
    AtlasFixture() : fonts(host_ui::load_fonts(atlas)) {
        host_ui::build_font_atlas(atlas, fonts, std::nullopt);
    }
    ImFontAtlas atlas;
    host_ui::Fonts fonts;
};

using TextLayout = AtlasFixture;

TEST_F(TextLayout, LinesReadOnScreenInTheirOrder) {
    struct Case {
        std::string text;
        std::vector<std::u32string> lines;  // visual order
        bool rtl;
    };
    const Case cases[] = {
        {"bom dia", {U"bom dia"}, false},
        // Hebrew: right to left, letters reversed on screen.
        {"שלום עולם", {U"\u05DD\u05DC\u05D5\u05E2 \u05DD\u05D5\u05DC\u05E9"}, true},
        // Arabic joined: initial seen, the lam-alef ligature, an isolated meem.
        {"سلام", {U"\uFEE1\uFEFC\uFEB3"}, true},
        // A Hebrew word inside a Portuguese line keeps the line's direction.
        {"diga שלום já", {U"diga \u05DD\u05D5\u05DC\u05E9 já"}, false},
        {"um\ndois", {U"um", U"dois"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto lines = ui::layout_text(c.text, fonts.regular, 14, 1000);
        ASSERT_EQ(lines.size(), c.lines.size());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(ui::from_toolkit(lines[i].text), utf8(c.lines[i])) << i;
            EXPECT_EQ(lines[i].rtl, c.rtl);
        }
    }
    // Wrapped, a right-to-left paragraph starts on its first line: each word reversed on its own.
    const float word = fonts.regular->CalcTextSizeA(14, FLT_MAX, 0, "\u05D0\u05D1\u05D2\u05D3 ").x;
    const auto lines = ui::layout_text("אבגד הוזח", fonts.regular, 14, word + 1);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "\u05D3\u05D2\u05D1\u05D0");
    EXPECT_EQ(lines[1].text, "\u05D7\u05D6\u05D5\u05D4");
    // An emoji keeps its stand-in through the reordering.
    const auto mixed = ui::layout_text("שלום 😀", fonts.regular, 14, 1000);
    ASSERT_EQ(mixed.size(), 1u);
    EXPECT_EQ(ui::from_toolkit(mixed[0].text), "😀 \u05DD\u05D5\u05DC\u05E9");
}

using GlyphSupply = AtlasFixture;

TEST_F(GlyphSupply, AddsTheGlyphsDrawnAndKeepsOnlyTheLastFrameOverTheCap) {
    ui::GlyphSupply& supply = *fonts.glyphs;
    ImFont* font = fonts.regular;
    const auto glyph = [&](const std::string& text) {
        return font->FindGlyphNoFallback(static_cast<ImWchar>(code_points(ui::to_toolkit(text)).front()));
    };
    const auto build = [&] { host_ui::build_font_atlas(atlas, fonts, std::nullopt); };

    // Latin is built in: nothing to add.
    supply.want("ação");
    EXPECT_FALSE(supply.missing());
    EXPECT_FALSE(supply.provide(build, std::nullopt));

    // An emoji from Symbola, Hebrew from DejaVu, and a character no font has as a box.
    supply.want(ui::to_toolkit("😀 ש \U0010FFFD"));
    EXPECT_TRUE(supply.missing());
    ASSERT_TRUE(supply.provide(build, std::nullopt));
    EXPECT_FALSE(supply.missing());
    for (const std::string c : {"😀", "ש", "\U0010FFFD"}) {
        SCOPED_TRACE(c);
        const ImFontGlyph* g = glyph(c);
        ASSERT_NE(g, nullptr);
        EXPECT_GT(g->AdvanceX, 0.0f);
        // Its pixels are in the atlas's texture.
        unsigned char* pixels = nullptr;
        int w = 0, h = 0;
        atlas.GetTexDataAsRGBA32(&pixels, &w, &h);
        int inked = 0;
        for (int y = static_cast<int>(g->V0 * h); y < static_cast<int>(g->V1 * h); ++y)
            for (int x = static_cast<int>(g->U0 * w); x < static_cast<int>(g->U1 * w); ++x)
                if (pixels[(static_cast<std::size_t>(y) * w + x) * 4 + 3] > 128) ++inked;
        EXPECT_GT(inked, 4);
    }
    // Whatever the font was built with stays.
    EXPECT_NE(font->FindGlyphNoFallback(static_cast<ImWchar>(0xE7)), nullptr);

    // Over the cap only what the last frame drew is kept.
    supply.want(ui::to_toolkit("😀 ☺"));
    ASSERT_TRUE(supply.provide(build, 1));
    EXPECT_NE(glyph("😀"), nullptr);
    EXPECT_NE(glyph("☺"), nullptr);
    EXPECT_EQ(glyph("ש"), nullptr);
    EXPECT_NE(font->FindGlyphNoFallback(static_cast<ImWchar>(0xE7)), nullptr);
}

}  // namespace

// The window's fonts at the desktop's scale stay within the atlas's default 2048 limit.
TEST(FontAtlas, EveryScaleFitsTheDefaultLimit) {
    for (const float scale : {1.0f, 2.0f}) {
        SCOPED_TRACE(scale);
        ImFontAtlas atlas;
        const host_ui::Fonts fonts = host_ui::load_fonts(atlas, scale);
        host_ui::build_font_atlas(atlas, fonts, 2048u);
        EXPECT_LE(atlas.TexWidth, 2048);
        EXPECT_LE(atlas.TexHeight, 2048);
    }
}
