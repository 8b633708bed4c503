#pragma once
// The renderer setting of the window: which graphics layer it tries first.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "startup/error.hpp"

namespace telvano::app::render {

enum class RendererChoice : std::uint8_t { Auto = 0, Wgpu = 1, Glow = 2, Software = 3 };

// "Auto", "Wgpu", "Glow", "Software".
std::string_view debug_name(RendererChoice choice);

// The first of VELMORA_<suffix>, QUENDRA_<suffix>, SORVANI_<suffix> that is set and UTF-8.
std::optional<std::string> env_var(std::string_view suffix);

// Trimmed and ASCII-lower-cased: "" and "auto", "wgpu", "gl"/"glow"/"opengl", "cpu"/"warp"/"software".
Result<RendererChoice> parse_renderer(std::string_view text);

// The winning source (command line, then the environment, then device.toml, else the default)
// and its choice, without storing it.
struct Resolved {
    RendererChoice choice;
    std::string_view source;  // "linha de comando", "VELMORA_RENDERER", "device.toml" or "padrão"
};
Result<Resolved> resolve_renderer(const std::optional<std::string>& command_line,
                                  const std::optional<std::string>& config);

// resolve_renderer, then stores the choice for the window and logs it. An invalid winning text
// is an error; a lower source does not stand in for it.
Result<RendererChoice> choose_renderer(const std::optional<std::string>& command_line,
                                       const std::optional<std::string>& config);

// The process-wide choice: the first stored value wins; reading an empty cell stores Auto.
void set_renderer_choice(RendererChoice choice);
RendererChoice renderer_choice();

}  // namespace telvano::app::render
