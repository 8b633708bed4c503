#pragma once
// The renderer setting of the window: which graphics layer it tries first.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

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

// One way to open the window: the Vulkan layer (on a hardware or the software adapter) or
// OpenGL 3.3 core.
enum class RendererKind : std::uint8_t { Wgpu, Glow };
struct Attempt {
    RendererKind renderer = RendererKind::Glow;
    bool software = false;
    bool operator==(const Attempt&) const = default;
};
enum class RenderProfile : std::uint8_t { Robust, Fast };

std::string_view debug_name(RendererKind kind);
std::string_view debug_name(RenderProfile profile);
// "Attempt { renderer: Wgpu, software: true }".
std::string debug_text(const Attempt& attempt);
// The attempt in words for the log: "o renderizador Vulkan (adaptador de hardware)".
std::string attempt_label(const Attempt& attempt);

// The three attempts for a choice. `remote_session` only matters for Auto under Fast.
std::array<Attempt, 3> attempt_order(RendererChoice choice, RenderProfile profile, bool remote_session);
std::array<Attempt, 3> attempt_order(RendererChoice choice, RenderProfile profile);

// Physical devices as the Vulkan layer reports them.
enum class DeviceType : std::uint8_t { Other, IntegratedGpu, DiscreteGpu, VirtualGpu, Cpu };
std::string_view debug_name(DeviceType type);
struct AdapterInfo {
    std::string name;
    DeviceType type = DeviceType::Other;
    std::string backend = "Vulkan";
    std::string driver;
    std::string driver_info;
    std::uint32_t max_texture_2d = 0;
};

// The index of the first CPU adapter (lavapipe), or the error text that fails the attempt.
std::expected<std::size_t, std::string> select_warp_adapter(const std::vector<AdapterInfo>& adapters);
// The first adapter that is not a CPU one, for the hardware attempt.
std::expected<std::size_t, std::string> select_hardware_adapter(const std::vector<AdapterInfo>& adapters);

// What the window asks of the device it opens: its label and the texture side it will use.
struct DeviceRequest {
    std::string label = "velmora";
    std::uint32_t max_texture_2d = 0;
};
DeviceRequest device_descriptor(const AdapterInfo& adapter);

// The Vulkan layer's set-up for one attempt: its adapter pick (the CPU adapter for the software
// attempt, else the first other one) and its device request.
struct GpuSetup {
    std::function<std::expected<std::size_t, std::string>(const std::vector<AdapterInfo>&)> select_adapter;
    std::function<DeviceRequest(const AdapterInfo&)> device_request;
};
GpuSetup gpu_setup(bool software);

// What the runner reports of the engine it started, for the engine log.
struct WgpuEngine {
    AdapterInfo adapter;
    std::string target_format;
    std::vector<AdapterInfo> adapters;
};
// GL_RENDERER, GL_VENDOR and GL_VERSION.
struct GlowEngine {
    std::string adapter;
    std::string driver;
    std::string driver_info;
};
struct EngineInfo {
    std::optional<WgpuEngine> wgpu;
    std::optional<GlowEngine> glow;
};
void log_engine(const EngineInfo& engine, bool remote_session);

// The side cap of the font atlas from VELMORA_ATLAS_MAX: unset 2048, 0 none, 1..1024 1024,
// larger the number; anything else warns and gives 2048.
std::optional<std::uint32_t> atlas_max();

// What the runner measures before each frame; the raw-input hook may lower the texture side.
struct RawInput {
    std::optional<float> native_pixels_per_point;
    std::optional<std::uint32_t> max_texture_side;
};
void cap_texture_side(RawInput& raw);

// The 64 x 64 RGBA window icon, built once and shared by every window.
struct Icon {
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
std::shared_ptr<const Icon> icon_data();

// The light theme with the window's colours and spacing, on the current GUI context.
void apply_style();

}  // namespace telvano::app::render
