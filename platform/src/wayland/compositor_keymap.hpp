#pragma once
// The compositor's keymap, and how its remote-desktop session types a keysym with it.
//
// Mutter's NotifyKeyboardKeysym looks the keysym up in the current layout of its keymap (keys in
// ascending order, levels in ascending order, the first match wins), presses Shift for level 2
// or AltGr (ISO_Level3_Shift) for level 3, and answers success even when it found no key and
// typed nothing, or when the match needs a level it cannot reach. The keymap is what a Wayland
// client of the session receives on its wl_keyboard; the layout is taken as the first one, as
// the compositor tells the current layout only to the client with the focus.

#include <xkbcommon/xkbcommon.h>

#include <chrono>
#include <cstdint>
#include <expected>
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

// The keysym to hand to NotifyKeyboardKeysym so that the compositor types `cp` while the evdev
// keys `held` are down (a keysym of the keymap whose character is `cp`), or none when it
// cannot: no key of the layout yields it, or the key it picks yields something else in that
// state (a level out of its reach, Shift held for a small letter).
std::optional<std::uint32_t> keysym_for_char(const XkbKeymap& keymap, char32_t cp,
                                             std::span<const std::uint32_t> held);

// The evdev key that yields `keysym` in the keymap: first layout first, the base level first.
std::optional<std::uint32_t> key_for_keysym(const XkbKeymap& keymap, std::uint32_t keysym);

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
    // Whether the seat has a keyboard (a headless compositor's gets one with the first key).
    bool has_keyboard() const { return keyboard_ != nullptr; }
    // Why there is no keymap, when there is none.
    std::string why() const;

    struct Listener;

private:
    CompositorKeymap() = default;
    bool pump(std::chrono::steady_clock::time_point deadline, bool (*done)(const CompositorKeymap&));
    void broke();
    void release_keyboard();

    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    wl_seat* seat_ = nullptr;
    wl_keyboard* keyboard_ = nullptr;
    std::uint32_t seat_version_ = 0;
    bool synced_ = false;
    std::string lost_;  // the connection's error, once it broke
    XkbKeymap keymap_;
};

}  // namespace telvano::platform::wayland
