/*
 * Checks input::event_is_valid against one table of events, most of them at a limit or one step
 * past it. Each row pairs an event with the verdict expected, and one loop runs them all. The
 * rules differ by kind: a control character is accepted as a key but refused inside a text, tab
 * and line feed excepted.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "telvano/core/input/input.hpp"

using namespace telvano::core;

namespace {

struct Case {
    const char* name;
    InputEvent event;
    bool valid;
};

// The modifiers stay empty, so a row's verdict rests on the key alone.
InputEvent key(Key k) {
    return input::Key{std::move(k), Modifiers{}};
}
// Takes a std::string so that a row can hold a NUL: built with an explicit length of 3, "a\0b"
// keeps its three bytes, where a bare literal would stop after the a.
InputEvent text(std::string t) {
    return input::Text{std::move(t)};
}

TEST(EventIsValid, Boundaries) {
    const std::vector<Case> cases = {
        {"move at the limit", input::MouseMove{65'535, 65'535}, true},
        {"move x over", input::MouseMove{65'536, 0}, false},
        {"move y over", input::MouseMove{0, 65'536}, false},
        {"button", input::MouseButton{MouseButton::Middle, true}, true},
        {"wheel at the limits", input::MouseWheel{1'000, -1'000}, true},
        {"wheel dx over", input::MouseWheel{1'001, 0}, false},
        {"wheel dy under", input::MouseWheel{0, -1'001}, false},
        {"wheel INT32_MIN", input::MouseWheel{INT32_MIN, 0}, false},
        {"wheel INT32_MAX", input::MouseWheel{0, INT32_MAX}, false},
        {"F1", key(Key::function(1)), true},
        {"F24", key(Key::function(24)), true},
        {"F0", key(Key::function(0)), false},
        {"F25", key(Key::function(25)), false},
        {"named key", key(Key::named(Key::Code::Escape)), true},
        {"control character key", key(Key::character("\x01")), true},
        {"one-byte character key", key(Key::character("a")), true},
        {"four-byte character key", key(Key::character("\xF0\x9F\x98\x80")), true},
        {"two characters in a key", key(Key::character("ab")), false},
        {"a character and a combining mark", key(Key::character("e\xCC\x81")), false},
        {"empty character key", key(Key::character("")), false},
        {"character key cut short", key(Key::character("\xC3")), false},
        {"empty text", text(""), true},
        {"4096 bytes", text(std::string(4'096, 'a')), true},
        {"4096 bytes of two-byte characters", text([] {
             std::string s;
             // 2,048 characters of two bytes each make exactly 4,096 bytes, the longest text
             // accepted.
             for (int i = 0; i < 2'048; ++i) s += "\xC3\xA9";
             return s;
         }()),
         true},
        {"4097 bytes", text(std::string(4'097, 'a')), false},
        {"tab and line feed", text("a\tb\nc"), true},
        {"carriage return", text("a\rb"), false},
        {"NUL", text(std::string("a\0b", 3)), false},
        {"DEL (127)", text("a\x7F"), false},
        {"U+0080", text("\xC2\x80"), false},
        {"U+009F", text("\xC2\x9F"), false},
        {"U+00A0", text("\xC2\xA0"), true},
        {"accented and CJK", text("ação 日本"), true},
        {"secure attention", input::SecureAttention{}, true},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the name tells
    // which row it was.
    for (const Case& c : cases) EXPECT_EQ(input::event_is_valid(c.event), c.valid) << c.name;
}

}  // namespace
