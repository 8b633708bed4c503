#pragma once
// The window runner: one GLFW window with its own ImGui context and renderer (OpenGL 3.3 core or
// Vulkan), driven by an event loop that sleeps until input, a repaint request or the earliest
// timed repaint.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ui/chat_types.hpp"
#include "ui/renderer.hpp"
#include "ui/repaint.hpp"

namespace telvano::app::ui {

class NativeApp {
public:
    virtual ~NativeApp() = default;
    // Before each frame, with what the runner measured.
    virtual void raw_input_hook(render::RawInput& raw) = 0;
    // Builds the font atlas for this texture side (once, or when the side changes).
    virtual void build_fonts(std::optional<std::uint32_t> max_side) = 0;
    // Between frames: adds to the atlas the glyphs the last frame lacked; true when it was built
    // again.
    virtual bool add_glyphs(std::optional<std::uint32_t> max_side) = 0;
    // One frame, between the toolkit's NewFrame and Render.
    virtual void update() = 0;
    // The window manager's close (the title bar's ×): true to close now, false to keep the
    // window open (the app asks first). The creation context's close_window is not asked.
    virtual bool close_requested() { return true; }
};

struct CreationContext {
    render::EngineInfo engine;
    std::shared_ptr<Repainter> repainter;
    // Asks the runner to close the window after this frame.
    std::function<void()> close_window;
    // Any thread: asks the runner to show the window and give it the focus.
    std::function<void()> bring_forward;
    // The chat viewport's second window and the picture textures of this renderer.
    std::shared_ptr<call_ui::ViewportHost> viewport;
    std::shared_ptr<call_ui::TextureSink> textures;
    // Pixels per point: the fonts are built this many times their size.
    float scale = 1;
};

using AppCreator = std::function<std::expected<std::unique_ptr<NativeApp>, std::string>(CreationContext&)>;

struct NativeOptions {
    render::Attempt attempt;
    // In points; the window has the desktop's scale times as many pixels.
    int width = 460;
    int height = 520;
    int min_width = 0;  // none
    int min_height = 0;
    std::shared_ptr<const render::Icon> icon;
    // Clear colour, RGB.
    float clear[3] = {247.0f / 255.0f, 249.0f / 255.0f, 252.0f / 255.0f};
};

// Opens the window and runs it until it closes. An error before the creator was called means
// the attempt did not start; `started` tells the two apart.
std::expected<void, std::string> run_native(const std::string& title, const NativeOptions& options,
                                            const AppCreator& create, bool& started);

}  // namespace telvano::app::ui
