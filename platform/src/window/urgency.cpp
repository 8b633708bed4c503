// The ICCCM urgency hint of a GLFW window: window managers and task bars mark the window until
// the hint is taken off again.

#include "telvano/platform/window.hpp"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <X11/Xutil.h>

namespace telvano::platform::window {

bool set_glfw_urgency(GLFWwindow* window, bool urgent) {
    Display* dpy = glfwGetX11Display();
    const Window w = glfwGetX11Window(window);
    if (dpy == nullptr || w == 0) return false;
    XWMHints* hints = XGetWMHints(dpy, w);
    XWMHints fresh{};
    XWMHints* h = hints ? hints : &fresh;
    if (urgent) {
        h->flags |= XUrgencyHint;
    } else {
        h->flags &= ~XUrgencyHint;
    }
    XSetWMHints(dpy, w, h);
    XFlush(dpy);
    if (hints) XFree(hints);
    return true;
}

}  // namespace telvano::platform::window
