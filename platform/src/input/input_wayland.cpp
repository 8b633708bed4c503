// The input injector on GNOME's Wayland session: the remote-desktop session's Notify* calls,
// shared with the capture. The pointer moves in the stream's picture coordinates; buttons and
// keys go by evdev code; characters go by keysym, which the compositor types with the keys of
// its own keymap. It types nothing for a keysym that no key of its keymap yields and still
// answers success, so every character is first checked against that keymap (the one the
// session's Wayland clients receive): one it cannot type is an error that names it.

#include <fmt/format.h>
#include <linux/input-event-codes.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "telvano/core/log.hpp"
#include "telvano/core/text/unicode.hpp"
#include "telvano/platform/input.hpp"
#include "telvano/platform/remote_desktop.hpp"
#include "wayland/compositor_keymap.hpp"

namespace telvano::platform {
namespace {

using core::CoreError;
using core::Result;
using core::Status;
namespace ev = core::input;
namespace rd = remote_desktop;
using wayland::CompositorKeymap;
using wayland::XkbKeymap;

std::shared_ptr<spdlog::logger> logger() {
    static const auto l = core::log::get("telvano_platform");
    return l;
}

// A headless compositor's seat gets its keyboard, and the clients its keymap, only once the
// session's first key has gone; this is how long the keymap may take then.
constexpr std::chrono::milliseconds kKeymapWait{2000};

std::uint32_t evdev_button(core::MouseButton b) {
    switch (b) {
        case core::MouseButton::Left: return BTN_LEFT;
        case core::MouseButton::Right: return BTN_RIGHT;
        case core::MouseButton::Middle: return BTN_MIDDLE;
    }
    return BTN_LEFT;
}

// The keys of named wire keys; F13 to F24 click F12, as on the other systems' injectors.
std::optional<std::uint32_t> named_key(const core::Key& key) {
    using C = core::Key::Code;
    switch (key.code) {
        case C::Enter: return KEY_ENTER;
        case C::Tab: return KEY_TAB;
        case C::Backspace: return KEY_BACKSPACE;
        case C::Delete: return KEY_DELETE;
        case C::Escape: return KEY_ESC;
        case C::Insert: return KEY_INSERT;
        case C::Home: return KEY_HOME;
        case C::End: return KEY_END;
        case C::PageUp: return KEY_PAGEUP;
        case C::PageDown: return KEY_PAGEDOWN;
        case C::ArrowLeft: return KEY_LEFT;
        case C::ArrowRight: return KEY_RIGHT;
        case C::ArrowUp: return KEY_UP;
        case C::ArrowDown: return KEY_DOWN;
        case C::Space: return KEY_SPACE;
        case C::F: {
            static constexpr std::array<std::uint32_t, 12> f{KEY_F1, KEY_F2,  KEY_F3,  KEY_F4,
                                                             KEY_F5, KEY_F6,  KEY_F7,  KEY_F8,
                                                             KEY_F9, KEY_F10, KEY_F11, KEY_F12};
            if (key.f >= 1 && key.f <= 11) return f[key.f - 1];
            if (key.f >= 12 && key.f <= 24) return KEY_F12;
            return std::nullopt;
        }
        case C::Char: return std::nullopt;
    }
    return std::nullopt;
}

// Where the letters and digits lie on a US keyboard: the shortcut keys when no key of the
// compositor's keymap yields them (a Cyrillic layout, say).
std::uint32_t us_key(char32_t upper) {
    static constexpr std::array<std::uint32_t, 26> letters{
        KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I, KEY_J, KEY_K, KEY_L, KEY_M,
        KEY_N, KEY_O, KEY_P, KEY_Q, KEY_R, KEY_S, KEY_T, KEY_U, KEY_V, KEY_W, KEY_X, KEY_Y, KEY_Z};
    if (upper == U'0') return KEY_0;
    if (upper >= U'1' && upper <= U'9') return KEY_1 + (upper - U'1');
    return letters[upper - U'A'];
}

// Tab and line feed, the control characters a text may hold, are their keys.
std::uint32_t control_key(char32_t cp) {
    return cp == U'\t' ? std::uint32_t{KEY_TAB} : std::uint32_t{KEY_ENTER};
}

// The character with its code point, as the technician would recognise it: «á» (U+00E1).
std::string char_name(char32_t cp) {
    std::string utf8;
    core::unicode::append_utf8(utf8, cp);
    return fmt::format("«{}» (U+{:04X})", utf8, static_cast<std::uint32_t>(cp));
}

class WaylandInjector final : public core::InputInjector {
public:
    WaylandInjector(std::shared_ptr<rd::SessionShare> share, std::shared_ptr<rd::Session> session,
                    std::unique_ptr<CompositorKeymap> keymap, std::string keymap_error)
        : share_(std::move(share)),
          session_(std::move(session)),
          keymap_(std::move(keymap)),
          keymap_error_(std::move(keymap_error)) {}

    ~WaylandInjector() override { release_held(); }

    void release_held() override {
        // A closed session took its virtual devices away, and what they held with them.
        if (!session_->closed()) {
            for (auto it = held_.rbegin(); it != held_.rend(); ++it) (void)send(*it, false);
        }
        held_.clear();
    }

    Status inject(const core::InputEvent& event) override {
        if (auto st = live_session(); !st) return st;
        return std::visit(
            [this](const auto& e) -> Status {
                using T = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<T, ev::MouseMove>)
                    return move(e);
                else if constexpr (std::is_same_v<T, ev::MouseButton>)
                    return transition({Held::Button, evdev_button(e.button)}, e.down);
                else if constexpr (std::is_same_v<T, ev::MouseWheel>)
                    return wheel(e);
                else if constexpr (std::is_same_v<T, ev::Key>)
                    return key(e.key, e.modifiers);
                else if constexpr (std::is_same_v<T, ev::Text>)
                    return text(e.text);
                else
                    return secure_attention();
            },
            event);
    }

private:
    // What is down: a key or button by its evdev code, or a character's keysym.
    struct Held {
        enum Kind { Key, Keysym, Button } kind;
        std::uint32_t code;
        bool operator==(const Held&) const = default;
    };

    static Status failed(std::string text) { return core::fail(CoreError::input(std::move(text))); }

    // The session to inject into. When the compositor closed it for new monitors (it ends every
    // stream then), the share's next one, as the capture carries on with it; a session the
    // compositor or the user ended stays ended. Said before anything else: without a session
    // nothing else (the keymap, say) is worth a word.
    Status live_session() {
        if (!session_->closed()) return {};
        if (!ended_) {
            ended_ = !session_->renewable();
            if (!ended_) {
                auto next = share_->acquire();
                if (!next) return failed(std::move(next.error()));
                // The old session's virtual devices went with it, and what they held.
                session_ = std::move(*next);
                held_.clear();
                key_sent_ = false;
                return {};
            }
        }
        return failed("sessão de desktop remoto encerrada: " + session_->closed_reason());
    }

    Status send(Held h, bool down) {
        rd::Expected<void> r;
        switch (h.kind) {
            case Held::Key: r = session_->notify_keyboard_keycode(h.code, down); break;
            case Held::Keysym: r = session_->notify_keyboard_keysym(h.code, down); break;
            case Held::Button:
                r = session_->notify_pointer_button(static_cast<std::int32_t>(h.code), down);
                break;
        }
        if (!r) return failed(std::move(r.error()));
        if (h.kind != Held::Button) key_sent_ = true;
        return {};
    }

    // One press or release, remembered until its release; a release whose call failed is
    // forgotten all the same (the compositor may have had it).
    Status transition(Held h, bool down) {
        auto st = send(h, down);
        std::erase(held_, h);
        if (down && st) held_.push_back(h);
        return st;
    }

    Status click(Held h) {
        if (auto st = transition(h, true); !st) return st;
        return transition(h, false);
    }

    // --- pointer ---

    Status move(const ev::MouseMove& m) {
        // Inside the picture: the compositor puts a point beyond the stream's edge elsewhere.
        const auto [w, h] = session_->picture_size();
        const auto clamp = [](std::uint32_t v, int size) {
            if (size <= 0) return static_cast<double>(v);
            return static_cast<double>(std::min<std::uint32_t>(v, static_cast<std::uint32_t>(size - 1)));
        };
        auto r = session_->notify_pointer_motion_absolute(clamp(m.x, w), clamp(m.y, h));
        if (!r) return failed(std::move(r.error()));
        return {};
    }

    Status wheel(const ev::MouseWheel& w) {
        // Positive dy turns the wheel away from the user: up, which is a negative step for the
        // compositor; positive dx is to the right. A failed vertical part skips the horizontal.
        if (w.dy != 0) {
            if (auto r = session_->notify_pointer_axis_discrete(rd::Axis::Vertical, -w.dy); !r)
                return failed(std::move(r.error()));
        }
        if (w.dx != 0) {
            if (auto r = session_->notify_pointer_axis_discrete(rd::Axis::Horizontal, w.dx); !r)
                return failed(std::move(r.error()));
        }
        return {};
    }

    // --- keys ---

    std::vector<std::uint32_t> held_keys() const {
        std::vector<std::uint32_t> keys;
        for (const Held& h : held_)
            if (h.kind == Held::Key) keys.push_back(h.code);
        return keys;
    }

    // The compositor's keymap, or an error that names `what` could not be typed without it.
    Result<XkbKeymap> keymap(const std::string& what) {
        XkbKeymap km;
        if (keymap_) {
            km = keymap_->current();
            if (!km) {
                // A seat without a keyboard gets the session's virtual one with its first key: a
                // Shift on its own, which types nothing, unless a key went already.
                if (!key_sent_ && !keymap_->has_keyboard()) {
                    if (auto st = click({Held::Key, KEY_LEFTSHIFT}); !st) return core::fail(st.error());
                }
                km = keymap_->current(kKeymapWait);
            }
        }
        if (km) return km;
        const std::string why = keymap_ ? keymap_->why() : keymap_error_;
        return core::fail(CoreError::input(
            fmt::format("não é possível digitar {} sem o mapa do teclado do compositor: {}", what, why)));
    }

    // The keysym that makes the compositor type `cp` with the keys held now.
    Result<std::uint32_t> char_keysym(char32_t cp, const XkbKeymap& km) {
        if (auto sym = wayland::keysym_for_char(km, cp, held_keys())) return *sym;
        return core::fail(CoreError::input(
            fmt::format("o mapa do teclado do compositor não tem como digitar {}", char_name(cp))));
    }

    Status key(const core::Key& k, const core::Modifiers& mods) {
        // Modifiers go down in this order and up in reverse; when one cannot be pressed, those
        // already down are released before the error goes back.
        const std::array<std::pair<bool, std::uint32_t>, 4> modifier_keys{{
            {mods.ctrl, KEY_LEFTCTRL},
            {mods.alt, KEY_LEFTALT},
            {mods.shift, KEY_LEFTSHIFT},
            {mods.win, KEY_LEFTMETA},
        }};
        std::vector<Held> pressed;
        Status st;
        for (const auto& [on, code] : modifier_keys) {
            if (!on) continue;
            st = transition({Held::Key, code}, true);
            if (!st) break;
            pressed.push_back({Held::Key, code});
        }
        if (st) {
            auto chosen = choose(k, mods);
            st = chosen ? click(*chosen) : core::fail(chosen.error());
        }
        for (auto it = pressed.rbegin(); it != pressed.rend(); ++it) (void)transition(*it, false);
        return st;
    }

    Result<Held> choose(const core::Key& k, const core::Modifiers& mods) {
        if (k.code != core::Key::Code::Char) {
            if (auto code = named_key(k)) return Held{Held::Key, *code};
            return core::fail(CoreError::input(fmt::format("tecla de função fora do intervalo: F{}", k.f)));
        }
        char32_t cp = 0;
        if (k.ch.empty() || !core::unicode::valid_utf8(k.ch) ||
            core::unicode::decode_at(k.ch, 0, cp) != k.ch.size())
            return core::fail(CoreError::input("tecla de caractere inválida"));
        // With Ctrl, Alt or the logo key held, letters and digits are the keys themselves, so that
        // shortcuts such as Ctrl+C reach the application as key combinations.
        const char32_t upper = (cp >= U'a' && cp <= U'z') ? cp - U'a' + U'A' : cp;
        const bool is_shortcut_key = (upper >= U'A' && upper <= U'Z') || (upper >= U'0' && upper <= U'9');
        if ((mods.ctrl || mods.alt || mods.win) && is_shortcut_key) {
            const std::uint32_t sym = upper <= U'9' ? XKB_KEY_0 + (upper - U'0') : XKB_KEY_a + (upper - U'A');
            XkbKeymap km = keymap_ ? keymap_->current() : XkbKeymap();
            return Held{Held::Key, wayland::key_for_keysym(km, sym).value_or(us_key(upper))};
        }
        if (cp == U'\t' || cp == U'\n') return Held{Held::Key, control_key(cp)};
        // Anything else is the character itself, as it came; where the keys held would make the
        // compositor's key yield another (Shift with a small letter), that is an error too.
        auto km = keymap(char_name(cp));
        if (!km) return core::fail(km.error());
        auto sym = char_keysym(cp, *km);
        if (!sym) return core::fail(sym.error());
        return Held{Held::Keysym, *sym};
    }

    Status text(const std::string& text) {
        if (text.empty()) return {};
        if (!core::unicode::valid_utf8(text)) return failed("texto com UTF-8 inválido");
        // Every character is checked before the first goes: a text that cannot be typed whole
        // is not typed with holes in it.
        std::vector<Held> keys;
        std::vector<char32_t> untypable;
        std::optional<XkbKeymap> km;
        for (std::size_t i = 0; i < text.size();) {
            char32_t cp = 0;
            i += core::unicode::decode_at(text, i, cp);
            if (cp == U'\t' || cp == U'\n') {
                keys.push_back({Held::Key, control_key(cp)});
                continue;
            }
            if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0))
                return failed(fmt::format("caractere de controle não pode ser digitado: U+{:04X}",
                                          static_cast<std::uint32_t>(cp)));
            if (!km) {
                auto got = keymap(fmt::format("o texto ({} bytes)", text.size()));
                if (!got) return core::fail(got.error());
                km = std::move(*got);
            }
            if (auto sym = wayland::keysym_for_char(*km, cp, held_keys()))
                keys.push_back({Held::Keysym, *sym});
            else if (std::find(untypable.begin(), untypable.end(), cp) == untypable.end())
                untypable.push_back(cp);
        }
        if (!untypable.empty()) {
            std::string names;
            for (const char32_t cp : untypable) names += (names.empty() ? "" : ", ") + char_name(cp);
            return failed(
                fmt::format("o mapa do teclado do compositor não tem como digitar {}; nada do texto "
                            "foi digitado",
                            names));
        }
        for (const Held& k : keys)
            if (auto st = click(k); !st) return st;
        return {};
    }

    Status secure_attention() {
        // Ctrl+Alt+Del as plain keys; like the secure attention sequence it stands for, the
        // outcome is not reported.
        const core::Modifiers ctrl_alt{.ctrl = true, .alt = true};
        if (auto st = key(core::Key::named(core::Key::Code::Delete), ctrl_alt); !st)
            logger()->debug("Ctrl+Alt+Del não enviado: {}", st.error().message());
        return {};
    }

    std::shared_ptr<rd::SessionShare> share_;
    std::shared_ptr<rd::Session> session_;
    bool ended_ = false;                        // the session was closed for good
    std::unique_ptr<CompositorKeymap> keymap_;  // none when the Wayland display was out of reach
    std::string keymap_error_;
    std::vector<Held> held_;
    bool key_sent_ = false;
};

}  // namespace

Result<std::unique_ptr<core::InputInjector>> new_wayland_input_injector(
    const std::shared_ptr<rd::SessionShare>& share) {
    auto session = share->acquire();
    if (!session) return core::fail(CoreError::input(std::move(session.error())));
    // Without the keymap the pointer and the keys still work; characters then fail with why.
    std::string keymap_error;
    auto keymap = CompositorKeymap::connect(share->options().timeout);
    if (!keymap) {
        keymap_error = std::move(keymap.error());
        logger()->warn("sem o mapa do teclado do compositor; caracteres não serão digitados: {}",
                       keymap_error);
    }
    logger()->debug("injeção de entrada pela sessão de desktop remoto pronta");
    return std::unique_ptr<core::InputInjector>(std::make_unique<WaylandInjector>(
        share, std::move(*session), keymap ? std::move(*keymap) : nullptr, std::move(keymap_error)));
}

}  // namespace telvano::platform
