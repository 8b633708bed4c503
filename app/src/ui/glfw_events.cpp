/*
 * Gives GLFW windows their common hints, callbacks and clipboard, and turns their frames from
 * pixels into points. One GLFW poll delivers the events of every window, so a callback that feeds
 * ImGui finds its own GlfwWindowState through the user pointer and makes that context current just
 * for the call. The callbacks also request a frame, as that is where the input takes effect.
 */
#include "ui/glfw_events.hpp"

#include <backends/imgui_impl_glfw.h>
#include <imgui.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <algorithm>
#include <cfloat>
#include <string>

#include "ui/stand_ins.hpp"

namespace telvano::app::ui {
namespace {

GlfwWindowState& state_of(GLFWwindow* w) {
    return *static_cast<GlfwWindowState*>(glfwGetWindowUserPointer(w));
}

}  // namespace

ContextSwitch::ContextSwitch(ImGuiContext* c) : previous_(ImGui::GetCurrentContext()) {
    ImGui::SetCurrentContext(c);
}

ContextSwitch::~ContextSwitch() {
    ImGui::SetCurrentContext(previous_);
}

// Starts by discarding hints set earlier, so a caller adds its own after this call.
void base_window_hints() {
    glfwDefaultWindowHints();
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, "telvano");
    glfwWindowHintString(GLFW_X11_CLASS_NAME, "Telvano");
}

void install_glfw_callbacks(GLFWwindow* window) {
    glfwSetWindowFocusCallback(window, [](GLFWwindow* w, int focused) {
        ContextSwitch cs(state_of(w).context);
        ImGui_ImplGlfw_WindowFocusCallback(w, focused);
        state_of(w).repainter->request();
    });
    glfwSetCursorEnterCallback(window, [](GLFWwindow* w, int entered) {
        ContextSwitch cs(state_of(w).context);
        ImGui_ImplGlfw_CursorEnterCallback(w, entered);
        state_of(w).repainter->request();
    });
    glfwSetCursorPosCallback(window, [](GLFWwindow* w, double, double) { state_of(w).repainter->request(); });
    glfwSetMouseButtonCallback(window, [](GLFWwindow* w, int button, int action, int mods) {
        ContextSwitch cs(state_of(w).context);
        ImGui_ImplGlfw_MouseButtonCallback(w, button, action, mods);
        state_of(w).repainter->request();
    });
    glfwSetScrollCallback(window, [](GLFWwindow* w, double x, double y) {
        ContextSwitch cs(state_of(w).context);
        ImGui_ImplGlfw_ScrollCallback(w, x, y);
        state_of(w).repainter->request();
    });
    glfwSetKeyCallback(window, [](GLFWwindow* w, int key, int scancode, int action, int mods) {
        GlfwWindowState& s = state_of(w);
        // pass() decides whether ImGui gets the event now. A frame is requested either way, since
        // releases may be handed over after a frame through after_frame().
        if (s.keys.pass(key, scancode, action, mods)) {
            ContextSwitch cs(s.context);
            ImGui_ImplGlfw_KeyCallback(w, key, scancode, action, mods);
        }
        s.repainter->request();
    });
    glfwSetCharCallback(window, [](GLFWwindow* w, unsigned int c) {
        ContextSwitch cs(state_of(w).context);
        ImGui_ImplGlfw_CharCallback(w, toolkit_char(c));
        state_of(w).repainter->request();
    });
    // The clipboard holds the real characters; the toolkit, their stand-ins.
    ImGuiIO& io = ImGui::GetIO();
    io.ClipboardUserData = window;
    io.GetClipboardTextFn = [](void* user) -> const char* {
        // ImGui receives a bare pointer, so the converted text stays in a static until the next
        // read replaces it. GLFW gives null when it has no text to return, which becomes an empty
        // string.
        static std::string text;
        const char* held = glfwGetClipboardString(static_cast<GLFWwindow*>(user));
        text = to_toolkit(held ? held : "");
        return text.c_str();
    };
    io.SetClipboardTextFn = [](void* user, const char* text) {
        glfwSetClipboardString(static_cast<GLFWwindow*>(user), from_toolkit(text).c_str());
    };
    glfwSetWindowRefreshCallback(window, [](GLFWwindow* w) { state_of(w).repainter->request(); });
    glfwSetFramebufferSizeCallback(window, [](GLFWwindow* w, int, int) { state_of(w).repainter->request(); });
}

// Only the horizontal scale counts. It stays 1 without a primary monitor, and a reported 0.75 is
// raised to 1.
float desktop_scale() {
    float sx = 1, sy = 1;
    if (GLFWmonitor* monitor = glfwGetPrimaryMonitor()) glfwGetMonitorContentScale(monitor, &sx, &sy);
    return std::clamp(sx, 1.0f, 4.0f);
}

// At scale 2 a display of 760 by 1200 becomes 380 by 600 and a framebuffer scale of 1 becomes 2.
// Their product is unchanged, so the drawing still fills the same pixels. A mouse at (100, 50)
// moves to (50, 25), in step with the layout.
void frame_in_points(float scale) {
    ImGuiIO& io = ImGui::GetIO();
    io.FontGlobalScale = 1.0f / scale;
    if (scale == 1.0f) return;
    io.DisplaySize = ImVec2(io.DisplaySize.x / scale, io.DisplaySize.y / scale);
    io.DisplayFramebufferScale =
        ImVec2(io.DisplayFramebufferScale.x * scale, io.DisplayFramebufferScale.y * scale);
    // ImGui marks an absent mouse with -FLT_MAX, which must not be scaled like a position.
    if (io.MousePos.x != -FLT_MAX && io.MousePos.y != -FLT_MAX)
        io.MousePos = ImVec2(io.MousePos.x / scale, io.MousePos.y / scale);
}

}  // namespace telvano::app::ui
