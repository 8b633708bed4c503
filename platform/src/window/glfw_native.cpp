// The X handles behind a GLFW window, for the capture exclusion.

#include "telvano/platform/window.hpp"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>

#include "x11/x11_connection.hpp"

namespace telvano::platform::window {

bool exclude_glfw_window_before_show(GLFWwindow* window) {
    Display* dpy = glfwGetX11Display();
    const Window w = glfwGetX11Window(window);
    if (dpy == nullptr || w == 0) return false;
    exclude_before_show(dpy, w);
    return true;
}

void forget_glfw_window(GLFWwindow* window) {
    forget_window(glfwGetX11Window(window));
}

bool guard_glfw_display() {
    Display* dpy = glfwGetX11Display();
    if (dpy == nullptr) return false;
    x11::adopt_display(dpy);
    return true;
}

void unguard_glfw_display() {
    Display* dpy = glfwGetX11Display();
    if (dpy == nullptr) return;
    // The answers to the last requests (the unmapping of a window that is gone) come while the
    // display is still guarded.
    x11::adopt_display(dpy);
    XSync(dpy, False);
    x11::release_display(dpy);
}

std::optional<std::string> glfw_display_fault(bool sync) {
    Display* dpy = glfwGetX11Display();
    if (dpy == nullptr) return std::nullopt;
    if (sync) {
        x11::adopt_display(dpy);
        XSync(dpy, False);
    }
    return x11::adopted_fault(dpy);
}

}  // namespace telvano::platform::window
