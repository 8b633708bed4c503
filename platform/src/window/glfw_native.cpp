// The X handles behind a GLFW window, for the capture exclusion.

#include "telvano/platform/window.hpp"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>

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

}  // namespace telvano::platform::window
