#pragma once
// The compositor's keymap and its seat's devices, as a Wayland client of the session sees them:
// the keymap a client receives on its wl_keyboard (every configured layout a group of it), and
// whether the seat offers a keyboard and a pointer. A headless compositor's seat has them only
// once a remote-desktop session's virtual devices exist, which the compositor makes with the
// session's first key and first pointer event; a client binds them only when the seat offers
// them, so an event sent before that reaches no one.

#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

struct wl_display;
struct wl_registry;
struct wl_seat;
struct wl_keyboard;

namespace telvano::platform::wayland {

// An XKB keymap, shared by reference count.
class XkbKeymap {
public:
    XkbKeymap() = default;
    // Takes over one reference of `keymap`.
    explicit XkbKeymap(xkb_keymap* keymap) : keymap_(keymap, xkb_keymap_unref) {}
    // Compiles rules/model/layout/variant/options names, as the compositor does for its own.
    static std::optional<XkbKeymap> from_names(const char* layout, const char* variant = "",
                                               const char* options = "");
    static std::optional<XkbKeymap> from_text(const char* text, std::size_t size);
    xkb_keymap* get() const { return keymap_.get(); }
    explicit operator bool() const { return keymap_ != nullptr; }

private:
    std::shared_ptr<xkb_keymap> keymap_;
};

// XKB keycodes are evdev codes + 8. Xwayland hands X programs keycodes up to 255: a key above
// evdev code 247 reaches Wayland programs only.
inline constexpr std::uint32_t kEvdevOffset = 8;
inline constexpr std::uint32_t kMaxXKey = 247;

// Calls `each(keycode, level, keysyms)` for every level of the keys of layout `group` that X
// programs receive too, lowest keycode (XKB's) first and then by level, up to and with the
// keymap's last keycode; stops when `each` returns true.
template <class Each>
void each_key_level(xkb_keymap* km, xkb_layout_index_t group, Each each) {
    const xkb_keycode_t first = std::max<xkb_keycode_t>(xkb_keymap_min_keycode(km), kEvdevOffset);
    const xkb_keycode_t last = std::min<xkb_keycode_t>(xkb_keymap_max_keycode(km), kMaxXKey + kEvdevOffset);
    for (xkb_keycode_t kc = first; kc <= last; ++kc) {
        const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(km, kc, group);
        for (xkb_level_index_t level = 0; level < levels; ++level) {
            const xkb_keysym_t* syms = nullptr;
            const int n = xkb_keymap_key_get_syms_by_level(km, kc, group, level, &syms);
            if (each(kc, level, std::span<const xkb_keysym_t>(syms, n > 0 ? std::size_t(n) : 0))) return;
        }
    }
}

// The evdev key that yields `keysym` in the keymap, one that X programs receive too: in layout
// `group` first, then in the others in order; the base level first.
std::optional<std::uint32_t> key_for_keysym(const XkbKeymap& keymap, std::uint32_t keysym,
                                            xkb_layout_index_t group = 0);

// The group of the keymap whose layout has `name` ("Portuguese (Brazil)"), the first of them.
std::optional<xkb_layout_index_t> group_named(const XkbKeymap& keymap, const std::string& name);

// The keymap that the compositor sends the session's Wayland clients, followed as it changes.
// Used by one thread at a time; nothing here waits unless asked to.
class CompositorKeymap {
public:
    // Connects to the session's Wayland display and takes the keymap when the seat has a
    // keyboard, waiting at most `timeout` for the compositor's answers.
    static std::expected<std::unique_ptr<CompositorKeymap>, std::string> connect(
        std::chrono::milliseconds timeout);
    ~CompositorKeymap();
    CompositorKeymap(const CompositorKeymap&) = delete;
    CompositorKeymap& operator=(const CompositorKeymap&) = delete;

    // Takes in what the compositor sent since the last call; when there is no keymap yet, waits
    // up to `wait` for one. The keymap then known, if any.
    XkbKeymap current(std::chrono::milliseconds wait = {});
    // Whether the seat has a keyboard (a headless compositor's gets one with the first key), and
    // a pointer (with the first pointer event), as far as the compositor said so.
    bool has_keyboard() const { return keyboard_ != nullptr; }
    bool has_pointer() const { return pointer_; }
    // Takes in what the compositor sent, waiting up to `wait` for the seat to offer a keyboard
    // with its keymap and a pointer; whether it does.
    bool wait_for_devices(std::chrono::milliseconds wait);
    // Takes in what the compositor sent, waiting up to `wait` for a keymap with a group named
    // `layout` (the compositor's new keymap after the layouts changed); the keymap then known.
    XkbKeymap wait_for_layout(const std::string& layout, std::chrono::milliseconds wait);
    // One round trip to the compositor's main thread, at most `wait`: what it handled before
    // this call (a key passed on to a program, say) is done when it answers. Whether it did.
    bool round_trip(std::chrono::milliseconds wait);
    // Why there is no keymap, when there is none.
    std::string why() const;

    struct Listener;

private:
    CompositorKeymap() = default;
    bool pump(std::chrono::steady_clock::time_point deadline,
              const std::function<bool(const CompositorKeymap&)>& done);
    void broke();
    void release_keyboard();

    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    wl_seat* seat_ = nullptr;
    wl_keyboard* keyboard_ = nullptr;
    bool pointer_ = false;
    std::uint32_t seat_version_ = 0;
    bool synced_ = false;
    std::string lost_;  // the connection's error, once it broke
    XkbKeymap keymap_;
};

}  // namespace telvano::platform::wayland
