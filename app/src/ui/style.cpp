// The window's look: the light theme with our colours, and the DejaVu fonts with the brand icon
// in the font atlas (the Vulkan back-end draws every picture from the atlas).

#include <imgui.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "telvano/core/log.hpp"
#include "ui/glyph_supply.hpp"
#include "ui/host_app.hpp"
#include "ui/renderer.hpp"

namespace telvano::app {
namespace {

ImVec4 rgb(int r, int g, int b) {
    return ImVec4(static_cast<float>(r) / 255.0f, static_cast<float>(g) / 255.0f,
                  static_cast<float>(b) / 255.0f, 1.0f);
}

constexpr const char* kFontDir = "/usr/share/fonts/truetype/dejavu/";

// Latin with its supplement and extensions, general punctuation ("—", "…") and the bullet.
const ImWchar kRanges[] = {0x0020, 0x024F, 0x2010, 0x2027, 0x2190, 0x2193, 0x25CF, 0x25CF, 0};

ImFont* add_font(ImFontAtlas& atlas, const char* file, float size, float scale) {
    const std::string path = std::string(kFontDir) + file;
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) {
        ImFontConfig config;
        // Sub-pixel positions need the second sample only at 1x; at 2x it would double an atlas
        // that already passes its 2048 limit.
        config.OversampleH = scale >= 1.5f ? 1 : 2;
        config.OversampleV = 1;
        if (ImFont* f = atlas.AddFontFromFileTTF(path.c_str(), size, &config, kRanges)) return f;
    }
    ImFontConfig config;
    config.SizePixels = size;
    return atlas.AddFontDefault(&config);
}

}  // namespace

void render::apply_style() {
    ImGui::StyleColorsLight();
    ImGuiStyle& style = ImGui::GetStyle();
    style.Colors[ImGuiCol_NavHighlight] = rgb(41, 121, 205);
    style.Colors[ImGuiCol_TextSelectedBg] = rgb(198, 222, 248);
    style.Colors[ImGuiCol_WindowBg] = rgb(247, 249, 252);
    style.Colors[ImGuiCol_PopupBg] = rgb(247, 249, 252);
    style.ItemSpacing = ImVec2(10, 8);
    style.FramePadding = ImVec2(12, 7);
    // The light theme fills fields and checkboxes white, next to nothing on the panel's fill: the
    // theme's border sets every frame off, so an unchecked box still shows as one.
    style.FrameBorderSize = 1.0f;
}

host_ui::Fonts host_ui::load_fonts(ImFontAtlas& atlas, float scale) {
    Fonts f;
    if (!std::filesystem::exists(std::string(kFontDir) + "DejaVuSans.ttf"))
        core::log::get("telvano_app::render")->warn("fontes DejaVu ausentes; usando a fonte embutida");
    const auto add = [&](const char* file, float points) {
        return add_font(atlas, file, points * scale, scale);
    };
    f.regular = add("DejaVuSans.ttf", 14);
    f.hint = add("DejaVuSans.ttf", 12);
    f.medium = add("DejaVuSans.ttf", 16);
    f.strong = add("DejaVuSans-Bold.ttf", 14);
    f.title = add("DejaVuSans-Bold.ttf", 22);
    f.value = add("DejaVuSans-Bold.ttf", 24);
    f.value_light = add("DejaVuSans.ttf", 24);
    f.oblique = add("DejaVuSans-Oblique.ttf", 14);
    f.small = add("DejaVuSans.ttf", 11);
    f.small_oblique = add("DejaVuSans-Oblique.ttf", 11);
    const auto icon = render::icon_data();
    f.icon_rect = atlas.AddCustomRectRegular(static_cast<int>(icon->width), static_cast<int>(icon->height));
    f.glyphs = std::make_shared<ui::GlyphSupply>(atlas, f.regular);
    return f;
}

void host_ui::build_font_atlas(ImFontAtlas& atlas, const Fonts& fonts,
                               std::optional<std::uint32_t> max_side) {
    atlas.TexDesiredWidth = 0;
    atlas.Build();
    if (max_side && static_cast<std::uint32_t>(atlas.TexWidth) > *max_side) {
        atlas.TexDesiredWidth = static_cast<int>(*max_side);
        atlas.Build();
    }
    if (max_side && static_cast<std::uint32_t>(atlas.TexHeight) > *max_side)
        core::log::get("telvano_app::render")
            ->warn("o atlas de fontes ({}x{}) passa do limite de {}", atlas.TexWidth, atlas.TexHeight,
                   *max_side);
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    atlas.GetTexDataAsRGBA32(&pixels, &width, &height);
    if (fonts.glyphs) fonts.glyphs->paint();
    const ImFontAtlasCustomRect* rect =
        fonts.icon_rect >= 0 ? atlas.GetCustomRectByIndex(fonts.icon_rect) : nullptr;
    if (pixels == nullptr || rect == nullptr || !rect->IsPacked()) return;
    const auto icon = render::icon_data();
    for (std::uint32_t y = 0; y < icon->height && rect->Y + y < static_cast<unsigned>(height); ++y)
        std::memcpy(pixels + (std::size_t(rect->Y + y) * width + rect->X) * 4,
                    icon->rgba.data() + y * icon->width * 4, std::size_t(icon->width) * 4);
}

bool host_ui::add_glyphs(ImFontAtlas& atlas, const Fonts& fonts, std::optional<std::uint32_t> max_side) {
    if (!fonts.glyphs) return false;
    return fonts.glyphs->provide([&] { build_font_atlas(atlas, fonts, max_side); }, max_side);
}

}  // namespace telvano::app
