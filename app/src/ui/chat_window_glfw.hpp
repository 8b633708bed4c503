#pragma once
// The chat viewport as a second GLFW window with its own ImGui context, fonts and style, on an
// OpenGL context that shares the host window's textures; and the OpenGL picture textures.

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

// `gl`: the host window runs on OpenGL; otherwise no second window is made (the chat is drawn
// inside the host window).
std::shared_ptr<GlfwViewport> make_glfw_viewport(GLFWwindow* host, std::shared_ptr<Repainter> repainter,
                                                 bool gl);

// Textures on the current OpenGL context (the host window's, shared with the viewport's).
std::shared_ptr<call_ui::TextureSink> make_gl_textures();

}  // namespace telvano::app::ui
