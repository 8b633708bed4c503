// Preloaded into the window host in the sanitizer build: no module is ever unloaded.
//
// The graphics drivers the window loads (Mesa's lavapipe for Vulkan, llvmpipe for OpenGL) keep
// memory that only their own static data points to, and free none of it before the Vulkan
// loader or GLX unloads them as the window closes. Once a module is unloaded its data is no
// longer scanned, so LeakSanitizer reports that memory as leaked at the program's exit, with
// no frame it can name. Kept loaded, the memory stays reachable as it does in a plain run until
// the exit, and every leak of the program's own still shows.

extern "C" int dlclose(void*) {
    return 0;
}
