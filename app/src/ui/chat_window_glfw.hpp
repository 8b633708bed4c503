#pragma once
// The chat viewport as a second GLFW window with its own ImGui context, fonts and style, drawn by
// the host window's renderer (an OpenGL context sharing the host's, or a swapchain on the host's
// Vulkan device).

#include <memory>

#include "ui/chat_types.hpp"
#include "ui/repaint.hpp"

struct GLFWwindow;

namespace telvano::app::ui {

class GlfwViewport : public call_ui::ViewportHost {
public:
    // Called by the runner after each host frame: a viewport the frame left out is destroyed.
    virtual void end_host_frame() = 0;
    // Destroys the viewport's window, if any.
    virtual void close() = 0;
};

class GpuBackend;

// `gpu`: the host window's renderer, initialised; without one no second window is made (the chat
// is drawn inside the host window). `scale`: the desktop's, in pixels per point, as the host
// window has it: the viewport's sizes, place and fonts are in points of that many pixels.
std::shared_ptr<GlfwViewport> make_glfw_viewport(GLFWwindow* host, std::shared_ptr<Repainter> repainter,
                                                 GpuBackend* gpu, float scale);

}  // namespace telvano::app::ui
