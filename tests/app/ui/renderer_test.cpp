#include "ui/renderer.hpp"

#include <gtest/gtest.h>

#include "support/env_guard.hpp"

using namespace telvano::app::render;
using telvano::test::EnvGuard;

namespace {

void clear_renderer_env(EnvGuard& env) {
    env.unset("VELMORA_RENDERER").unset("QUENDRA_RENDERER").unset("SORVANI_RENDERER");
}

}  // namespace

TEST(Renderer, ParsesTheAcceptedSpellings) {
    const struct {
        const char* text;
        RendererChoice choice;
    } cases[] = {
        {"", RendererChoice::Auto},
        {" auto ", RendererChoice::Auto},
        {"AUTO", RendererChoice::Auto},
        {"wgpu", RendererChoice::Wgpu},
        {"WGPU\t", RendererChoice::Wgpu},
        {"gl", RendererChoice::Glow},
        {"glow", RendererChoice::Glow},
        {" OpenGL ", RendererChoice::Glow},
        {"cpu", RendererChoice::Software},
        {"warp", RendererChoice::Software},
        {"Software", RendererChoice::Software},
    };
    for (const auto& c : cases) {
        auto r = parse_renderer(c.text);
        ASSERT_TRUE(r) << c.text;
        EXPECT_EQ(*r, c.choice) << c.text;
    }
    for (const char* bad : {"vulkan", " VULKAN ", "open gl", "glow2", "ŝoftware"}) {
        auto r = parse_renderer(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().text().rfind("motor de vídeo desconhecido: ", 0), 0u) << bad;
    }
    EXPECT_EQ(parse_renderer(" VULKAN ").error().text(),
              "motor de vídeo desconhecido: vulkan (use auto, wgpu, glow ou software)");
}

TEST(Renderer, CommandLineBeatsTheVariableWhichBeatsTheFile) {
    const struct {
        std::optional<std::string> command_line;
        std::vector<std::pair<std::string, std::string>> env;
        std::optional<std::string> file;
        std::optional<RendererChoice> choice;  // none: an error
        std::string source;
    } cases[] = {
        {" OpenGL ", {{"VELMORA_RENDERER", "cpu"}}, "wgpu", RendererChoice::Glow, "linha de comando"},
        {std::nullopt, {{"QUENDRA_RENDERER", "cpu"}}, "glow", RendererChoice::Software, "VELMORA_RENDERER"},
        {std::nullopt,
         {{"SORVANI_RENDERER", "gl"}, {"VELMORA_RENDERER", "wgpu"}},
         std::nullopt,
         RendererChoice::Wgpu,
         "VELMORA_RENDERER"},
        {std::nullopt,
         {{"VELMORA_RENDERER", "\xff"}, {"QUENDRA_RENDERER", "gl"}},
         "cpu",
         RendererChoice::Glow,
         "VELMORA_RENDERER"},  // a value that is not UTF-8 counts as unset
        {std::nullopt, {}, "glow", RendererChoice::Glow, "device.toml"},
        {std::nullopt, {}, std::nullopt, RendererChoice::Auto, "padrão"},
        {"", {{"VELMORA_RENDERER", "gl"}}, std::nullopt, RendererChoice::Auto, "linha de comando"},
        // A present but invalid source fails; the next one does not stand in for it.
        {std::nullopt, {{"VELMORA_RENDERER", "vulkan"}}, "glow", std::nullopt, ""},
        {"vulkan", {}, "glow", std::nullopt, ""},
        {std::nullopt, {}, "vulkan", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        EnvGuard env;
        clear_renderer_env(env);
        for (const auto& [name, value] : c.env) env.set(name, value);
        auto r = resolve_renderer(c.command_line, c.file);
        const std::string what = c.command_line.value_or("-") + " / " + c.file.value_or("-");
        if (!c.choice) {
            ASSERT_FALSE(r) << what;
            EXPECT_NE(r.error().text().find("vulkan"), std::string::npos) << what;
            continue;
        }
        ASSERT_TRUE(r) << what << ": " << r.error().text();
        EXPECT_EQ(r->choice, *c.choice) << what;
        EXPECT_EQ(r->source, c.source) << what;
    }
}

TEST(Renderer, TheFirstStoredChoiceWins) {
    EnvGuard env;
    clear_renderer_env(env);
    ASSERT_EQ(choose_renderer(std::string("glow"), std::nullopt), RendererChoice::Glow);
    ASSERT_EQ(choose_renderer(std::string("cpu"), std::nullopt), RendererChoice::Software);
    EXPECT_FALSE(choose_renderer(std::string("vulkan"), std::nullopt));
    EXPECT_EQ(renderer_choice(), RendererChoice::Glow);
}
