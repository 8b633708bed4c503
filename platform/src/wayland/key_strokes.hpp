#pragma once
// How a character is typed by key on the compositor's keymap, in the layout group in use: the
// key and level that give it there, with the level's modifier keys held around it, or else a
// dead key and a base that the session's programs compose into it. The compositor passes keys on
// as they are (NotifyKeyboardKeycode), so what is worked out here is what the focused program
// receives, with the same keymap, the same group and the same compose table.

#include <xkbcommon/xkbcommon-compose.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "wayland/compositor_keymap.hpp"

namespace telvano::platform::wayland {

// One key pressed with the modifier keys of its level around it: those go down in order before
// it and up in reverse after it. Evdev codes.
struct KeyStroke {
    std::uint32_t key = 0;
    std::vector<std::uint32_t> modifiers;
    bool operator==(const KeyStroke&) const = default;
};

// A compose table as the session's programs load it for a locale (XCOMPOSEFILE, ~/.XCompose,
// else the locale's own), shared by reference count.
class ComposeTable {
public:
    // The table of the locale that LC_ALL, LC_CTYPE or LANG names (the first one set), else C's.
    static std::optional<ComposeTable> from_environment();
    static std::optional<ComposeTable> from_locale(const char* locale);
    xkb_compose_table* get() const { return table_.get(); }

private:
    explicit ComposeTable(xkb_compose_table* table) : table_(table, xkb_compose_table_unref) {}
    std::shared_ptr<xkb_compose_table> table_;
};

// The strokes that type `cp` in layout `group` of `keymap` while the evdev keys `held` are down:
// one when a key of the group gives it, else a dead-key sequence (the dead keys of the
// character's Unicode decomposition and its base, or a dead key and a space, or the dead key
// twice, for a dead key's own sign) that `compose` turns into it; none when neither can. Keys that
// X programs do not receive are never used.
std::optional<std::vector<KeyStroke>> strokes_for_char(const XkbKeymap& keymap, xkb_layout_index_t group,
                                                       const ComposeTable* compose, char32_t cp,
                                                       std::span<const std::uint32_t> held);

}  // namespace telvano::platform::wayland
