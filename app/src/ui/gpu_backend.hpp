#pragma once
// A renderer of the window runner: sets up its device on a GLFW window before the window is
// shown, then draws the toolkit's frames on it.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "ui/chat_types.hpp"
#include "ui/renderer.hpp"

struct GLFWwindow;
struct ImDrawData;

namespace telvano::app::ui {

// The same renderer on one more window (the chat viewport), with that window's own toolkit
// context current around every call.
class WindowRenderer {
public:
    virtual ~WindowRenderer() = default;
    // The window hints, before the window is created; and whether it must share the host
    // window's context (OpenGL textures live there).
    virtual void window_hints() = 0;
    virtual bool shares_host_context() const = 0;
    // The toolkit's platform and renderer back-ends on the new window.
    virtual std::expected<void, std::string> init(GLFWwindow* window) = 0;
    // Around each frame of the window: makes its context current, then gives the host's back.
    virtual void begin() = 0;
    virtual void end() = 0;
    virtual void new_frame() = 0;
    virtual std::expected<void, std::string> render(ImDrawData* data, const float clear[3]) = 0;
    // Between frames, inside begin and end: the font texture again from the atlas.
    virtual std::expected<void, std::string> upload_fonts() = 0;
    // Releases both back-ends, before the window goes.
    virtual void shutdown() = 0;
};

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
    // After init: a renderer for a second window drawn on the same device, and the picture
    // textures, which both windows can draw.
    virtual std::unique_ptr<WindowRenderer> window_renderer(GLFWwindow* host) = 0;
    virtual std::shared_ptr<call_ui::TextureSink> textures() = 0;
};

std::unique_ptr<GpuBackend> make_gl_backend();
// `software`: the CPU adapter (lavapipe) only; otherwise the first other adapter.
std::unique_ptr<GpuBackend> make_vulkan_backend(bool software);

}  // namespace telvano::app::ui
