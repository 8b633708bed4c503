// The input injector on GNOME's Wayland session: the remote-desktop session's Notify* calls,
// shared with the capture. The pointer moves in the stream's picture coordinates; buttons and
// keys go by evdev code. Characters go by key too, in the layout the person has selected (the
// compositor's keymap holds every configured layout as a group; GNOME's settings say which is
// in use): the key and level that give the character there with the level's modifiers around
// it, or a dead-key sequence. The compositor's own keysym call reaches two levels of the first
// match only and answers success when it typed nothing, so it is not used: a character that no
// key of the layout gives is an error that names it, and nothing of its text is typed.

#include <fmt/format.h>
#include <linux/input-event-codes.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "input/event_injector.hpp"
#include "telvano/core/log.hpp"
#include "telvano/core/text/unicode.hpp"
#include "telvano/platform/input.hpp"
#include "telvano/platform/remote_desktop.hpp"
#include "wayland/compositor_keymap.hpp"
#include "wayland/ibus_watch.hpp"
#include "wayland/input_sources.hpp"
#include "wayland/key_strokes.hpp"

namespace telvano::platform {
namespace {

using core::CoreError;
using core::Result;
using core::Status;
namespace ev = core::input;
namespace rd = remote_desktop;
using wayland::CompositorKeymap;
using wayland::IbusWatch;
using wayland::KeyEvent;
using wayland::KeyStroke;
using wayland::XkbKeymap;

std::shared_ptr<spdlog::logger> logger() {
    static const auto l = core::log::get("telvano_platform");
    return l;
}

// A headless compositor's seat gets its keyboard and pointer, and the clients the keymap, only
// once a session's devices exist; this is how long they may take to be offered then.
constexpr std::chrono::milliseconds kDeviceWait{2000};
// A program binds a device the seat offers only when it next reads the compositor's events, late
// when it is busy on a loaded machine, and no other client can see that it has: an event passed
// on before reaches no one. So the first event after the devices were made waits until they have
// been offered this long.
constexpr std::chrono::milliseconds kDeviceSettle{250};
// After the layouts changed, how long the compositor's new keymap may take.
constexpr std::chrono::milliseconds kLayoutWait{1000};
// Where IBus runs: the longest wait for its answers to the keys sent, and for the compositor's
// round trip after them; how long its bus may take to let the watch in, and how soon a watch that
// failed or was lost (a restarted daemon) is tried again. A failed set-up waits ten times what it
// took before the next: a daemon that takes connections but answers none would otherwise hold
// the keys up for kIbusSetup every kIbusRetry.
constexpr std::chrono::milliseconds kIbusWait{1000};
constexpr std::chrono::milliseconds kIbusSetup{2000};
constexpr std::chrono::milliseconds kIbusRetry{1000};
constexpr int kIbusFailedBackoff = 10;
// IBus composes a dead-key sequence itself and commits the character as text, which a program may
// order otherwise than the keys around it: a pause before and after the sequence's base. The
// compositor tells the program that a text is complete in an idle callback of its main loop, so
// a round trip after the pause finds it sent.
constexpr std::chrono::milliseconds kComposePause{40};
// A GTK 4 program handles a key at its next frame (one that waits for the compositor's, and is
// drawn in software on a loaded machine) but a committed text at once, so a sequence after keys
// waits until the program has reported its cursor after them: its frame handled them. Only where
// the program reports its cursor; at most this long.
constexpr std::chrono::milliseconds kCursorWait{300};
// After a sequence's base key, the longest wait for IBus to commit the composed character.
constexpr std::chrono::milliseconds kCommitWait{300};
// Without the watch, the pause that stands for IBus's answers.
constexpr std::chrono::milliseconds kBlindPause{40};

// How keys go. Free: all at once, where no IBus stands between the compositor and the program.
// Watched: each modifier change and each key after IBus has answered the keys before it. Blind:
// IBus runs but its bus cannot be watched, so fixed pauses stand for its answers.
enum class Pace { Free, Watched, Blind };

// The strokes of the characters of a text (or of a key's character), one group per character:
// more than one stroke is a dead-key sequence, its base last.
using CharStrokes = std::vector<std::vector<KeyStroke>>;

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
std::optional<KeyStroke> control_key(char32_t cp) {
    if (cp == U'\t') return KeyStroke{KEY_TAB, {}};
    if (cp == U'\n') return KeyStroke{KEY_ENTER, {}};
    return std::nullopt;
}

// The character with its code point, as the technician would recognise it: «á» (U+00E1).
std::string char_name(char32_t cp) {
    std::string utf8;
    core::unicode::append_utf8(utf8, cp);
    return fmt::format("«{}» (U+{:04X})", utf8, static_cast<std::uint32_t>(cp));
}

// The layout group characters are typed in, and what it is called.
struct Layout {
    XkbKeymap keymap;
    xkb_layout_index_t group = 0;
    std::string name;
};

class WaylandInjector final : public EventInjector {
public:
    WaylandInjector(std::shared_ptr<rd::SessionShare> share, std::shared_ptr<rd::Session> session,
                    std::unique_ptr<CompositorKeymap> keymap, std::string keymap_error,
                    std::shared_ptr<wayland::InputSourceWatch> sources,
                    std::optional<wayland::ComposeTable> compose)
        : share_(std::move(share)),
          session_(std::move(session)),
          keymap_(std::move(keymap)),
          keymap_error_(std::move(keymap_error)),
          sources_(std::move(sources)),
          compose_(std::move(compose)) {
        (void)make_devices();
    }

    ~WaylandInjector() override {
        // Keys IBus still holds would go with the session's keyboard when it closes.
        if (ibus_ && !session_->closed()) (void)settle(Pace::Watched);
        release_held();
    }

    void release_held() override {
        // A closed session took its virtual devices away, and what they held with them.
        if (!session_->closed()) {
            for (auto it = buttons_.rbegin(); it != buttons_.rend(); ++it)
                (void)session_->notify_pointer_button(static_cast<std::int32_t>(*it), false);
        }
        buttons_.clear();
    }

private:
    Status before_event() override {
        if (auto st = live_session(); !st) return st;
        offer_devices();
        return {};
    }

    static Status failed(std::string text) { return core::fail(CoreError::input(std::move(text))); }

    // The session to inject into. When the compositor closed it for new monitors (it ends every
    // stream then), the share's next one, as the capture carries on with it; a session the
    // compositor or the user ended stays ended. Said before anything else: without a session
    // nothing else (the keymap, say) is worth a word.
    Status live_session() {
        if (!session_->closed()) return {};
        if (!ended_) {
            ended_ = session_->ending() != rd::Ending::Renewable;
            if (!ended_) {
                auto next = share_->acquire();
                if (!next) return failed(std::move(next.error()));
                // The old session's virtual devices went with it, and what they held.
                session_ = std::move(*next);
                buttons_.clear();
                renewed_ = true;
                return {};
            }
        }
        return failed("sessão de desktop remoto encerrada: " + session_->closed_reason());
    }

    // The compositor makes a session's virtual keyboard and pointer with its first key and its
    // first pointer event, and its seat offers them to the programs only then: an event that comes
    // before the focused program took them reaches no one. So they are made with input that does
    // nothing (Shift alone, a move by nothing) as the injector starts with the session, which
    // leaves the programs the time until the technician's first input to take them. Whether
    // either was missing: the seat lacked it, or the session was renewed (its devices replace
    // the old one's).
    bool make_devices() {
        if (!keymap_) return false;
        (void)keymap_->current();
        const bool keyboard = keymap_->has_keyboard() && !renewed_,
                   pointer = keymap_->has_pointer() && !renewed_;
        renewed_ = false;
        if (!keyboard) (void)strokes({KeyStroke{KEY_LEFTSHIFT, {}}});
        if (!pointer) (void)session_->notify_pointer_motion_relative(0, 0);
        if (!keyboard || !pointer) offered_at_ = std::chrono::steady_clock::now();
        return !keyboard || !pointer;
    }

    // Before an event: the devices, made now if the seat lacks either, offered by the seat, and
    // offered long enough for the programs to have bound them.
    void offer_devices() {
        if (make_devices()) {
            if (!keymap_->wait_for_devices(kDeviceWait))
                logger()->debug("o compositor não ofereceu teclado e mouse a tempo: {}", keymap_->why());
            offered_at_ = std::chrono::steady_clock::now();
        }
        if (offered_at_) {
            std::this_thread::sleep_until(*offered_at_ + kDeviceSettle);
            offered_at_.reset();
        }
    }

    // A button's press or release, remembered until its release; a release whose call failed is
    // forgotten all the same (the compositor may have had it).
    Status button(const ev::MouseButton& b) override { return button(evdev_button(b.button), b.down); }
    Status button(std::uint32_t code, bool down) {
        auto r = session_->notify_pointer_button(static_cast<std::int32_t>(code), down);
        std::erase(buttons_, code);
        if (down && r) buttons_.push_back(code);
        if (!r) return failed(std::move(r.error()));
        return {};
    }

    // `inner`'s calls between the presses of `modifiers`, in order, and their releases in reverse.
    template <class Inner>
    static void around(std::vector<rd::InputCall>& calls, std::span<const std::uint32_t> modifiers,
                       Inner inner) {
        for (const std::uint32_t code : modifiers) calls.push_back(rd::input::KeyboardKeycode{code, true});
        inner();
        for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it)
            calls.push_back(rd::input::KeyboardKeycode{*it, false});
    }

    // A key with the modifiers of its level around it.
    static void append_key(std::vector<rd::InputCall>& calls, const KeyStroke& s) {
        around(calls, s.modifiers, [&] {
            calls.push_back(rd::input::KeyboardKeycode{s.key, true});
            calls.push_back(rd::input::KeyboardKeycode{s.key, false});
        });
    }

    // The calls in order, with one wait for the compositor's answers.
    Status send(const std::vector<rd::InputCall>& calls) {
        if (auto r = session_->notify(calls); !r) return failed(std::move(r.error()));
        return {};
    }

    Status strokes(const std::vector<KeyStroke>& all) {
        std::vector<rd::InputCall> calls;
        for (const KeyStroke& s : all) append_key(calls, s);
        return send(calls);
    }

    // --- pacing where IBus runs ---

    // How keys go now: the watch on IBus's bus is opened with the first keys of the session (and
    // again after it was lost or failed, as kIbusRetry says), only where an ibus-daemon runs.
    Pace pace() {
        if (ibus_ && !ibus_->lost().empty()) {
            logger()->info("{}; a observação do IBus será refeita", ibus_->lost());
            ibus_.reset();
        }
        const auto now = std::chrono::steady_clock::now();
        if (!ibus_ && (!ibus_retry_ || now >= *ibus_retry_)) {
            ibus_retry_ = now + kIbusRetry;
            blind_ = false;
            if (wayland::ibus_daemon_running()) {
                auto address = wayland::ibus_address();
                auto watch = address ? IbusWatch::open(*address, kIbusSetup)
                                     : std::expected<std::unique_ptr<IbusWatch>, std::string>(
                                           std::unexpected(std::move(address.error())));
                if (watch) {
                    ibus_ = std::move(*watch);
                    logger()->debug("observando o barramento do IBus para digitar no ritmo dele");
                } else {
                    blind_ = true;
                    const auto took = std::chrono::steady_clock::now() - now;
                    ibus_retry_ = now + std::max<std::chrono::steady_clock::duration>(
                                            kIbusRetry, took * kIbusFailedBackoff);
                    static std::atomic<bool> said{false};
                    if (!said.exchange(true))
                        logger()->warn(
                            "o IBus está em execução, mas seu barramento não pôde ser observado ({}): a "
                            "digitação segue com pausas fixas e não é garantido que todo caractere chegue "
                            "exato",
                            watch.error());
                }
            }
        }
        if (ibus_) return ibus_->through_ibus() ? Pace::Watched : Pace::Free;
        return blind_ ? Pace::Blind : Pace::Free;
    }

    // Until the keys sent so far have reached the program: IBus's answers to them, or the pause
    // that stands for them, then a round trip to the compositor, which passes a key on in its
    // main thread once IBus answered.
    // How keys go on: freely once the keys sent turned out not to go through IBus.
    Pace settle(Pace p) {
        if (p == Pace::Free || !unsettled_) return p;
        unsettled_ = false;
        if (p == Pace::Watched && ibus_) {
            switch (ibus_->wait_answered(kIbusWait)) {
                case IbusWatch::Wait::Nothing: return p;
                case IbusWatch::Wait::Answered: break;
                case IbusWatch::Wait::Expired:
                    logger()->warn("o IBus não respondeu às teclas enviadas em {} ms; a digitação segue",
                                   kIbusWait.count());
                    break;
                case IbusWatch::Wait::Bypassed:
                    logger()->debug("as teclas não passam pelo IBus: nenhum contexto de entrada tem o foco");
                    return Pace::Free;
                case IbusWatch::Wait::Lost: std::this_thread::sleep_for(kBlindPause); break;
            }
        } else {
            std::this_thread::sleep_for(kBlindPause);
        }
        if (keymap_) (void)keymap_->round_trip(kIbusWait);
        if (ibus_) settled_reports_ = ibus_->cursor_reports();
        return p;
    }

    // Before a dead-key sequence: until the program has handled the keys that went since the last
    // composed character, where it says so by reporting its cursor.
    void after_keys(Pace p) {
        if (p != Pace::Watched || !ibus_ || !keys_since_compose_ || !ibus_->reports_cursor()) return;
        if (!ibus_->wait_cursor_report(keys_reports_, kCursorWait))
            logger()->debug("o programa não informou o cursor em {} ms; a digitação segue",
                            kCursorWait.count());
    }

    // Sends key events as one batch; where IBus watches, it is told of them first.
    Status send_keys(Pace p, std::span<const KeyEvent> keys) {
        if (keys.empty()) return {};
        std::vector<rd::InputCall> calls;
        std::vector<KeyEvent> expected;
        for (const KeyEvent& k : keys) {
            calls.push_back(rd::input::KeyboardKeycode{k.code, k.pressed});
            // The compositor keeps a lone Super's press, and the shell the shortcuts with it.
            const bool logo = k.code == KEY_LEFTMETA || k.code == KEY_RIGHTMETA;
            if (logo && k.pressed) logo_down_ = true;
            expected.push_back({k.code, k.pressed, logo_down_});
            if (logo && !k.pressed) logo_down_ = false;
        }
        if (p == Pace::Watched && ibus_) ibus_->expect(expected);
        if (p != Pace::Free) unsettled_ = true;
        return send(calls);
    }

    // The characters' strokes between the presses and releases of `outer`. Where IBus stands in
    // the way, a modifier goes down, then waits; a key is pressed and released back to back (a
    // wait between would start the compositor's autorepeat), then waits; a modifier goes up, then
    // waits. Elsewhere, and for a plain key, all go at once.
    Status type(std::span<const std::uint32_t> outer, const CharStrokes& chars, bool is_text) {
        Pace p = pace();
        bool modifiers = !outer.empty();
        for (const auto& strokes : chars)
            for (const KeyStroke& s : strokes)
                modifiers = modifiers || !s.modifiers.empty() || strokes.size() > 1;
        if (p == Pace::Free || !(is_text || modifiers)) {
            std::vector<KeyEvent> keys;
            const auto add = [&](std::uint32_t code, bool down) { keys.push_back({code, down}); };
            for (const std::uint32_t m : outer) add(m, true);
            for (const auto& strokes : chars)
                for (const KeyStroke& s : strokes) {
                    for (const std::uint32_t m : s.modifiers) add(m, true);
                    add(s.key, true);
                    add(s.key, false);
                    for (auto it = s.modifiers.rbegin(); it != s.modifiers.rend(); ++it) add(*it, false);
                }
            for (auto it = outer.rbegin(); it != outer.rend(); ++it) add(*it, false);
            keys_since_compose_ = true;
            return send_keys(p, keys);
        }
        std::vector<std::uint32_t> held;
        // One step and its wait; on an error what is held goes up.
        const auto step = [&](std::vector<KeyEvent> keys) -> Status {
            auto st = send_keys(p, keys);
            for (const KeyEvent& k : keys) {
                std::erase(held, k.code);
                if (k.pressed) held.push_back(k.code);
            }
            if (!st) {
                std::vector<KeyEvent> up;
                for (auto it = held.rbegin(); it != held.rend(); ++it) up.push_back({*it, false});
                (void)send_keys(Pace::Free, up);
                return st;
            }
            p = settle(p);
            return {};
        };
        p = settle(p);
        // Keys that went at once before this text were handled by now as far as IBus goes.
        if (keys_since_compose_) keys_reports_ = settled_reports_;
        for (const std::uint32_t m : outer)
            if (auto st = step({{m, true}}); !st) return st;
        for (const auto& strokes : chars) {
            for (std::size_t i = 0; i < strokes.size(); ++i) {
                const KeyStroke& s = strokes[i];
                const bool base = p != Pace::Free && strokes.size() > 1 && i + 1 == strokes.size();
                if (i == 0 && strokes.size() > 1) after_keys(p);
                if (base) std::this_thread::sleep_for(kComposePause);
                const std::uint64_t commits = base && ibus_ ? ibus_->commits() : 0;
                for (const std::uint32_t m : s.modifiers)
                    if (auto st = step({{m, true}}); !st) return st;
                if (auto st = step({{s.key, true}, {s.key, false}}); !st) return st;
                for (auto it = s.modifiers.rbegin(); it != s.modifiers.rend(); ++it)
                    if (auto st = step({{*it, false}}); !st) return st;
                if (base) {
                    // The composed character before the next key: the program takes it from the
                    // compositor, which has it from the shell once IBus committed it.
                    if (p == Pace::Watched && ibus_ && !ibus_->wait_commit(commits, kCommitWait))
                        logger()->debug(
                            "o IBus não confirmou o caractere composto em {} ms; a digitação segue",
                            kCommitWait.count());
                    std::this_thread::sleep_for(kComposePause);
                    if (keymap_) (void)keymap_->round_trip(kIbusWait);
                    keys_since_compose_ = false;
                } else if (strokes.size() == 1) {
                    keys_since_compose_ = true;
                    keys_reports_ = settled_reports_;
                }
            }
        }
        for (auto it = outer.rbegin(); it != outer.rend(); ++it)
            if (auto st = step({{*it, false}}); !st) return st;
        return {};
    }

    // --- pointer ---

    Status move(const ev::MouseMove& m) override {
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

    Status wheel(const ev::MouseWheel& w) override {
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

    // The compositor's keymap and the group of the layout in use, or an error that names `what`
    // could not be typed without them.
    Result<Layout> layout(const std::string& what) {
        Layout l;
        if (keymap_) l.keymap = keymap_->current(kDeviceWait);
        if (!l.keymap) {
            const std::string why = keymap_ ? keymap_->why() : keymap_error_;
            return core::fail(CoreError::input(
                fmt::format("não é possível digitar {} sem o mapa do teclado do compositor: {}", what, why)));
        }
        if (!sources_) {
            // Without GNOME's settings, the keymap's first layout: the first configured one.
            const char* name = xkb_keymap_layout_get_name(l.keymap.get(), 0);
            l.name = name ? name : "";
            return l;
        }
        const wayland::SelectedLayout selected = sources_->selected();
        if (selected.name.empty())
            return core::fail(CoreError::input(
                fmt::format("a fonte de entrada em uso ({} {}) não é um layout do teclado: não é possível "
                            "digitar {}",
                            selected.source.type, selected.source.id, what)));
        auto group = wayland::group_named(l.keymap, selected.name);
        if (!group) {
            // The layouts just changed: the compositor's new keymap is on its way.
            l.keymap = keymap_->wait_for_layout(selected.name, kLayoutWait);
            group = wayland::group_named(l.keymap, selected.name);
        }
        if (!group)
            return core::fail(CoreError::input(fmt::format(
                "o layout do teclado em uso ({}) não está no mapa do teclado do compositor: não é "
                "possível digitar {}",
                selected.name, what)));
        l.group = *group;
        l.name = selected.name;
        if (l.group != last_group_) {
            logger()->debug("digitando no grupo {} do mapa do teclado ({})", l.group, l.name);
            last_group_ = l.group;
        }
        return l;
    }

    Status key(const core::Key& k, const core::Modifiers& mods) override {
        // The key's modifiers go down in this order around its strokes, and up in reverse.
        const std::array<std::pair<bool, std::uint32_t>, 4> modifier_keys{{
            {mods.ctrl, KEY_LEFTCTRL},
            {mods.alt, KEY_LEFTALT},
            {mods.shift, KEY_LEFTSHIFT},
            {mods.win, KEY_LEFTMETA},
        }};
        std::vector<std::uint32_t> pressed;
        for (const auto& [on, code] : modifier_keys)
            if (on) pressed.push_back(code);
        auto chosen = choose(k, mods, pressed);
        if (!chosen) return core::fail(chosen.error());
        return type(pressed, CharStrokes{std::move(*chosen)}, false);
    }

    // The strokes of `k` while the modifier keys `held` are down.
    Result<std::vector<KeyStroke>> choose(const core::Key& k, const core::Modifiers& mods,
                                          std::span<const std::uint32_t> held) {
        if (k.code != core::Key::Code::Char) {
            if (auto code = named_key(k)) return std::vector<KeyStroke>{{*code, {}}};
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
            auto l = layout(char_name(cp));
            const XkbKeymap km = l ? l->keymap : (keymap_ ? keymap_->current() : XkbKeymap());
            const std::uint32_t key =
                wayland::key_for_keysym(km, sym, l ? l->group : 0).value_or(us_key(upper));
            return std::vector<KeyStroke>{{key, {}}};
        }
        if (auto control = control_key(cp)) return std::vector<KeyStroke>{*control};
        // Anything else is the character itself, as it came; where the keys held would make the
        // layout's key give another (Shift with a small letter), that is an error too.
        auto l = layout(char_name(cp));
        if (!l) return core::fail(l.error());
        if (auto s = wayland::strokes_for_char(l->keymap, l->group, compose(), cp, held)) return *s;
        return core::fail(CoreError::input(
            fmt::format("o layout do teclado em uso ({}) não tem como digitar {}", l->name, char_name(cp))));
    }

    Status text(const std::string& text) override {
        if (text.empty()) return {};
        if (!core::unicode::valid_utf8(text)) return failed("texto com UTF-8 inválido");
        // Every character is worked out before the first goes: a text that cannot be typed whole
        // is not typed with holes in it.
        CharStrokes all;
        std::vector<char32_t> untypable;
        std::optional<Layout> l;
        for (std::size_t i = 0; i < text.size();) {
            char32_t cp = 0;
            i += core::unicode::decode_at(text, i, cp);
            if (auto control = control_key(cp)) {
                all.push_back({*control});
                continue;
            }
            if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0))
                return failed(fmt::format("caractere de controle não pode ser digitado: U+{:04X}",
                                          static_cast<std::uint32_t>(cp)));
            if (!l) {
                auto got = layout(fmt::format("o texto ({} bytes)", text.size()));
                if (!got) return core::fail(got.error());
                l = std::move(*got);
            }
            if (auto s = wayland::strokes_for_char(l->keymap, l->group, compose(), cp, {}))
                all.push_back(std::move(*s));
            else if (std::find(untypable.begin(), untypable.end(), cp) == untypable.end())
                untypable.push_back(cp);
        }
        if (!untypable.empty()) {
            std::string names;
            for (const char32_t cp : untypable) names += (names.empty() ? "" : ", ") + char_name(cp);
            return failed(
                fmt::format("o layout do teclado em uso ({}) não tem como digitar {}; nada do texto "
                            "foi digitado",
                            l->name, names));
        }
        return type({}, all, true);
    }

    const wayland::ComposeTable* compose() const { return compose_ ? &*compose_ : nullptr; }

    std::shared_ptr<rd::SessionShare> share_;
    std::shared_ptr<rd::Session> session_;
    bool ended_ = false;                        // the session was closed for good
    std::unique_ptr<CompositorKeymap> keymap_;  // none when the Wayland display was out of reach
    std::string keymap_error_;
    std::shared_ptr<wayland::InputSourceWatch> sources_;  // none without GNOME's settings
    std::optional<wayland::ComposeTable> compose_;        // none: no dead keys
    std::vector<std::uint32_t> buttons_;                  // the buttons down, by evdev code
    bool renewed_ = false;                                // the session was renewed since the last event
    // When the devices made last were offered (about when they were made, unless waited for);
    // none once the programs have had the time to bind them.
    std::optional<std::chrono::steady_clock::time_point> offered_at_;
    std::optional<xkb_layout_index_t> last_group_;
    std::unique_ptr<IbusWatch> ibus_;                                  // open while IBus's bus can be watched
    std::optional<std::chrono::steady_clock::time_point> ibus_retry_;  // no set-up before it
    bool blind_ = false;      // IBus runs, but its bus could not be watched
    bool unsettled_ = false;  // keys went since the last wait for them to arrive
    bool logo_down_ = false;  // the logo key is held
    // Keys the program handles as keys went since the last composed character; the program's
    // cursor reports when the last of them had been passed on, and when keys last were.
    bool keys_since_compose_ = true;
    std::uint64_t keys_reports_ = 0, settled_reports_ = 0;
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
    auto sources = wayland::InputSourceWatch::shared();
    if (!sources)
        logger()->warn(
            "sem as fontes de entrada do GNOME ({}); caracteres serão digitados no primeiro layout "
            "do mapa do teclado",
            sources.error());
    auto compose = wayland::ComposeTable::from_environment();
    if (!compose) logger()->debug("sem tabela de composição para o idioma: teclas mortas não serão usadas");
    logger()->debug("injeção de entrada pela sessão de desktop remoto pronta");
    return std::unique_ptr<core::InputInjector>(std::make_unique<WaylandInjector>(
        share, std::move(*session), keymap ? std::move(*keymap) : nullptr, std::move(keymap_error),
        sources ? std::move(*sources) : nullptr, std::move(compose)));
}

}  // namespace telvano::platform
