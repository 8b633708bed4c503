#pragma once
// The test session's seat: its keyboard layouts, set as GNOME's settings set them (its input
// sources), the compositor's keymap that follows, and whether the seat has any devices.

#include <xkbcommon/xkbcommon.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/gnome_session.hpp"
#include "wayland/compositor_keymap.hpp"

namespace telvano::test {

// The layouts of the compositor's keymap, in group order; empty without a keymap (the seat has
// no keyboard until a session's first key).
inline std::vector<std::string> keymap_layouts(platform::wayland::CompositorKeymap& keymap) {
    std::vector<std::string> names;
    const auto km = keymap.current();
    if (!km) return names;
    for (xkb_layout_index_t g = 0; g < xkb_keymap_num_layouts(km.get()); ++g) {
        const char* n = xkb_keymap_layout_get_name(km.get(), g);
        names.push_back(n ? n : "");
    }
    return names;
}

// Sets org.gnome.desktop.input-sources sources to `sources` ("[('xkb', 'br')]") and waits until
// the compositor's keymap has `layouts`: empty when it does, else why not.
inline std::string use_sources(GnomeSession& gnome, const std::string& sources,
                               const std::vector<std::string>& layouts) {
    auto keymap = platform::wayland::CompositorKeymap::connect(std::chrono::seconds(5));
    if (!keymap) return keymap.error();
    if (auto r = gnome.settings({"set", "org.gnome.desktop.input-sources", "sources", sources}); !r)
        return r.error();
    std::vector<std::string> seen;
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         std::chrono::steady_clock::now() < deadline;) {
        seen = keymap_layouts(**keymap);
        if (seen == layouts) return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::string got;
    for (const auto& s : seen) got += "[" + s + "]";
    return "the compositor's keymap has " + got + " for sources " + sources;
}

// Waits until the seat has neither keyboard nor pointer, as a headless compositor's has none
// until a session's devices exist (it takes them away a little after their session ended);
// whether it came to that.
inline bool wait_for_bare_seat(platform::wayland::CompositorKeymap& seat,
                               std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    for (const auto deadline = std::chrono::steady_clock::now() + limit;;) {
        (void)seat.current();
        if (!seat.has_keyboard() && !seat.has_pointer()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace telvano::test
