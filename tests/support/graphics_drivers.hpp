#pragma once
// The Vulkan loader unloads its drivers in vkDestroyInstance, and glfwTerminate unloads libGL
// and with it Mesa's GLX and DRI drivers, all before the leak check runs at exit. What those
// drivers keep in their own globals (lavapipe's, llvmpipe's) is then reachable from nowhere and
// reported as leaked. A test that made a Vulkan instance or a GL context calls
// hold_graphics_drivers(): every library loaded by then stays loaded until the process ends, as
// in a program that never unloads them. Our own code is linked in, never unloaded, so all of it
// stays in the check.

#if defined(__SANITIZE_ADDRESS__)
#include <dlfcn.h>
#include <link.h>

#include <string>
#include <vector>
#endif

namespace telvano::test {

inline void hold_graphics_drivers() {
#if defined(__SANITIZE_ADDRESS__)
    std::vector<std::string> loaded;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* out) {
            if (info->dlpi_name && info->dlpi_name[0] != '\0')
                static_cast<std::vector<std::string>*>(out)->emplace_back(info->dlpi_name);
            return 0;
        },
        &loaded);
    // Never closed: one more reference each call. Opened outside the walk, which holds the
    // loader's lock.
    for (const auto& name : loaded) (void)dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
#endif
}

}  // namespace telvano::test
