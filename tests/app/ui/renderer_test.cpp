/*
 * Table-driven checks of the path from a renderer setting to a usable device: text to choice,
 * choice by source precedence, choice to an ordered list of attempts, then texture limits, adapter
 * selection and the icon. Settings arrive through process environment variables, so the tests that
 * set them first unset all three prefixed names under an EnvGuard. The choice kept by
 * choose_renderer also outlives a single call, and one test relies on being the first to store it.
 */
#include "ui/renderer.hpp"

#include <gtest/gtest.h>

#include "support/env_guard.hpp"
#include "support/log_capture.hpp"

using namespace telvano::app::render;
using telvano::test::EnvGuard;

namespace {

// Unsets all three names, because any one of them can decide the result: a value inherited from
// the shell would change both the expected choice and its source.
void clear_renderer_env(EnvGuard& env) {
    env.unset("VELMORA_RENDERER").unset("QUENDRA_RENDERER").unset("SORVANI_RENDERER");
}

}  // namespace

TEST(Renderer, ParsesTheAcceptedSpellings) {
    // Case and surrounding blanks do not matter, so "WGPU\t" equals "wgpu", and an empty text
    // means auto rather than an error.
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
    // Only the ends are trimmed, so the blank inside "open gl" keeps it from matching, and "glow2"
    // shows that a known prefix is not enough.
    for (const char* bad : {"vulkan", " VULKAN ", "open gl", "glow2", "ŝoftware"}) {
        auto r = parse_renderer(bad);
        ASSERT_FALSE(r) << bad;
        // rfind from position 0 can match only at the start, which makes this a prefix test; the
        // rest of the message depends on the input.
        EXPECT_EQ(r.error().text().rfind("motor de vídeo desconhecido: ", 0), 0u) << bad;
    }
    // The message quotes the normalised value: " VULKAN " comes back as "vulkan", trimmed and in
    // lower case.
    EXPECT_EQ(parse_renderer(" VULKAN ").error().text(),
              "motor de vídeo desconhecido: vulkan (use auto, wgpu, glow ou software)");
}

TEST(Renderer, CommandLineBeatsTheVariableWhichBeatsTheFile) {
    const std::string kUnknownVulkan =
        "motor de vídeo desconhecido: vulkan (use auto, wgpu, glow ou software)";
    // An empty command line still counts as present: it yields Auto even with "gl" in the
    // environment. Among the variables VELMORA_RENDERER comes first, and a good value read from
    // QUENDRA_RENDERER is still reported under the VELMORA_RENDERER name, while an error names the
    // variable that really held the bad text.
    const struct {
        std::optional<std::string> command_line;
        std::vector<std::pair<std::string, std::string>> env;
        std::optional<std::string> file;
        std::optional<RendererChoice> choice;  // none: an error
        std::string source;                    // for an error: the error text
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
        // A present but invalid source fails, naming itself; the next one does not stand in for it.
        {std::nullopt,
         {{"VELMORA_RENDERER", "vulkan"}},
         "glow",
         std::nullopt,
         "variável de ambiente VELMORA_RENDERER: " + kUnknownVulkan},
        {std::nullopt,
         {{"SORVANI_RENDERER", "Vulkan"}},
         std::nullopt,
         std::nullopt,
         "variável de ambiente SORVANI_RENDERER: " + kUnknownVulkan},
        {"vulkan", {}, "glow", std::nullopt, "opção --renderer: " + kUnknownVulkan},
        {std::nullopt, {}, "vulkan", std::nullopt, "chave renderer do device.toml: " + kUnknownVulkan},
    };
    for (const auto& c : cases) {
        EnvGuard env;
        // Must run before the loop below, or it would remove the values the case has just set.
        clear_renderer_env(env);
        for (const auto& [name, value] : c.env) env.set(name, value);
        auto r = resolve_renderer(c.command_line, c.file);
        const std::string what = c.command_line.value_or("-") + " / " + c.file.value_or("-");
        // A case without a choice expects a failure, and its source field then holds the whole
        // error text.
        if (!c.choice) {
            ASSERT_FALSE(r) << what;
            EXPECT_EQ(r.error().text(), c.source) << what;
            continue;
        }
        ASSERT_TRUE(r) << what << ": " << r.error().text();
        EXPECT_EQ(r->choice, *c.choice) << what;
        EXPECT_EQ(r->source, c.source) << what;
    }
}

// Each valid call returns its own result, yet only the first is stored: after "glow" then "cpu",
// renderer_choice() still gives Glow. The test needs a process in which nothing has stored a
// choice before.
TEST(Renderer, TheFirstStoredChoiceWins) {
    EnvGuard env;
    clear_renderer_env(env);
    ASSERT_EQ(choose_renderer(std::string("glow"), std::nullopt), RendererChoice::Glow);
    ASSERT_EQ(choose_renderer(std::string("cpu"), std::nullopt), RendererChoice::Software);
    EXPECT_FALSE(choose_renderer(std::string("vulkan"), std::nullopt));
    EXPECT_EQ(renderer_choice(), RendererChoice::Glow);
}

// The preferred attempt moves to the front and the other two keep the order hw, sw, gl, so Glow
// gives gl, hw, sw. Auto prefers hardware only for the Fast profile in a session that is not
// remote; an explicit choice leads even when remote is true.
TEST(Renderer, AttemptOrder) {
    constexpr Attempt hw{RendererKind::Wgpu, false}, sw{RendererKind::Wgpu, true},
        gl{RendererKind::Glow, false};
    const struct {
        RendererChoice choice;
        RenderProfile profile;
        bool remote;
        std::array<Attempt, 3> order;
    } cases[] = {
        {RendererChoice::Wgpu, RenderProfile::Robust, false, {hw, sw, gl}},
        {RendererChoice::Software, RenderProfile::Robust, false, {sw, hw, gl}},
        {RendererChoice::Glow, RenderProfile::Robust, true, {gl, hw, sw}},
        {RendererChoice::Auto, RenderProfile::Robust, false, {sw, hw, gl}},
        {RendererChoice::Auto, RenderProfile::Robust, true, {sw, hw, gl}},
        {RendererChoice::Auto, RenderProfile::Fast, false, {hw, sw, gl}},
        {RendererChoice::Auto, RenderProfile::Fast, true, {sw, hw, gl}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(attempt_order(c.choice, c.profile, c.remote), c.order)
            << debug_name(c.choice) << " " << debug_name(c.profile) << " " << c.remote;
    EXPECT_EQ(attempt_order(RendererChoice::Auto, RenderProfile::Robust)[0], sw);
    EXPECT_EQ(debug_text(sw), "Attempt { renderer: Wgpu, software: true }");
    EXPECT_EQ(debug_text(gl), "Attempt { renderer: Glow, software: false }");
    EXPECT_EQ(attempt_label(sw), "o renderizador Vulkan (adaptador de software)");
    EXPECT_EQ(attempt_label(Attempt{RendererKind::Wgpu, false}),
              "o renderizador Vulkan (adaptador de hardware)");
    EXPECT_EQ(attempt_label(gl), "o renderizador OpenGL");
}

TEST(Renderer, AtlasCapAndTextureSide) {
    // Unset means 2048 and "0" means no cap, while values below 1024 are raised to it, so "1"
    // gives 1024. Unlike a renderer name, an empty text is invalid here; it warns and falls back
    // to 2048, as does a number too large for 32 bits.
    const struct {
        std::optional<std::string> value;
        std::optional<std::uint32_t> cap;
        bool warns;
    } cases[] = {
        {std::nullopt, 2048, false}, {"0", std::nullopt, false},
        {"512", 1024, false},        {"1", 1024, false},
        {"+4096", 4096, false},      {" 8192 ", 8192, false},
        {"4k", 2048, true},          {"", 2048, true},
        {"-1", 2048, true},          {"+", 2048, true},
        {"99999999999", 2048, true},
    };
    for (const auto& c : cases) {
        EnvGuard env;
        env.unset("VELMORA_ATLAS_MAX").unset("QUENDRA_ATLAS_MAX").unset("SORVANI_ATLAS_MAX");
        if (c.value) env.set("SORVANI_ATLAS_MAX", *c.value);
        // The capture has to exist before atlas_max() runs, since that call is what logs the
        // warning.
        telvano::test::LogCapture logs;
        EXPECT_EQ(atlas_max(), c.cap) << c.value.value_or("unset");
        const auto lines = logs.lines("telvano_app::render");
        EXPECT_EQ(!lines.empty(), c.warns) << c.value.value_or("unset");
        if (c.warns) {
            ASSERT_EQ(lines.size(), 1u);
            // The warning names VELMORA_ATLAS_MAX although the value was set through
            // SORVANI_ATLAS_MAX, and it quotes the text as given.
            EXPECT_EQ(lines[0], "warning VELMORA_ATLAS_MAX inválido: " + *c.value + "; usando 2048");
        }
    }

    // The result is the smaller of the cap and the driver's limit: 2048 against 1024 gives 1024,
    // and "+4096" against 8192 gives 4096. With no driver limit the cap stands alone, and "0"
    // leaves the driver's value as it was, even when there is none.
    const struct {
        std::optional<std::string> value;
        std::optional<std::uint32_t> driver, result;
    } sides[] = {
        {std::nullopt, 16384, 2048}, {std::nullopt, 1024, 1024},        {std::nullopt, std::nullopt, 2048},
        {"0", 16384, 16384},         {"0", std::nullopt, std::nullopt}, {"+4096", 8192, 4096},
    };
    for (const auto& s : sides) {
        EnvGuard env;
        env.unset("VELMORA_ATLAS_MAX").unset("QUENDRA_ATLAS_MAX").unset("SORVANI_ATLAS_MAX");
        if (s.value) env.set("VELMORA_ATLAS_MAX", *s.value);
        RawInput raw{1.0f, s.driver};
        cap_texture_side(raw);
        EXPECT_EQ(raw.max_texture_side, s.result) << s.value.value_or("unset");
    }
}

TEST(Renderer, AdapterPickAndDeviceRequest) {
    const std::vector<AdapterInfo> both{{"gpu", DeviceType::DiscreteGpu, "Vulkan", "", "", 16384},
                                        {"llvmpipe", DeviceType::Cpu, "Vulkan", "", "", 8192}};
    EXPECT_EQ(select_warp_adapter(both), 1u);
    EXPECT_EQ(select_hardware_adapter(both), 0u);
    const std::vector<AdapterInfo> gpu_only{both[0]};
    EXPECT_EQ(select_warp_adapter(gpu_only).error(),
              "esta máquina não tem adaptador de vídeo por software (lavapipe)");
    // With nothing but a Cpu adapter the hardware pick fails instead of settling for software.
    EXPECT_FALSE(select_hardware_adapter({both[1]}));
    // The requested side is the adapter's own limit held to 8192: 16384 comes down to 8192, while
    // 4096 below stays.
    EXPECT_EQ(device_descriptor(both[0]).max_texture_2d, 8192u);
    EXPECT_EQ(device_descriptor({"x", DeviceType::IntegratedGpu, "Vulkan", "", "", 4096}).max_texture_2d,
              4096u);
    EXPECT_EQ(device_descriptor(both[1]).label, "velmora");
    // The flag selects between the two pickers above: true takes the software adapter at index 1,
    // false the hardware one at index 0.
    EXPECT_EQ(gpu_setup(true).select_adapter(both), 1u);
    EXPECT_EQ(gpu_setup(false).select_adapter(both), 0u);
    EXPECT_EQ(gpu_setup(false).device_request(both[0]).max_texture_2d, 8192u);
}

TEST(Renderer, IconIsBuiltOnceAndShared) {
    const auto a = icon_data(), b = icon_data();
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->width, 64u);
    EXPECT_EQ(a->height, 64u);
    // 64 x 64 pixels of 4 bytes each make 16384.
    EXPECT_EQ(a->rgba.size(), 16384u);
}
