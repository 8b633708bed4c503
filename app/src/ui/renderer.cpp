/*
 * Settles which graphics layer the window tries, in what order and within which limits. A
 * setting's text is taken from the first source present by resolve_renderer, and choose_renderer
 * stores the result in a process-wide atomic that keeps its first value. attempt_order turns a
 * choice into three attempts, and gpu_setup gives a Vulkan attempt the functions that pick its
 * adapter and size its device request. Before a frame, cap_texture_side lowers the measured
 * texture side to the cap that atlas_max reads from the environment.
 */
#include "ui/renderer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "telvano/core/log.hpp"
#include "telvano/core/log_fields.hpp"
#include "telvano/core/text/unicode.hpp"
#include "telvano/platform/window.hpp"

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
    // Reached only by a value outside the enum, such as one from a bad cast.
    return "Auto";
}

namespace {

// Keeps the full variable name beside the value, so that an error can point at the exact variable.
struct EnvValue {
    std::string name;
    std::string value;
};

// Tries the prefixes in order, so for "RENDERER" VELMORA_RENDERER comes first. A value that is not
// valid UTF-8 is passed over like an unset one, but an empty value counts as found.
std::optional<EnvValue> named_env_var(std::string_view suffix) {
    for (const char* prefix : {"VELMORA", "QUENDRA", "SORVANI"}) {
        std::string name = std::string(prefix) + "_" + std::string(suffix);
        const char* v = std::getenv(name.c_str());
        if (v && core::unicode::valid_utf8(v)) return EnvValue{std::move(name), std::string(v)};
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> env_var(std::string_view suffix) {
    if (auto v = named_env_var(suffix)) return std::move(v->value);
    return std::nullopt;
}

// Aliases collapse to one choice, so " OpenGL " becomes "opengl" and then Glow. The error quotes
// the trimmed, lower-cased text.
Result<RendererChoice> parse_renderer(std::string_view text) {
    std::string name(core::unicode::trim_white_space(text));
    // Only A to Z are changed, so the result does not depend on the locale and UTF-8 bytes pass
    // through untouched.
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

// The first source present wins even if its text is blank: an empty command-line value gives Auto,
// and a "glow" in the config is not looked at.
Result<Resolved> resolve_renderer(const std::optional<std::string>& command_line,
                                  const std::optional<std::string>& config) {
    std::optional<std::string> text;
    // A view of string literals, so it stays valid inside the returned Resolved.
    std::string_view source = "padrão";
    // Where a bad value came from, so that the person knows what to mend.
    std::string origin;
    if (command_line) {
        text = command_line;
        source = "linha de comando";
        origin = "opção --renderer";
    } else if (auto env = named_env_var("RENDERER")) {
        // Only the value is moved out; the name is still needed for origin.
        text = std::move(env->value);
        source = "VELMORA_RENDERER";
        origin = "variável de ambiente " + env->name;
    } else if (config) {
        text = config;
        source = "device.toml";
        origin = "chave renderer do device.toml";
    }
    if (!text) return Resolved{RendererChoice::Auto, source};
    auto choice = parse_renderer(*text);
    // Adds the origin to the parser's error, which knows the bad text but not where it came from.
    if (!choice) return fail(std::move(choice.error()).context(std::move(origin)));
    return Resolved{*choice, source};
}

// Returns the choice resolved here. If one was stored earlier, renderer_choice keeps giving that
// one.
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

// Succeeds only while the cell is still 0, so later calls change nothing, even when threads race.
// The plus one keeps Auto, whose value is 0, apart from empty: Auto is stored as 1 and Software as
// 4.
void set_renderer_choice(RendererChoice choice) {
    std::uint8_t empty = 0;
    stored_choice.compare_exchange_strong(empty,
                                          static_cast<std::uint8_t>(static_cast<std::uint8_t>(choice) + 1));
}

// Filling an empty cell first means the load cannot be 0, which the minus one relies on. Reading
// before a choice is stored therefore fixes Auto for the rest of the process.
RendererChoice renderer_choice() {
    set_renderer_choice(RendererChoice::Auto);
    return static_cast<RendererChoice>(stored_choice.load() - 1);
}

}  // namespace telvano::app::render

namespace telvano::app::render {
namespace {

std::shared_ptr<spdlog::logger> logger() {
    static const auto l = core::log::get("telvano_app::render");
    return l;
}

constexpr std::uint32_t kDefaultAtlasMax = 2048;

// A plain decimal with an optional leading "+", no overflow.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
    // One plus sign at most: "+5" is 5, while "+" alone and "++5" are refused.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, and against the 32-bit maximum although value is 64 bits
        // wide, so atlas_max can narrow the result without loss. 4294967295 passes; with a last
        // digit of 6 the bound drops to 429496728 and the number is refused.
        if (value > (std::numeric_limits<std::uint32_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// The brand mark: a blue disc with a white ring and a white centre, on a transparent ground; the
// launcher's icon (data/org.telvano.Telvano.svg) draws the same.
Icon build_icon() {
    // The vector starts zeroed, so the pixels skipped outside the disc stay fully transparent.
    Icon icon{std::vector<std::uint8_t>(64 * 64 * 4), 64, 64};
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 64; ++x) {
            // Measures from the pixel's centre, which keeps the mark symmetric: column 0 gives
            // -31.5 and column 63 gives 31.5.
            const float dx = static_cast<float>(x) + 0.5f - 32.0f;
            const float dy = static_cast<float>(y) + 0.5f - 32.0f;
            const float r = std::sqrt(dx * dx + dy * dy);
            // Four bytes a pixel, row by row: x = 1, y = 1 starts at byte 260.
            std::uint8_t* p = icon.rgba.data() + (static_cast<std::size_t>(y) * 64 + x) * 4;
            if (r > 31.0f) continue;
            // On row 32, column 52 lies about 20.5 from the centre and falls in the white ring;
            // column 44, about 12.5 away, is blue.
            const bool white = (r > 17.0f && r < 22.0f) || r < 8.0f;
            p[0] = white ? 255 : 41;
            p[1] = white ? 255 : 121;
            p[2] = white ? 255 : 205;
            p[3] = 255;
        }
    }
    return icon;
}

}  // namespace

std::string_view debug_name(RendererKind kind) {
    return kind == RendererKind::Wgpu ? "Wgpu" : "Glow";
}

std::string_view debug_name(RenderProfile profile) {
    return profile == RenderProfile::Robust ? "Robust" : "Fast";
}

std::string debug_text(const Attempt& attempt) {
    // Doubled braces print as single literal ones.
    return fmt::format("Attempt {{ renderer: {}, software: {} }}", debug_name(attempt.renderer),
                       attempt.software ? "true" : "false");
}

std::string attempt_label(const Attempt& attempt) {
    // The software flag has no effect on the OpenGL label.
    if (attempt.renderer == RendererKind::Glow) return "o renderizador OpenGL";
    return attempt.software ? "o renderizador Vulkan (adaptador de software)"
                            : "o renderizador Vulkan (adaptador de hardware)";
}

// Every order holds the same three attempts, so a choice sets what is tried first and rules
// nothing out.
std::array<Attempt, 3> attempt_order(RendererChoice choice, RenderProfile profile, bool remote_session) {
    constexpr Attempt hw{RendererKind::Wgpu, false}, sw{RendererKind::Wgpu, true},
        gl{RendererKind::Glow, false};
    // Auto becomes a concrete choice before the switch. Fast in a local session starts with
    // hardware Vulkan; Robust, or a remote session, starts with the software adapter.
    if (choice == RendererChoice::Auto)
        choice = profile == RenderProfile::Fast && !remote_session ? RendererChoice::Wgpu
                                                                   : RendererChoice::Software;
    switch (choice) {
        case RendererChoice::Wgpu: return {hw, sw, gl};
        case RendererChoice::Glow: return {gl, hw, sw};
        // Software lands here, and so does Auto under Robust: software Vulkan, then hardware, then
        // OpenGL.
        default: return {sw, hw, gl};
    }
}

std::array<Attempt, 3> attempt_order(RendererChoice choice, RenderProfile profile) {
    // Only the Fast profile looks at the session; Robust never asks logind.
    const bool remote = profile == RenderProfile::Fast && platform::is_remote_session();
    return attempt_order(choice, profile, remote);
}

std::string_view debug_name(DeviceType type) {
    switch (type) {
        case DeviceType::IntegratedGpu: return "IntegratedGpu";
        case DeviceType::DiscreteGpu: return "DiscreteGpu";
        case DeviceType::VirtualGpu: return "VirtualGpu";
        case DeviceType::Cpu: return "Cpu";
        case DeviceType::Other: break;
    }
    return "Other";
}

// The result is an index into the caller's list, so it holds only while that list keeps its order.
// An empty list gives the error.
std::expected<std::size_t, std::string> select_warp_adapter(const std::vector<AdapterInfo>& adapters) {
    for (std::size_t i = 0; i < adapters.size(); ++i)
        if (adapters[i].type == DeviceType::Cpu) return i;
    return std::unexpected("esta máquina não tem adaptador de vídeo por software (lavapipe)");
}

// Takes the first adapter that is not a CPU, with no preference among the rest: an integrated GPU
// listed before a discrete one wins, and Other counts as hardware.
std::expected<std::size_t, std::string> select_hardware_adapter(const std::vector<AdapterInfo>& adapters) {
    for (std::size_t i = 0; i < adapters.size(); ++i)
        if (adapters[i].type != DeviceType::Cpu) return i;
    return std::unexpected("esta máquina não tem adaptador de vídeo Vulkan");
}

DeviceRequest device_descriptor(const AdapterInfo& adapter) {
    // Asks for no more than the adapter offers: 4096 stays 4096, while 16384 is cut to 8192.
    return DeviceRequest{"velmora", std::min<std::uint32_t>(adapter.max_texture_2d, 8192)};
}

// The adapter pick depends on the attempt; the device request is the same for both.
GpuSetup gpu_setup(bool software) {
    GpuSetup setup;
    if (software) {
        setup.select_adapter = select_warp_adapter;
    } else {
        setup.select_adapter = select_hardware_adapter;
    }
    setup.device_request = device_descriptor;
    return setup;
}

// Reports one engine: Vulkan details if present, else OpenGL, else a warning.
void log_engine(const EngineInfo& engine, bool remote_session) {
    auto log = logger();
    log->info("sessão{}", core::log::field("remote_session", remote_session));
    if (engine.wgpu) {
        const WgpuEngine& w = *engine.wgpu;
        // The texture side logged is the one device_descriptor requests, so at most 8192, not the
        // adapter's own limit.
        log->info("vídeo: wgpu{}{}{}{}{}{}{}", core::log::field("adapter", w.adapter.name),
                  core::log::field("backend", w.adapter.backend),
                  core::log::field("device_type", debug_name(w.adapter.type)),
                  core::log::field("driver", w.adapter.driver),
                  core::log::field("driver_info", w.adapter.driver_info),
                  core::log::field("max_texture_side", device_descriptor(w.adapter).max_texture_2d),
                  core::log::field("target_format", w.target_format));
        for (const AdapterInfo& a : w.adapters)
            log->info("adaptador disponível{}{}{}", core::log::field("adapter", a.name),
                      core::log::field("backend", a.backend),
                      core::log::field("device_type", debug_name(a.type)));
    } else if (engine.glow) {
        const GlowEngine& g = *engine.glow;
        log->info("vídeo: glow (OpenGL){}{}{}", core::log::field("adapter", g.adapter),
                  core::log::field("driver", g.driver), core::log::field("driver_info", g.driver_info));
    } else {
        log->warn("vídeo: motor não identificado");
    }
}

// Reads the environment on each call. 512 is raised to 1024 and 4096 is kept, while "abc" or
// 4294967296 warns and gives 2048.
std::optional<std::uint32_t> atlas_max() {
    const auto text = env_var("ATLAS_MAX");
    if (!text) return kDefaultAtlasMax;
    if (const auto n = parse_unsigned(core::unicode::trim_white_space(*text))) {
        // Zero means no cap, which callers see as an empty optional; an unset variable gives the
        // default instead.
        if (*n == 0) return std::nullopt;
        return std::max<std::uint32_t>(static_cast<std::uint32_t>(*n), 1024);
    }
    logger()->warn("VELMORA_ATLAS_MAX inválido: {}; usando {}", *text, kDefaultAtlasMax);
    return kDefaultAtlasMax;
}

void cap_texture_side(RawInput& raw) {
    static std::atomic<bool> logged{false};
    // The exchange lets a single call log, even with several threads, and it does so before the
    // side is lowered, so the driver's own value is shown.
    if (!logged.exchange(true)) {
        const auto cap = atlas_max();
        logger()->info(
            "tela e limites{}{}{}",
            core::log::field("native_pixels_per_point", raw.native_pixels_per_point
                                                            ? fmt::format("{}", *raw.native_pixels_per_point)
                                                            : std::string("None")),
            core::log::field("driver_max_texture_side", raw.max_texture_side
                                                            ? fmt::format("{}", *raw.max_texture_side)
                                                            : std::string("None")),
            core::log::field("font_atlas_max_side", cap ? fmt::format("{}", *cap) : std::string("None")));
    }
    const auto cap = atlas_max();
    // Without a cap the driver's side stays as measured, even when it is empty.
    if (!cap) return;
    // The smaller of the two wins: with a cap of 2048, a driver side of 16384 becomes 2048 and
    // 1024 stays. An unknown driver side takes the cap.
    raw.max_texture_side =
        raw.max_texture_side && *raw.max_texture_side <= *cap ? *raw.max_texture_side : *cap;
}

std::shared_ptr<const Icon> icon_data() {
    // Built on the first call, once even if threads race, and then shared read-only.
    static const std::shared_ptr<const Icon> icon = std::make_shared<const Icon>(build_icon());
    return icon;
}

}  // namespace telvano::app::render
