/*
 * Keeps the keymap the Wayland compositor gives its keyboard, and finds the key that produces a
 * given keysym. connect() binds a seat; the listeners then fill keymap_, pointer_ and synced_, but
 * they run only while pump() dispatches, so the state changes only inside calls that wait. Those
 * calls differ mainly in the condition they hand to pump(). Once broke() has put a reason in
 * lost_, the connection is not read again and the keymap stays empty.
 */
#include "wayland/compositor_keymap.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace telvano::platform::wayland {
std::optional<XkbKeymap> XkbKeymap::from_names(const char* layout, const char* variant, const char* options) {
    // Without this flag, XKB_DEFAULT_* environment variables would fill in names passed as null or
    // empty.
    xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
    if (!ctx) return std::nullopt;
    const xkb_rule_names names{"evdev", "pc105+inet", layout, variant, options};
    xkb_keymap* km = xkb_keymap_new_from_names(ctx, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    // The keymap holds its own reference to the context, so ours can go whether or not it
    // compiled.
    xkb_context_unref(ctx);
    if (!km) return std::nullopt;
    return XkbKeymap(km);
}

std::optional<XkbKeymap> XkbKeymap::from_text(const char* text, std::size_t size) {
    // The text is a complete keymap, so the context needs no include paths from the system.
    xkb_context* ctx = xkb_context_new(
        static_cast<xkb_context_flags>(XKB_CONTEXT_NO_DEFAULT_INCLUDES | XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
    if (!ctx) return std::nullopt;
    // The compositor's text ends with a NUL that the buffer form must not see.
    while (size > 0 && text[size - 1] == '\0') --size;
    xkb_keymap* km =
        xkb_keymap_new_from_buffer(ctx, text, size, XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
    xkb_context_unref(ctx);
    if (!km) return std::nullopt;
    return XkbKeymap(km);
}

// Searches the wanted group first, then the others from 0 up: group 1 of 3 layouts gives the order
// 1, 0, 2, and an out-of-range group gives 0, 1, 2. A match on any level of one layout beats
// matches in later layouts.
std::optional<std::uint32_t> key_for_keysym(const XkbKeymap& keymap, std::uint32_t keysym,
                                            xkb_layout_index_t group) {
    xkb_keymap* km = keymap.get();
    if (!km) return std::nullopt;
    const xkb_layout_index_t layouts = xkb_keymap_num_layouts(km);
    std::vector<xkb_layout_index_t> order;
    if (group < layouts) order.push_back(group);
    for (xkb_layout_index_t l = 0; l < layouts; ++l)
        if (l != group) order.push_back(l);
    for (const xkb_layout_index_t layout : order) {
        std::optional<xkb_keycode_t> base, other_level;
        each_key_level(km, layout,
                       [&](xkb_keycode_t kc, xkb_level_index_t level, std::span<const xkb_keysym_t> syms) {
                           if (std::find(syms.begin(), syms.end(), keysym) == syms.end()) return false;
                           if (level == 0)
                               base = kc;
                           else if (!other_level)
                               other_level = kc;
                           return base.has_value();
                       });
        // A key with the keysym on level 0 needs no modifier, so it wins over one that has it on a
        // higher level. The result is an evdev code, not an XKB one: keycode 38 comes back as 30.
        if (base) return *base - kEvdevOffset;
        if (other_level) return *other_level - kEvdevOffset;
    }
    return std::nullopt;
}

// The match is exact, case included. The lowest group wins when names repeat, and an empty keymap
// has no match.
std::optional<xkb_layout_index_t> group_named(const XkbKeymap& keymap, const std::string& name) {
    xkb_keymap* km = keymap.get();
    if (!km) return std::nullopt;
    for (xkb_layout_index_t g = 0; g < xkb_keymap_num_layouts(km); ++g) {
        const char* n = xkb_keymap_layout_get_name(km, g);
        if (n && name == n) return g;
    }
    return std::nullopt;
}

// --- the Wayland connection ---

struct CompositorKeymap::Listener {
    static void global(void* data, wl_registry* registry, std::uint32_t name, const char* iface,
                       std::uint32_t version) {
        auto* self = static_cast<CompositorKeymap*>(data);
        // The first seat announced is kept; later ones are ignored.
        if (self->seat_ || std::string_view(iface) != wl_seat_interface.name) return;
        // Binding above the advertised version is a protocol error, hence the minimum: an offer of
        // 9 binds 5, an offer of 2 binds 2.
        self->seat_version_ = std::min(version, 5u);
        self->seat_ =
            static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, self->seat_version_));
        wl_seat_add_listener(self->seat_, &kSeat, self);
    }
    static void global_remove(void*, wl_registry*, std::uint32_t) {}
    static constexpr wl_registry_listener kRegistry{global, global_remove};

    // Arrives again whenever the seat gains or loses devices. The pointer is only noted as
    // present, while the keyboard must be bound because its keymap event comes through that
    // object.
    static void capabilities(void* data, wl_seat* seat, std::uint32_t caps) {
        auto* self = static_cast<CompositorKeymap*>(data);
        const bool keyboard = caps & WL_SEAT_CAPABILITY_KEYBOARD;
        self->pointer_ = caps & WL_SEAT_CAPABILITY_POINTER;
        if (keyboard && !self->keyboard_) {
            self->keyboard_ = wl_seat_get_keyboard(seat);
            wl_keyboard_add_listener(self->keyboard_, &kKeyboard, self);
        } else if (!keyboard && self->keyboard_) {
            self->release_keyboard();
        }
    }
    static void seat_name(void*, wl_seat*, const char*) {}
    static constexpr wl_seat_listener kSeat{capabilities, seat_name};

    static void keymap(void* data, wl_keyboard*, std::uint32_t format, std::int32_t fd, std::uint32_t size) {
        auto* self = static_cast<CompositorKeymap*>(data);
        // The fd belongs to this handler, so it is closed on each path. Another format leaves the
        // known keymap as it was.
        if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 || size == 0) {
            ::close(fd);
            return;
        }
        void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        ::close(fd);
        if (map == MAP_FAILED) return;
        // Text that doesn't compile also leaves the previous keymap in place.
        if (auto km = XkbKeymap::from_text(static_cast<const char*>(map), size))
            self->keymap_ = std::move(*km);
        ::munmap(map, size);
    }
    // libwayland aborts when an event meets a null listener slot, so the unused events get empty
    // handlers.
    static void enter(void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {}
    static void leave(void*, wl_keyboard*, std::uint32_t, wl_surface*) {}
    static void key(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
    static void modifiers(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                          std::uint32_t) {}
    static void repeat(void*, wl_keyboard*, std::int32_t, std::int32_t) {}
    static constexpr wl_keyboard_listener kKeyboard{keymap, enter, leave, key, modifiers, repeat};

    static void synced(void* data, wl_callback* cb, std::uint32_t) {
        static_cast<CompositorKeymap*>(data)->synced_ = true;
        wl_callback_destroy(cb);
    }
    static constexpr wl_callback_listener kSync{synced};
};

// Both round trips share one deadline. The keyboard is requested while the seat's capabilities are
// being handled, so its keymap may still be on the way when this returns; current() waits for it.
// The listeners hold the object's raw address, which is why it lives on the heap from the start.
std::expected<std::unique_ptr<CompositorKeymap>, std::string> CompositorKeymap::connect(
    std::chrono::milliseconds timeout) {
    std::unique_ptr<CompositorKeymap> self(new CompositorKeymap());
    self->display_ = wl_display_connect(nullptr);
    if (!self->display_) {
        const char* name = std::getenv("WAYLAND_DISPLAY");
        // libwayland itself falls back to wayland-0 when the variable is unset.
        return std::unexpected(fmt::format("display Wayland {}: {}", name && *name ? name : "wayland-0",
                                           std::strerror(errno ? errno : ENOENT)));
    }
    self->registry_ = wl_display_get_registry(self->display_);
    wl_registry_add_listener(self->registry_, &Listener::kRegistry, self.get());
    // Two round trips: the globals, then the seat's capabilities and the keyboard's keymap.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (int i = 0; i < 2; ++i) {
        self->synced_ = false;
        wl_callback_add_listener(wl_display_sync(self->display_), &Listener::kSync, self.get());
        if (!self->pump(deadline, [](const CompositorKeymap& k) { return k.synced_; }))
            return std::unexpected(self->lost_.empty() ? "o compositor não respondeu no display Wayland"
                                                       : self->lost_);
    }
    if (!self->seat_) return std::unexpected("o compositor não oferece wl_seat");
    return self;
}

CompositorKeymap::~CompositorKeymap() {
    // Proxies must go before the display that owns their connection. Each may be null, as
    // connect() can fail half way.
    if (keyboard_) release_keyboard();
    if (seat_) wl_seat_destroy(seat_);
    if (registry_) wl_registry_destroy(registry_);
    if (display_) wl_display_disconnect(display_);
}

void CompositorKeymap::release_keyboard() {
    // The release request exists from version 3 on; an older seat only allows dropping the local
    // proxy.
    if (seat_version_ >= WL_KEYBOARD_RELEASE_SINCE_VERSION)
        wl_keyboard_release(keyboard_);
    else
        wl_keyboard_destroy(keyboard_);
    keyboard_ = nullptr;
    // The keymap goes with its keyboard, so a later wait doesn't succeed on a stale one.
    keymap_ = XkbKeymap();
}

XkbKeymap CompositorKeymap::current(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // With a keymap already known this doesn't block, but it still takes in a newer one that has
    // arrived.
    pump(deadline, [](const CompositorKeymap& k) { return bool(k.keymap_); });
    // Whatever came within the wait has been taken in; a keymap sent later arrives next time.
    return keymap_;
}

bool CompositorKeymap::wait_for_devices(std::chrono::milliseconds wait) {
    // A lost connection gives false even if a pointer was seen, since broke() empties the keymap.
    return pump(std::chrono::steady_clock::now() + wait,
                [](const CompositorKeymap& k) { return k.keymap_ && k.pointer_; });
}

XkbKeymap CompositorKeymap::wait_for_layout(const std::string& layout, std::chrono::milliseconds wait) {
    pump(std::chrono::steady_clock::now() + wait,
         [&](const CompositorKeymap& k) { return group_named(k.keymap_, layout).has_value(); });
    // On a timeout this is whatever keymap is known, possibly without the layout or empty, so the
    // caller has to check.
    return keymap_;
}

bool CompositorKeymap::round_trip(std::chrono::milliseconds wait) {
    if (!lost_.empty()) return false;
    synced_ = false;
    wl_callback_add_listener(wl_display_sync(display_), &Listener::kSync, this);
    return pump(std::chrono::steady_clock::now() + wait, [](const CompositorKeymap& k) { return k.synced_; });
}

std::string CompositorKeymap::why() const {
    // The loss comes first because broke() leaves keyboard_ set, and the later answers would then
    // mislead.
    if (!lost_.empty()) return lost_;
    if (!keyboard_) return "o compositor não tem teclado na sessão";
    return "o compositor não enviou o mapa do teclado";
}

// Reads and handles the compositor's events until `done` holds or `deadline` passes, and what
// is already there in any case (a later keymap replaces the one known); false when `done` does
// not hold at the end.
bool CompositorKeymap::pump(std::chrono::steady_clock::time_point deadline,
                            const std::function<bool(const CompositorKeymap&)>& done) {
    while (lost_.empty()) {
        if (wl_display_dispatch_pending(display_) < 0) {
            broke();
            break;
        }
        // Fails while events are still queued, so go back and dispatch them. Once it succeeds, the
        // read must be either done or cancelled, which is why each exit below cancels.
        if (wl_display_prepare_read(display_) != 0) continue;
        // EAGAIN only means the socket is full; the unsent requests stay buffered.
        if (wl_display_flush(display_) < 0 && errno != EAGAIN) {
            wl_display_cancel_read(display_);
            broke();
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // With the condition met, or the deadline past, a zero timeout still picks up waiting
        // events: 250 ms left waits 250, -20 waits 0.
        const int timeout = done(*this) ? 0 : static_cast<int>(std::max<std::int64_t>(left.count(), 0));
        pollfd p{wl_display_get_fd(display_), POLLIN, 0};
        const int ready = ::poll(&p, 1, timeout);
        if (ready <= 0) {
            wl_display_cancel_read(display_);
            // A signal isn't a timeout; the next pass works out the remaining time afresh.
            if (ready < 0 && errno == EINTR) continue;
            break;
        }
        if (wl_display_read_events(display_) < 0) broke();
    }
    return done(*this);
}

// A non-empty lost_ is what stops pump() for good, so the text must be set even when libwayland
// reports no error; EPIPE stands in then.
void CompositorKeymap::broke() {
    const int e = wl_display_get_error(display_);
    lost_ = fmt::format("conexão com o display Wayland perdida: {}", std::strerror(e ? e : EPIPE));
    keymap_ = XkbKeymap();
}

}  // namespace telvano::platform::wayland
