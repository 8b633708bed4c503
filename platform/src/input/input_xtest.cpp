// The input injector on XTest. Keys are found in the server's XKB keymap; a character that no key
// of the current layout yields is typed on a spare keycode (one without symbols) that is remapped
// to the character's keysym. Those keycodes keep their new symbol until the injector is dropped, so
// that a client that reads the keymap late still finds the character it was sent; then they are
// emptied again.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "input/event_injector.hpp"
#include "telvano/core/log.hpp"
#include "telvano/core/text/unicode.hpp"
#include "telvano/platform/input.hpp"

// Xlib's macros (Status, Success, None ...) must not reach our headers: X comes last.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "x11/x11_connection.hpp"
#undef Status

namespace telvano::platform {
namespace {

using core::CoreError;
using core::Result;
using core::Status;
namespace ev = core::input;

CoreError input_error(std::string text) {
    return CoreError::input(std::move(text));
}

// X pointer buttons; the wheel is buttons 4 (up), 5 (down), 6 (left) and 7 (right), one click a step.
unsigned x_button(core::MouseButton b) {
    switch (b) {
        case core::MouseButton::Left: return 1;
        case core::MouseButton::Middle: return 2;
        case core::MouseButton::Right: return 3;
    }
    return 1;
}
constexpr unsigned kWheelUp = 4, kWheelDown = 5, kWheelLeft = 6, kWheelRight = 7;

std::optional<KeySym> named_keysym(const core::Key& key) {
    using C = core::Key::Code;
    switch (key.code) {
        case C::Enter: return XK_Return;
        case C::Tab: return XK_Tab;
        case C::Backspace: return XK_BackSpace;
        case C::Delete: return XK_Delete;
        case C::Escape: return XK_Escape;
        case C::Insert: return XK_Insert;
        case C::Home: return XK_Home;
        case C::End: return XK_End;
        case C::PageUp: return XK_Prior;
        case C::PageDown: return XK_Next;
        case C::ArrowLeft: return XK_Left;
        case C::ArrowRight: return XK_Right;
        case C::ArrowUp: return XK_Up;
        case C::ArrowDown: return XK_Down;
        case C::Space: return XK_space;
        case C::F:
            if (key.f >= 1 && key.f <= 24) return XK_F1 + (key.f - 1);
            return std::nullopt;
        case C::Char: return std::nullopt;
    }
    return std::nullopt;
}

// Latin-1 keysyms equal their code point; every other character has the keysym 0x01000000 + cp.
std::optional<KeySym> char_keysym(char32_t cp) {
    if (cp == U'\t') return XK_Tab;
    if (cp == U'\n') return XK_Return;
    if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) return std::nullopt;
    if (cp <= 0xff) return static_cast<KeySym>(cp);
    return static_cast<KeySym>(0x01000000u | cp);
}

std::string keysym_name(KeySym sym) {
    // XKeysymToString allocates (and never frees) the names of Unicode keysyms.
    if ((sym & 0xff000000u) == 0x01000000u) return fmt::format("U+{:04X}", sym & 0x00ffffffu);
    const char* name = XKeysymToString(sym);
    return name ? std::string(name) : fmt::format("0x{:x}", sym);
}

// The shift level that a key of `type` yields under the modifier state `mods`.
unsigned level_for(const XkbKeyTypeRec& type, unsigned mods) {
    const unsigned relevant = mods & type.mods.mask;
    for (unsigned i = 0; i < type.map_count; ++i) {
        const auto& entry = type.map[i];
        if (entry.active && entry.mods.mask == relevant) return entry.level;
    }
    return 0;
}

// The group that a key uses while `group` is the keyboard's group (keys with fewer groups wrap,
// clamp or redirect as their group info says).
unsigned effective_group(XkbDescPtr xkb, KeyCode kc, unsigned group) {
    const unsigned n = XkbKeyNumGroups(xkb, kc);
    if (group < n) return group;
    const unsigned info = XkbKeyGroupInfo(xkb, kc);
    switch (XkbOutOfRangeGroupAction(info)) {
        case XkbClampIntoRange: return n - 1;
        case XkbRedirectIntoRange: {
            const unsigned target = XkbOutOfRangeGroupNumber(info);
            return target < n ? target : 0;
        }
        default: return group % n;
    }
}

KeySym sym_at(XkbDescPtr xkb, KeyCode kc, unsigned group, unsigned level) {
    if (level >= XkbKeyGroupWidth(xkb, kc, group)) return NoSymbol;
    return XkbKeySymEntry(xkb, kc, level, group);
}

bool has_symbols(XkbDescPtr xkb, KeyCode kc) {
    const int n = XkbKeyNumSyms(xkb, kc);
    const KeySym* syms = XkbKeySymsPtr(xkb, kc);
    return XkbKeyNumGroups(xkb, kc) > 0 &&
           std::any_of(syms, syms + n, [](KeySym s) { return s != NoSymbol; });
}

struct KeyChoice {
    KeyCode code = 0;
    bool with_shift = false;  // Shift must be held for the key to yield the symbol
};

class XTestInjector final : public EventInjector {
public:
    XTestInjector(std::unique_ptr<x11::Connection> conn, int xkb_event_base)
        : conn_(std::move(conn)), dpy_(conn_->display()), xkb_event_base_(xkb_event_base) {
        root_ = DefaultRootWindow(dpy_);
        width_ = DisplayWidth(dpy_, DefaultScreen(dpy_));
        height_ = DisplayHeight(dpy_, DefaultScreen(dpy_));
        // The root's ConfigureNotify keeps the screen size current; the XKB notices and the core
        // MappingNotify tell that the keymap changed.
        XSelectInput(dpy_, root_, StructureNotifyMask);
        const unsigned xkb_events = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
        XkbSelectEvents(dpy_, XkbUseCoreKbd, xkb_events, xkb_events);
        // Keeps injecting while another client grabs the server.
        XTestGrabControl(dpy_, True);
    }

    ~XTestInjector() override {
        if (!conn_->lost()) {
            send_releases();
            restore_spares();
            (void)conn_->sync();
        }
        if (xkb_) XkbFreeKeyboard(xkb_, 0, True);
    }

    void release_held() override {
        if (conn_->lost()) return;
        send_releases();
        (void)checked();  // a failed release is ignored, but its error must not stick to the next event
    }

private:
    // Waits for the server to handle what was sent and takes in the notices it sent back.
    Status checked() {
        auto r = conn_->sync();
        if (!conn_->lost()) take_events();
        if (!r) return core::fail(input_error(std::move(r.error())));
        return {};
    }

    void take_events() {
        while (XEventsQueued(dpy_, QueuedAlready) > 0) {
            XEvent e;
            XNextEvent(dpy_, &e);
            if (e.type == MappingNotify) {
                XRefreshKeyboardMapping(&e.xmapping);
                if (e.xmapping.request != MappingPointer) keymap_stale_ = true;
            } else if (e.type == xkb_event_base_) {
                keymap_stale_ = true;
            } else if (e.type == ConfigureNotify && e.xconfigure.window == root_) {
                width_ = e.xconfigure.width;
                height_ = e.xconfigure.height;
            }
        }
    }

    Result<XkbDescPtr> keymap() {
        constexpr unsigned parts = XkbKeyTypesMask | XkbKeySymsMask | XkbModifierMapMask;
        if (!xkb_) {
            xkb_ = XkbGetMap(dpy_, parts, XkbUseCoreKbd);
            if (!xkb_) return core::fail(input_error("não foi possível ler o mapa do teclado do servidor X"));
            keymap_stale_ = false;
        } else if (keymap_stale_) {
            if (XkbGetUpdatedMap(dpy_, parts, xkb_) != Success)
                return core::fail(input_error("não foi possível ler o mapa do teclado do servidor X"));
            keymap_stale_ = false;
        }
        return xkb_;
    }

    Result<XkbStateRec> keyboard_state() {
        XkbStateRec state{};
        if (XkbGetState(dpy_, XkbUseCoreKbd, &state) != Success) {
            if (auto st = checked(); !st) return core::fail(st.error());
            return core::fail(input_error("não foi possível ler o estado do teclado do servidor X"));
        }
        return state;
    }

    void send_releases() {
        for (auto it = held_keys_.rbegin(); it != held_keys_.rend(); ++it)
            XTestFakeKeyEvent(dpy_, *it, False, CurrentTime);
        for (auto it = held_buttons_.rbegin(); it != held_buttons_.rend(); ++it)
            XTestFakeButtonEvent(dpy_, *it, False, CurrentTime);
        held_keys_.clear();
        held_buttons_.clear();
    }

    // --- pointer ---

    Status move(const ev::MouseMove& m) override {
        // The request carries 16-bit coordinates: clamp to the screen before they can wrap.
        const auto clamp = [](std::uint32_t v, int size) {
            return static_cast<int>(
                std::min<std::uint32_t>(v, static_cast<std::uint32_t>(std::max(size, 1) - 1)));
        };
        XTestFakeMotionEvent(dpy_, DefaultScreen(dpy_), clamp(m.x, width_), clamp(m.y, height_), CurrentTime);
        return checked();
    }

    Status button(const ev::MouseButton& b) override {
        const unsigned x = x_button(b.button);
        XTestFakeButtonEvent(dpy_, x, b.down ? True : False, CurrentTime);
        std::erase(held_buttons_, x);
        if (b.down) held_buttons_.push_back(x);
        return checked();
    }

    Status wheel_clicks(unsigned x_button, std::int32_t steps) {
        const std::uint32_t n =
            steps < 0 ? 0u - static_cast<std::uint32_t>(steps) : static_cast<std::uint32_t>(steps);
        for (std::uint32_t i = 0; i < n; ++i) {
            XTestFakeButtonEvent(dpy_, x_button, True, CurrentTime);
            XTestFakeButtonEvent(dpy_, x_button, False, CurrentTime);
        }
        return checked();
    }

    Status wheel(const ev::MouseWheel& w) override {
        // Positive dy turns the wheel away from the user (scrolls up); a failed vertical part
        // skips the horizontal one.
        if (w.dy != 0) {
            if (auto st = wheel_clicks(w.dy > 0 ? kWheelUp : kWheelDown, w.dy); !st) return st;
        }
        if (w.dx != 0) return wheel_clicks(w.dx > 0 ? kWheelRight : kWheelLeft, w.dx);
        return {};
    }

    // --- keys ---

    Status press(KeyCode kc) {
        XTestFakeKeyEvent(dpy_, kc, True, CurrentTime);
        held_keys_.push_back(kc);
        return checked();
    }

    void release_all(std::vector<KeyCode>& pressed) {
        for (auto it = pressed.rbegin(); it != pressed.rend(); ++it) {
            XTestFakeKeyEvent(dpy_, *it, False, CurrentTime);
            if (auto pos = std::find(held_keys_.rbegin(), held_keys_.rend(), *it); pos != held_keys_.rend())
                held_keys_.erase(std::next(pos).base());
        }
        pressed.clear();
        (void)checked();  // a failed release is ignored, but its error must not stick to the next event
    }

    // Sends press and release of the chosen key, wrapped in Shift when it needs it; the caller
    // collects the outcome with checked().
    Status send_click(KeyChoice choice) {
        KeyCode shift = 0;
        if (choice.with_shift) {
            auto kc = key_for_sym(XK_Shift_L);
            if (!kc) return core::fail(kc.error());
            shift = *kc;
            XTestFakeKeyEvent(dpy_, shift, True, CurrentTime);
        }
        touch_spare(choice.code);
        XTestFakeKeyEvent(dpy_, choice.code, True, CurrentTime);
        XTestFakeKeyEvent(dpy_, choice.code, False, CurrentTime);
        if (shift) XTestFakeKeyEvent(dpy_, shift, False, CurrentTime);
        return {};
    }

    Status key(const core::Key& k, const core::Modifiers& mods) override {
        // Modifiers go down in this order and up in reverse; when one cannot be pressed, those
        // already down are released before the error goes back.
        const std::array<std::pair<bool, KeySym>, 4> modifier_keys{{
            {mods.ctrl, XK_Control_L},
            {mods.alt, XK_Alt_L},
            {mods.shift, XK_Shift_L},
            {mods.win, XK_Super_L},
        }};
        std::vector<KeyCode> pressed;
        for (const auto& [on, sym] : modifier_keys) {
            if (!on) continue;
            auto kc = key_for_sym(sym);
            if (!kc) {
                release_all(pressed);
                return core::fail(kc.error());
            }
            pressed.push_back(*kc);
            if (auto st = press(*kc); !st) {
                release_all(pressed);
                return st;
            }
        }
        auto choice = choose_key(k, mods);
        Status st = choice ? send_click(*choice) : core::fail(choice.error());
        if (st) st = checked();
        release_all(pressed);
        return st;
    }

    Result<KeyChoice> choose_key(const core::Key& k, const core::Modifiers& mods) {
        if (k.code != core::Key::Code::Char) {
            auto sym = named_keysym(k);
            if (!sym)
                return core::fail(input_error(fmt::format("tecla de função fora do intervalo: F{}", k.f)));
            auto kc = key_for_sym(*sym);
            if (!kc) return core::fail(kc.error());
            return KeyChoice{*kc, false};
        }
        char32_t cp = 0;
        if (k.ch.empty() || !core::unicode::valid_utf8(k.ch) ||
            core::unicode::decode_at(k.ch, 0, cp) != k.ch.size())
            return core::fail(input_error("tecla de caractere inválida"));
        // With Ctrl, Alt or the logo key held, letters and digits are the keys themselves, so that
        // shortcuts such as Ctrl+C reach the application as key combinations.
        const char32_t upper = (cp >= U'a' && cp <= U'z') ? cp - U'a' + U'A' : cp;
        const bool is_shortcut_key = (upper >= U'A' && upper <= U'Z') || (upper >= U'0' && upper <= U'9');
        if ((mods.ctrl || mods.alt || mods.win) && is_shortcut_key) {
            const KeySym sym = upper <= U'9' ? XK_0 + (upper - U'0') : XK_a + (upper - U'A');
            auto kc = key_for_sym(sym);
            if (!kc) return core::fail(kc.error());
            return KeyChoice{*kc, false};
        }
        // Anything else is the character itself, as it came (Shift alone does not change it).
        auto state = keyboard_state();
        if (!state) return core::fail(state.error());
        return key_for_char(cp, *state);
    }

    Status text(const std::string& text) override {
        if (text.empty()) return {};
        if (!core::unicode::valid_utf8(text)) return core::fail(input_error("texto com UTF-8 inválido"));
        auto state = keyboard_state();
        if (!state) return core::fail(state.error());
        // One round trip for the whole text, unless a spare key has to be bound on the way.
        Status result;
        for (std::size_t i = 0; i < text.size() && result;) {
            char32_t cp = 0;
            i += core::unicode::decode_at(text, i, cp);
            auto choice = key_for_char(cp, *state);
            result = choice ? send_click(*choice) : core::fail(choice.error());
        }
        auto synced = checked();
        return result ? synced : result;
    }

    // --- keymap ---

    // A key that yields `sym` in some group and level, preferring level 1 of the first group:
    // for named keys, modifiers and shortcut letters the physical key is what counts.
    Result<KeyCode> key_for_sym(KeySym sym) {
        auto xkb = keymap();
        if (!xkb) return core::fail(xkb.error());
        XkbDescPtr d = *xkb;
        std::optional<KeyCode> other_level;
        for (unsigned kc = d->min_key_code; kc <= d->max_key_code; ++kc) {
            const unsigned groups = XkbKeyNumGroups(d, kc);
            for (unsigned g = 0; g < groups; ++g) {
                const unsigned width = XkbKeyGroupWidth(d, kc, g);
                for (unsigned l = 0; l < width; ++l) {
                    if (XkbKeySymEntry(d, kc, l, g) != sym) continue;
                    if (l == 0) return static_cast<KeyCode>(kc);
                    if (!other_level) other_level = static_cast<KeyCode>(kc);
                }
            }
        }
        if (other_level) return *other_level;
        return bind_spare(sym);
    }

    // A key that yields the character under the current keyboard state, with Shift added when
    // that is what it takes, else a spare keycode bound to the character.
    Result<KeyChoice> key_for_char(char32_t cp, const XkbStateRec& state) {
        auto sym = char_keysym(cp);
        if (!sym)
            return core::fail(input_error(fmt::format("caractere de controle não pode ser digitado: U+{:04X}",
                                                      static_cast<std::uint32_t>(cp))));
        auto xkb = keymap();
        if (!xkb) return core::fail(xkb.error());
        XkbDescPtr d = *xkb;
        const unsigned mods = state.mods;
        std::optional<KeyChoice> with_shift;
        for (unsigned kc = d->min_key_code; kc <= d->max_key_code; ++kc) {
            if (XkbKeyNumGroups(d, kc) == 0) continue;
            const unsigned g = effective_group(d, kc, state.group);
            const XkbKeyTypeRec& type = *XkbKeyKeyType(d, kc, g);
            if (sym_at(d, kc, g, level_for(type, mods)) == *sym)
                return KeyChoice{static_cast<KeyCode>(kc), false};
            if (!with_shift && !(mods & ShiftMask) &&
                sym_at(d, kc, g, level_for(type, mods | ShiftMask)) == *sym)
                with_shift = KeyChoice{static_cast<KeyCode>(kc), true};
        }
        if (with_shift) return *with_shift;
        auto kc = bind_spare(*sym);
        if (!kc) return core::fail(kc.error());
        return KeyChoice{*kc, false};
    }

    // Binds `sym` to a keycode without symbols; when none is left, the spare used least recently
    // is taken over.
    Result<KeyCode> bind_spare(KeySym sym) {
        auto xkb = keymap();
        if (!xkb) return core::fail(xkb.error());
        XkbDescPtr d = *xkb;
        // A spare that another client remapped since is no longer ours to restore.
        std::erase_if(spares_, [&](const Spare& s) { return sym_at(d, s.code, 0, 0) != s.sym; });

        std::optional<KeyCode> code;
        for (unsigned kc = d->min_key_code; kc <= d->max_key_code && !code; ++kc) {
            if (!has_symbols(d, kc) && d->map->modmap[kc] == 0) code = static_cast<KeyCode>(kc);
        }
        if (!code && !spares_.empty()) {
            auto lru = std::min_element(spares_.begin(), spares_.end(), [](const Spare& a, const Spare& b) {
                return a.last_use < b.last_use;
            });
            code = lru->code;
            spares_.erase(lru);
        }
        if (!code)
            return core::fail(
                input_error(fmt::format("nenhuma tecla livre para digitar {}", keysym_name(sym))));

        // Both levels carry the symbol: with a single one, X would take Shift+key as its capital.
        KeySym syms[2] = {sym, sym};
        XChangeKeyboardMapping(dpy_, *code, 2, syms, 1);
        keymap_stale_ = true;
        if (auto st = checked(); !st) return core::fail(st.error());
        spares_.push_back(Spare{*code, sym, ++use_clock_});
        return *code;
    }

    void touch_spare(KeyCode kc) {
        for (auto& s : spares_)
            if (s.code == kc) s.last_use = ++use_clock_;
    }

    void restore_spares() {
        if (spares_.empty()) return;
        keymap_stale_ = true;
        auto xkb = keymap();
        if (!xkb) return;
        KeySym none = NoSymbol;
        for (const auto& s : spares_) {
            if (sym_at(*xkb, s.code, 0, 0) == s.sym) XChangeKeyboardMapping(dpy_, s.code, 1, &none, 1);
        }
        spares_.clear();
    }

    struct Spare {
        KeyCode code;
        KeySym sym;
        std::uint64_t last_use;
    };

    std::unique_ptr<x11::Connection> conn_;
    Display* dpy_;
    int xkb_event_base_;
    Window root_ = 0;
    int width_ = 0, height_ = 0;
    XkbDescPtr xkb_ = nullptr;
    bool keymap_stale_ = true;
    std::vector<KeyCode> held_keys_;
    std::vector<unsigned> held_buttons_;
    std::vector<Spare> spares_;
    std::uint64_t use_clock_ = 0;
};

}  // namespace

Result<std::unique_ptr<core::InputInjector>> new_input_injector(const std::optional<std::string>& display) {
    auto conn = x11::Connection::open(display);
    if (!conn) return core::fail(input_error(std::move(conn.error())));
    Display* dpy = (*conn)->display();

    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(dpy, &event_base, &error_base, &major, &minor))
        return core::fail(input_error("o servidor X não tem a extensão XTEST"));
    int opcode = 0, xkb_event_base = 0, xkb_error_base = 0;
    major = XkbMajorVersion;
    minor = XkbMinorVersion;
    if (!XkbQueryExtension(dpy, &opcode, &xkb_event_base, &xkb_error_base, &major, &minor))
        return core::fail(input_error("o servidor X não tem a extensão XKEYBOARD"));

    auto injector = std::make_unique<XTestInjector>(std::move(*conn), xkb_event_base);
    core::log::get("telvano_platform")->debug("injeção de entrada pelo XTest pronta");
    return std::unique_ptr<core::InputInjector>(std::move(injector));
}

}  // namespace telvano::platform
