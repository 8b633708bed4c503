#include "ui/renderer.hpp"

#include <atomic>
#include <cstdlib>

#include "telvano/core/log.hpp"
#include "telvano/core/log_fields.hpp"
#include "telvano/core/text/unicode.hpp"

namespace telvano::app::render {
namespace {

// 0 = empty; otherwise the choice plus one.
std::atomic<std::uint8_t> stored_choice{0};

}  // namespace

std::string_view debug_name(RendererChoice choice) {
    switch (choice) {
        case RendererChoice::Auto: return "Auto";
        case RendererChoice::Wgpu: return "Wgpu";
        case RendererChoice::Glow: return "Glow";
        case RendererChoice::Software: return "Software";
    }
    return "Auto";
}

std::optional<std::string> env_var(std::string_view suffix) {
    for (const char* prefix : {"VELMORA", "QUENDRA", "SORVANI"}) {
        const std::string name = std::string(prefix) + "_" + std::string(suffix);
        const char* v = std::getenv(name.c_str());
        if (v && core::unicode::valid_utf8(v)) return std::string(v);
    }
    return std::nullopt;
}

Result<RendererChoice> parse_renderer(std::string_view text) {
    std::string name(core::unicode::trim_white_space(text));
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (name.empty() || name == "auto") return RendererChoice::Auto;
    if (name == "wgpu") return RendererChoice::Wgpu;
    if (name == "gl" || name == "glow" || name == "opengl") return RendererChoice::Glow;
    if (name == "cpu" || name == "warp" || name == "software") return RendererChoice::Software;
    return fail(
        Error::message("motor de vídeo desconhecido: " + name + " (use auto, wgpu, glow ou software)"));
}

Result<Resolved> resolve_renderer(const std::optional<std::string>& command_line,
                                  const std::optional<std::string>& config) {
    std::optional<std::string> text;
    std::string_view source = "padrão";
    if (command_line) {
        text = command_line;
        source = "linha de comando";
    } else if (auto env = env_var("RENDERER")) {
        text = std::move(env);
        source = "VELMORA_RENDERER";
    } else if (config) {
        text = config;
        source = "device.toml";
    }
    if (!text) return Resolved{RendererChoice::Auto, source};
    auto choice = parse_renderer(*text);
    if (!choice) return fail(std::move(choice.error()));
    return Resolved{*choice, source};
}

Result<RendererChoice> choose_renderer(const std::optional<std::string>& command_line,
                                       const std::optional<std::string>& config) {
    auto r = resolve_renderer(command_line, config);
    if (!r) return fail(std::move(r.error()));
    set_renderer_choice(r->choice);
    core::log::get("telvano_app::render")
        ->info("motor de vídeo{}{}", core::log::field("choice", debug_name(r->choice)),
               core::log::field("source", r->source));
    return r->choice;
}

void set_renderer_choice(RendererChoice choice) {
    std::uint8_t empty = 0;
    stored_choice.compare_exchange_strong(empty,
                                          static_cast<std::uint8_t>(static_cast<std::uint8_t>(choice) + 1));
}

RendererChoice renderer_choice() {
    set_renderer_choice(RendererChoice::Auto);
    return static_cast<RendererChoice>(stored_choice.load() - 1);
}

}  // namespace telvano::app::render
