#pragma once
// A renderer of the window runner: sets up its device on a GLFW window before the window is
// shown, then draws the toolkit's frames on it.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "ui/renderer.hpp"

struct GLFWwindow;
struct ImDrawData;

namespace telvano::app::ui {

class GpuBackend {
public:
    virtual ~GpuBackend() = default;
    // The window hints this renderer needs, before the window is created.
    virtual void window_hints() = 0;
    // The device, on the new window (the toolkit's context is current). The engine report.
    virtual std::expected<render::EngineInfo, std::string> init(GLFWwindow* window) = 0;
    virtual std::optional<std::uint32_t> max_texture_side() const = 0;
    // (Re)creates the font texture from the atlas.
    virtual std::expected<void, std::string> upload_fonts() = 0;
    virtual void new_frame() = 0;
    virtual std::expected<void, std::string> render(ImDrawData* data, const float clear[3]) = 0;
    // Releases everything (the toolkit's context still current).
    virtual void shutdown() = 0;
};

std::unique_ptr<GpuBackend> make_gl_backend();
// `software`: the CPU adapter (lavapipe) only; otherwise the first other adapter.
std::unique_ptr<GpuBackend> make_vulkan_backend(bool software);

}  // namespace telvano::app::ui
