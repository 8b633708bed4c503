/*
 * Injects input events into a private Xvfb server and compares what a recording client of the same
 * server receives. The fixture starts the server, the recorder and the injector for each test, in
 * that order, and ends them in reverse. Most checks send one event and compare the recorded texts,
 * where "+c" is a press and "-c" a release. Others end the injector, the server or the recorder
 * themselves, or hand the injector to the injection thread, to see what is left held down or
 * reported.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/xvfb.hpp"
#include "telvano/core/input/input.hpp"
#include "telvano/platform/input.hpp"

// Xlib after the project's headers (its macros clash with them).
#include <X11/keysym.h>

#include "platform/x_input_recorder.hpp"

using namespace telvano;
using core::InputEvent;
using core::Key;
using core::Modifiers;
using test::XInputRecorder;
using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

namespace {

// The members are declared in the order they are built, so destruction also ends both clients
// before their server.
class XTestInjection : public ::testing::Test {
protected:
    void SetUp() override {
        auto server = test::Xvfb::start();
        // A fatal failure here skips the test body but not TearDown, which then resets pointers
        // that may still be null.
        ASSERT_TRUE(server) << server.error();
        xvfb_ = std::move(*server);
        recorder_ = std::make_unique<XInputRecorder>(xvfb_->display());
        auto injector = platform::new_input_injector(xvfb_->display());
        ASSERT_TRUE(injector) << injector.error().message();
        injector_ = std::move(*injector);
    }

    void TearDown() override {
        // The injector goes first: its end releases buttons and clears spare keys, for which the
        // server must still be running.
        injector_.reset();
        recorder_.reset();
        xvfb_.reset();
    }

    // Injects one event, expects success and returns what the recorder saw.
    std::vector<test::RecordedEvent> events(const InputEvent& event) {
        // Draining after every injection keeps one event's record apart from the next one's.
        auto st = injector_->inject(event);
        EXPECT_TRUE(st) << st.error().message();
        return recorder_->drain();
    }
    Strings run(const InputEvent& event) { return XInputRecorder::texts(events(event)); }

    std::unique_ptr<test::Xvfb> xvfb_;
    std::unique_ptr<XInputRecorder> recorder_;
    std::unique_ptr<core::InputInjector> injector_;
};

InputEvent key(Key k, Modifiers m = {}) {
    // Two types share a name: core::input::Key is the event, and the bare Key it carries is
    // core::Key.
    return core::input::Key{std::move(k), m};
}
// The string is one character in UTF-8, which may take several bytes.
InputEvent chr(const char* c, Modifiers m = {}) {
    return key(Key::character(c), m);
}

constexpr Modifiers kCtrl{.ctrl = true};
constexpr Modifiers kAlt{.alt = true};
constexpr Modifiers kShift{.shift = true};
constexpr Modifiers kWin{.win = true};
constexpr Modifiers kAll{.ctrl = true, .alt = true, .shift = true, .win = true};

// `seen` holds the presses and releases in order, each with a keysym name or a button number.
struct KeyCase {
    const char* name;
    InputEvent event;
    Strings seen;
};

TEST_F(XTestInjection, KeysReachTheFocusedWindowAsMapped) {
    // Shift depends on the purpose. A capital C alone is text, so the injector adds Shift, but
    // with the Windows key it is a shortcut and c goes out without it. In the text case A and the
    // exclamation mark bring their own Shift, while Ç arrives without one.
    const KeyCase cases[] = {
        {"named key", key(Key::named(Key::Code::PageDown)), {"+Next", "-Next"}},
        {"modifiers down in order, up in reverse",
         key(Key::named(Key::Code::Enter), kAll),
         {"+Control_L", "+Alt_L", "+Shift_L", "+Super_L", "+Return", "-Return", "-Super_L", "-Shift_L",
          "-Alt_L", "-Control_L"}},
        {"ctrl letter as the key", chr("c", kCtrl), {"+Control_L", "+c", "-c", "-Control_L"}},
        {"win upper-case letter as the key", chr("C", kWin), {"+Super_L", "+c", "-c", "-Super_L"}},
        {"alt digit as the key", chr("5", kAlt), {"+Alt_L", "+5", "-5", "-Alt_L"}},
        {"digit without modifier", chr("5"), {"+5", "-5"}},
        {"shift leaves a letter as it came", chr("c", kShift), {"+Shift_L", "+c", "-c", "-Shift_L"}},
        {"capital without shift", chr("C"), {"+Shift_L", "+C", "-C", "-Shift_L"}},
        {"non-ASCII letter with ctrl is a character",
         chr("ç", kCtrl),
         {"+Control_L", "+ccedilla", "-ccedilla", "-Control_L"}},
        {"emoji", chr("😀"), {"+U+1F600", "-U+1F600"}},
        {"F1", key(Key::function(1)), {"+F1", "-F1"}},
        {"F12", key(Key::function(12)), {"+F12", "-F12"}},
        {"F13 is itself", key(Key::function(13)), {"+F13", "-F13"}},
        {"F24 is itself", key(Key::function(24)), {"+F24", "-F24"}},
        {"ctrl+alt+del as keys",
         core::input::SecureAttention{},
         {"+Control_L", "+Alt_L", "+Delete", "-Delete", "-Alt_L", "-Control_L"}},
        {"text",
         core::input::Text{"aA!Ç€\t😀"},
         {"+a", "-a", "+Shift_L", "+A", "-A", "-Shift_L", "+Shift_L", "+exclam", "-exclam", "-Shift_L",
          "+Ccedilla", "-Ccedilla", "+U+20AC", "-U+20AC", "+Tab", "-Tab", "+U+1F600", "-U+1F600"}},
        {"empty text", core::input::Text{""}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.event), c.seen) << c.name;
}

TEST_F(XTestInjection, ShortcutLettersUseTheLetterKeyAndCharactersASpareOne) {
    // Asked before anything is injected, so it is the layout's own key for c.
    const unsigned c_key = recorder_->keycode_of(XK_c);
    auto shortcut = events(chr("c", kCtrl));
    // The four events are modifier down, key down, key up, modifier up, so index 1 is the press of
    // the key.
    ASSERT_EQ(shortcut.size(), 4u);
    EXPECT_EQ(shortcut[1].keycode, c_key);
    // The state of an X event holds the modifiers in force just before it, so the press of the key
    // shows whether the modifier was really down.
    EXPECT_TRUE(shortcut[1].state & ControlMask);

    // Shift+c typed as the character: the letter key would give a capital, so a spare key
    // carries it, with Shift still held.
    auto character = events(chr("c", kShift));
    ASSERT_EQ(character.size(), 4u);
    EXPECT_NE(character[1].keycode, c_key);
    EXPECT_TRUE(character[1].state & ShiftMask);
}

TEST_F(XTestInjection, SpareKeysAreEmptiedWhenTheInjectorGoes) {
    auto seen = events(chr("ç"));
    ASSERT_EQ(XInputRecorder::texts(seen), (Strings{"+ccedilla", "-ccedilla"}));
    // The injector chooses the spare keycode, so the test learns it from the recorded event.
    const auto spare = static_cast<KeyCode>(seen[0].keycode);
    EXPECT_EQ(recorder_->mapping_of(spare), static_cast<KeySym>(XK_ccedilla));

    // A repeated character reuses its key without another remapping.
    auto again = events(chr("ç"));
    // Two events and the same keycode: the symbol given to the key the first time is still there.
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0].keycode, spare);

    injector_.reset();
    // The borrowed key must go back to having no symbol, or the display's keyboard would keep the
    // mapping after the injector has gone.
    EXPECT_EQ(recorder_->mapping_of(spare), static_cast<KeySym>(NoSymbol));
}

TEST_F(XTestInjection, WheelStepsAreClicksVerticalFirst) {
    // X reports the wheel as buttons: 4 is up, 5 down, 6 left and 7 right, and each step is a
    // press and a release. Positive values mean up and right, so {0, 3} gives three pairs of
    // button 4.
    const KeyCase cases[] = {
        {"three up", core::input::MouseWheel{0, 3}, {"+4", "-4", "+4", "-4", "+4", "-4"}},
        {"one down", core::input::MouseWheel{0, -1}, {"+5", "-5"}},
        {"two left", core::input::MouseWheel{-2, 0}, {"+6", "-6", "+6", "-6"}},
        {"both: vertical, then horizontal", core::input::MouseWheel{1, 1}, {"+4", "-4", "+7", "-7"}},
        {"none", core::input::MouseWheel{0, 0}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.event), c.seen) << c.name;
}

TEST_F(XTestInjection, ButtonsAreSingleTransitions) {
    using core::MouseButton;
    // Each event is only half a click, as dragging needs. X numbers the middle button 2 and the
    // right one 3. Every press is followed by its release, so no case starts with a button held.
    const KeyCase cases[] = {
        {"left down", core::input::MouseButton{MouseButton::Left, true}, {"+1"}},
        {"left up", core::input::MouseButton{MouseButton::Left, false}, {"-1"}},
        {"middle down", core::input::MouseButton{MouseButton::Middle, true}, {"+2"}},
        {"middle up", core::input::MouseButton{MouseButton::Middle, false}, {"-2"}},
        {"right down", core::input::MouseButton{MouseButton::Right, true}, {"+3"}},
        {"right up", core::input::MouseButton{MouseButton::Right, false}, {"-3"}},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.event), c.seen) << c.name;
}

TEST_F(XTestInjection, PointerMovesToThePixelClampedToTheScreen) {
    struct MoveCase {
        std::uint32_t x, y;
        std::pair<int, int> at;
    };
    // The last pixel is (1023, 767), so larger values must stop there. As a signed 16-bit number
    // 40000 would be -25536, and 4294967295 as a signed 32-bit one would be -1; either would put
    // the pointer at the left edge instead of the right.
    const MoveCase cases[] = {
        {100, 50, {100, 50}},          {0, 0, {0, 0}}, {1023, 767, {1023, 767}},
        {40000, 70000, {1023, 767}},  // beyond 16 bits' sign: must not wrap to the other side
        {4294967295u, 10, {1023, 10}},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(injector_->inject(core::input::MouseMove{c.x, c.y}));
        EXPECT_EQ(recorder_->pointer(), c.at) << c.x << "," << c.y;
    }
}

TEST_F(XTestInjection, HeldButtonsAreReleasedWhenTheInjectorGoes) {
    ASSERT_TRUE(injector_->inject(core::input::MouseButton{core::MouseButton::Left, true}));
    ASSERT_TRUE(injector_->inject(core::input::MouseButton{core::MouseButton::Right, true}));
    ASSERT_TRUE(injector_->inject(core::input::MouseButton{core::MouseButton::Right, false}));
    ASSERT_TRUE(injector_->inject(core::input::MouseButton{core::MouseButton::Middle, true}));
    // Right is already up at this point, so it must not be released again below. The remaining two
    // are let go newest first, Middle and then Left.
    EXPECT_EQ(XInputRecorder::texts(recorder_->drain()), (Strings{"+1", "+3", "-3", "+2"}));
    injector_.reset();
    EXPECT_EQ(XInputRecorder::texts(recorder_->drain()), (Strings{"-2", "-1"}));
}

// Leaves the keyboard without Alt and without any keycode free for a new symbol.
void take_away_alt_and_spares(Display* dpy) {
    int min = 0, max = 0, per = 0;
    XDisplayKeycodes(dpy, &min, &max);
    // The mapping is one flat array with `per` symbols for each keycode, starting at `min`. It
    // belongs to the caller, who frees it with XFree.
    KeySym* map = XGetKeyboardMapping(dpy, static_cast<KeyCode>(min), max - min + 1, &per);
    for (int kc = min; kc <= max; ++kc) {
        // With min 8 and 7 symbols a key, keycode 10 starts at entry 14.
        KeySym* syms = map + (kc - min) * per;
        bool empty = true, alt = false;
        for (int i = 0; i < per; ++i) {
            empty = empty && syms[i] == NoSymbol;
            alt = alt || syms[i] == XK_Alt_L;
        }
        // VoidSymbol counts as a symbol, so a key that holds it no longer looks free, yet it types
        // nothing. Writing it over an Alt key takes Alt_L off the keyboard.
        KeySym filler = XK_VoidSymbol;
        if (empty || alt) XChangeKeyboardMapping(dpy, kc, 1, &filler, 1);
    }
    XFree(map);
    // The injector has its own connection, so the server must have made the changes before the
    // injector is asked for anything.
    XSync(dpy, False);
}

TEST_F(XTestInjection, AFailedCombinationReleasesTheModifiersAlreadyDown) {
    take_away_alt_and_spares(recorder_->display());
    // Starts the cases with an empty record.
    recorder_->drain();

    struct FailCase {
        const char* name;
        InputEvent event;
        Strings seen;
    };
    // In the first case Control goes down, Alt has no key, and Control comes up again without x
    // being pressed. In the second both modifiers are down before ç turns out to have no spare
    // key, and they come up in reverse.
    const FailCase cases[] = {
        {"modifier missing half way", chr("x", {.ctrl = true, .alt = true}), {"+Control_L", "-Control_L"}},
        {"key that cannot be typed",
         chr("ç", {.ctrl = true, .shift = true}),
         {"+Control_L", "+Shift_L", "-Shift_L", "-Control_L"}},
    };
    for (const auto& c : cases) {
        auto st = injector_->inject(c.event);
        ASSERT_FALSE(st) << c.name;
        EXPECT_EQ(st.error().kind(), core::CoreError::Kind::Input) << c.name;
        EXPECT_EQ(XInputRecorder::texts(recorder_->drain()), c.seen) << c.name;
    }
    // Nothing stays down: the next key arrives without modifiers.
    auto after = events(chr("x"));
    ASSERT_EQ(XInputRecorder::texts(after), (Strings{"+x", "-x"}));
    // The state is checked as well as the texts, since a modifier left down would show only there.
    EXPECT_EQ(after[0].state & (ControlMask | ShiftMask), 0u);
}

// Every key and button event that reaches the recorder's window within a while, until `count`.
Strings seen(XInputRecorder& recorder, std::size_t count) {
    Strings out;
    // Tries 500 times with 10 ms between, so about 5 seconds at most. Events beyond `count` that
    // come in the last batch are kept, so the caller's comparison notices them.
    for (int i = 0; i < 500 && out.size() < count; ++i) {
        for (auto& t : XInputRecorder::texts(recorder.drain())) out.push_back(std::move(t));
        if (out.size() < count) std::this_thread::sleep_for(10ms);
    }
    return out;
}

// The injection thread on the X injector: revoking control discards its queue after buttons went
// down and before their releases came; nothing is left held on the display, and later events
// still arrive.
TEST_F(XTestInjection, ADiscardOfTheQueueLeavesNothingHeldDown) {
    // The injector moves into the thread, which leaves the fixture's pointer null, so TearDown has
    // nothing to end.
    auto thread = core::input::start_injection_thread(
        [this]() -> core::Result<std::unique_ptr<core::InputInjector>> { return std::move(injector_); });
    ASSERT_TRUE(thread) << thread.error().message();
    const core::Purger<InputEvent> purger = thread->events.purger();
    for (const auto b : {core::MouseButton::Left, core::MouseButton::Right}) {
        ASSERT_EQ(thread->events.try_send(core::input::MouseButton{b, true}), core::TrySend::Sent);
    }
    // Both presses must have reached the display before the queue is discarded. If they were still
    // queued they would be dropped with it and there would be nothing to release.
    ASSERT_EQ(seen(*recorder_, 2), (Strings{"+1", "+3"}));

    purger.discard_queued();
    EXPECT_EQ(seen(*recorder_, 2), (Strings{"-3", "-1"}));
    Display* dpy = recorder_->display();
    char keys[32] = {};
    // The server fills 32 bytes with one bit for each of 256 keycodes, so all zeros means that no
    // key is down.
    XQueryKeymap(dpy, keys);
    EXPECT_TRUE(std::all_of(std::begin(keys), std::end(keys), [](char k) { return k == 0; }));
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    // The mask also carries modifiers, so only the three button bits are compared.
    XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &mask);
    EXPECT_EQ(mask & (Button1Mask | Button2Mask | Button3Mask), 0u);

    // The discard must not end the thread: a combination sent afterwards arrives whole.
    ASSERT_EQ(thread->events.try_send(chr("x", kCtrl)), core::TrySend::Sent);
    EXPECT_EQ(seen(*recorder_, 4), (Strings{"+Control_L", "+x", "-x", "-Control_L"}));
    // The thread ends, and lets go of the display, before the server goes.
    { auto gone = std::move(thread->events); }
    asio::io_context io;
    // Set only when changed() yields false, which ends the loop. If that takes more than 10
    // seconds, it stays false and the test fails.
    bool closed = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // Named: g++ 12 miscompiles a co_await in the condition of a coroutine without locals.
            for (bool open = co_await thread->blocked.changed(); open;
                 open = co_await thread->blocked.changed()) {
            }
            closed = true;
        },
        asio::detached);
    // Returns as soon as the coroutine is done, so the full time is spent only on failure.
    io.run_for(10s);
    EXPECT_TRUE(closed);
}

TEST_F(XTestInjection, ALostServerIsAnErrorNotAnExit) {
    // The recorder's connection is closed while the server still runs, because Xlib by default
    // exits the process when a connection breaks.
    recorder_.reset();
    xvfb_->stop();
    // Pointer, key and text must all fail with the same message, on the first attempt and on later
    // ones.
    const InputEvent events[] = {core::input::MouseMove{1, 1}, chr("a"), core::input::Text{"abc"}};
    for (const auto& e : events) {
        auto st = injector_->inject(e);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(), "injeção de entrada: conexão com o servidor X perdida");
    }
    injector_.reset();  // closing a dead connection is quiet too
}

TEST(XTestInjectorOpen, FailsWithoutAServer) {
    // No server is expected on this display number, and the error must name the display that was
    // tried.
    auto injector = platform::new_input_injector(":9999");
    ASSERT_FALSE(injector);
    EXPECT_EQ(injector.error().message(), "injeção de entrada: não foi possível abrir o display X :9999");
}

}  // namespace
