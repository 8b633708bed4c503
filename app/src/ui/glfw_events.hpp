#pragma once
// What a GLFW window of ours is made with, and what it does with its input: hands it to its own
// toolkit context, then asks for a frame.

#include <memory>

#include "ui/key_hold.hpp"
#include "ui/repaint.hpp"

struct GLFWwindow;
struct ImGuiContext;

namespace telvano::app::ui {

// What the window's callbacks reach, through its GLFW user pointer.
struct GlfwWindowState {
    ImGuiContext* context = nullptr;
    std::shared_ptr<Repainter> repainter;
    KeyHold keys;
};

// Makes `c` the current toolkit context and puts the previous one back.
class ContextSwitch {
public:
    explicit ContextSwitch(ImGuiContext* c);
    ~ContextSwitch();
    ContextSwitch(const ContextSwitch&) = delete;
    ContextSwitch& operator=(const ContextSwitch&) = delete;

private:
    ImGuiContext* previous_;
};

// The hints every window of ours starts from: GLFW's defaults, unmapped until shown, and one X
// class for all of them (res_name "telvano", res_class "Telvano"), so that desktops group them
// as one program whatever their titles say.
void base_window_hints();

// The window's user pointer must be its GlfwWindowState, and its toolkit context current: its
// clipboard is the window's, in stand-ins (ui/stand_ins.hpp) as typed characters are.
void install_glfw_callbacks(GLFWwindow* window);

// The desktop's scale (Xft.dpi / 96 on X11, through GLFW's content scale), from 1 to 4.
float desktop_scale();

// After the platform's new frame: the frame in points of `scale` pixels, so that the toolkit
// lays out at its usual sizes and draws them scaled. The fonts are built `scale` times larger
// and drawn at 1 / `scale`.
void frame_in_points(float scale);

}  // namespace telvano::app::ui
