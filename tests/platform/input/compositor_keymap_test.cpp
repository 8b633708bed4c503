// How the Wayland injector types a character by key on the compositor's keymap: the key and the
// modifiers of its level in the group in use, or a dead-key sequence that the locale's compose
// table turns into it. Checked on the layouts the system ships, compiled as gnome-shell asks the
// compositor for them (the sources, then the locale's layout).

#include "wayland/compositor_keymap.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "wayland/input_sources.hpp"
#include "wayland/key_strokes.hpp"

namespace telvano::platform::wayland {
// "KEY+MOD+MOD", evdev codes, in failure messages.
void PrintTo(const KeyStroke& s, std::ostream* os) {
    *os << s.key;
    // The A key with left Shift prints as 30+42.
    for (const std::uint32_t m : s.modifiers) *os << "+" << m;
}
}  // namespace telvano::platform::wayland

namespace {

using namespace telvano::platform::wayland;
using Strokes = std::vector<KeyStroke>;

// Commas in `name` give the keymap several groups, in that order. A layout that does not compile
// is recorded as a failure and an empty keymap is returned, because a function that returns a
// value cannot use gtest's ASSERT macros.
XkbKeymap layout(const char* name, const char* variant = "") {
    auto km = XkbKeymap::from_names(name, variant);
    EXPECT_TRUE(km) << name << " (xkb-data)";
    return km ? *km : XkbKeymap();
}

// Modifiers are named by the evdev code of the key to hold, not by a modifier mask.
constexpr std::uint32_t kShift = KEY_LEFTSHIFT, kAltGr = KEY_RIGHTALT;

KeyStroke plain(std::uint32_t key) {
    return {key, {}};
}
KeyStroke shifted(std::uint32_t key) {
    return {key, {kShift}};
}

// Each case asks for one character in one group, with some keys already held, and compares the
// whole list of strokes, so an extra modifier or a different choice of key fails too.
TEST(KeyStrokes, ACharacterIsItsKeyAndLevelInTheGroupInUse) {
    // sources us and br: "us,br,us"; the group is br's or us's.
    const XkbKeymap us_br = layout("us,br,us");
    const XkbKeymap de = layout("de,us");
    const XkbKeymap pt = layout("pt,us"), us_intl = layout("us", "intl");
    // The locale is fixed here so that the expected sequences do not depend on the one the tests
    // run under.
    const auto compose = ComposeTable::from_locale("en_US.UTF-8");
    ASSERT_TRUE(compose) << "the en_US.UTF-8 compose table (libx11-data)";
    const std::vector<std::uint32_t> none, shift{kShift}, ctrl{KEY_LEFTCTRL};
    // The keymap and the held keys are references to the locals above, which must therefore
    // outlive the table.
    struct Case {
        const char* what;
        const XkbKeymap& keymap;
        xkb_layout_index_t group;
        char32_t cp;
        const std::vector<std::uint32_t>& held;
        // No value means that the character cannot be typed in this group.
        std::optional<Strokes> strokes;
    };
    // Groups count from 0 in the order of the layout names.
    constexpr xkb_layout_index_t kUs = 0, kBr = 1;
    // A key that gives the character directly wins over a dead-key sequence. For á on br, no level
    // has it, so the dead acute on the left brace key comes first and then A. For ǘ two dead keys
    // go before the U key. Modifiers already held are not repeated: with Shift down, A is the bare
    // key, while a small a has no stroke at all, since the same key would now give the capital.
    const Case cases[] = {
        {"base level", us_br, kBr, U'a', none, Strokes{plain(KEY_A)}},
        {"Shift level", us_br, kBr, U'A', none, Strokes{shifted(KEY_A)}},
        {"space", us_br, kBr, U' ', none, Strokes{plain(KEY_SPACE)}},
        {"a letter of the layout's own", us_br, kBr, U'ç', none, Strokes{plain(KEY_SEMICOLON)}},
        {"its capital", us_br, kBr, U'Ç', none, Strokes{shifted(KEY_SEMICOLON)}},
        {"br's < where us has the comma key's", us_br, kBr, U'<', none, Strokes{shifted(KEY_COMMA)}},
        {"br's backslash on the key left of Z", us_br, kBr, U'\\', none, Strokes{plain(KEY_102ND)}},
        {"us's backslash", us_br, kUs, U'\\', none, Strokes{plain(KEY_BACKSLASH)}},
        {"AltGr level", us_br, kBr, U'°', none, Strokes{{KEY_E, {kAltGr}}}},
        {"a key of its own before AltGr+q", us_br, kBr, U'/', none, Strokes{plain(KEY_RO)}},
        {"Shift and AltGr", us_br, kBr, U'^', none, Strokes{{KEY_APOSTROPHE, {kShift, kAltGr}}}},
        {"the Euro key is beyond X's keycodes", us_br, kBr, U'€', none, std::nullopt},
        {"us has no ç, and no dead keys", us_br, kUs, U'ç', none, std::nullopt},
        {"a dead key and its base", us_br, kBr, U'á', none, Strokes{plain(KEY_LEFTBRACE), plain(KEY_A)}},
        {"capital with a dead key", us_br, kBr, U'Á', none, Strokes{plain(KEY_LEFTBRACE), shifted(KEY_A)}},
        {"the Shift level's dead key", us_br, kBr, U'à', none, Strokes{shifted(KEY_LEFTBRACE), plain(KEY_A)}},
        {"tilde", us_br, kBr, U'ã', none, Strokes{plain(KEY_APOSTROPHE), plain(KEY_A)}},
        {"circumflex", us_br, kBr, U'ô', none, Strokes{shifted(KEY_APOSTROPHE), plain(KEY_O)}},
        {"diaeresis", us_br, kBr, U'ü', none, Strokes{shifted(KEY_6), plain(KEY_U)}},
        {"tilde on n", us_br, kBr, U'ñ', none, Strokes{plain(KEY_APOSTROPHE), plain(KEY_N)}},
        {"br's ~ on AltGr, not the dead key", us_br, kBr, U'~', none, Strokes{{KEY_APOSTROPHE, {kAltGr}}}},
        {"two marks, two dead keys", us_br, kBr, U'ǘ', none,
         Strokes{plain(KEY_LEFTBRACE), shifted(KEY_6), plain(KEY_U)}},
        {"a dead key on the AltGr levels", us_br, kBr, U'ő', none,
         Strokes{{KEY_SEMICOLON, {kShift, kAltGr}}, plain(KEY_O)}},
        {"a dead key's own sign: with a space", de, 0, U'^', none,
         Strokes{plain(KEY_GRAVE), plain(KEY_SPACE)}},
        {"grave's", de, 0, U'`', none, Strokes{shifted(KEY_EQUAL), plain(KEY_SPACE)}},
        {"the acute accent: the dead key twice (with a space it is an apostrophe)", de, 0, U'´', none,
         Strokes{plain(KEY_EQUAL), plain(KEY_EQUAL)}},
        {"Shift and AltGr on de", de, 0, U'—', none, Strokes{{KEY_SLASH, {kShift, kAltGr}}}},
        // Portugal's and US international's dead keys lie elsewhere, and their Euro on AltGr.
        {"pt's ç", pt, 0, U'ç', none, Strokes{plain(KEY_SEMICOLON)}},
        {"pt's Euro", pt, 0, U'€', none, Strokes{{KEY_E, {kAltGr}}}},
        {"pt's tilde key", pt, 0, U'ã', none, Strokes{plain(KEY_BACKSLASH), plain(KEY_A)}},
        {"pt's tilde: the dead key and a space", pt, 0, U'~', none,
         Strokes{plain(KEY_BACKSLASH), plain(KEY_SPACE)}},
        {"pt's acute twice", pt, 0, U'´', none, Strokes{plain(KEY_RIGHTBRACE), plain(KEY_RIGHTBRACE)}},
        {"pt's grave", pt, 0, U'`', none, Strokes{shifted(KEY_RIGHTBRACE), plain(KEY_SPACE)}},
        {"intl's á on a key of its own", us_intl, 0, U'á', none, Strokes{{KEY_A, {kAltGr}}}},
        {"intl's ç on AltGr", us_intl, 0, U'ç', none, Strokes{{KEY_COMMA, {kAltGr}}}},
        {"intl's apostrophe: the key's own is dead", us_intl, 0, U'\'', none,
         Strokes{{KEY_APOSTROPHE, {kAltGr}}}},
        {"intl's quote", us_intl, 0, U'"', none, Strokes{{KEY_APOSTROPHE, {kShift, kAltGr}}}},
        {"intl's tilde", us_intl, 0, U'ã', none, Strokes{shifted(KEY_GRAVE), plain(KEY_A)}},
        {"intl's Euro", us_intl, 0, U'€', none, Strokes{{KEY_5, {kAltGr}}}},
        {"no key, no decomposition", us_br, kBr, U'—', none, std::nullopt},
        {"Shift held turns a small letter capital", us_br, kBr, U'a', shift, std::nullopt},
        {"Shift held, capital", us_br, kBr, U'A', shift, Strokes{plain(KEY_A)}},
        {"Control leaves the letter", us_br, kBr, U'c', ctrl, Strokes{plain(KEY_C)}},
    };
    // The table is passed by pointer because it is optional: the checks below pass null.
    for (const Case& c : cases)
        EXPECT_EQ(strokes_for_char(c.keymap, c.group, &*compose, c.cp, c.held), c.strokes) << c.what;
    // On br á needs a dead key, so it is lost without the table, while ç in the next check has a
    // key and stays.
    EXPECT_EQ(strokes_for_char(us_br, kBr, nullptr, U'á', none), std::nullopt) << "no compose table";
    EXPECT_EQ(strokes_for_char(us_br, kBr, nullptr, U'ç', none), Strokes{plain(KEY_SEMICOLON)})
        << "no compose table, a key of its own";
    EXPECT_EQ(strokes_for_char(XkbKeymap(), 0, &*compose, U'a', none), std::nullopt) << "no keymap";
    // The keymap has groups 0 to 2, so 3 is the first index out of range.
    EXPECT_EQ(strokes_for_char(us_br, 3, &*compose, U'a', none), std::nullopt) << "no such group";
}

// A shortcut needs the key that carries a letter, wherever the layout puts it. The result is a key
// alone, without the modifiers of the level where the keysym was found.
TEST(KeyStrokes, ShortcutKeysAreWhereTheGroupInUseHasTheLetter) {
    struct Case {
        const char* what;
        // Held by value, unlike in the test above, since each case builds its keymap in place.
        XkbKeymap keymap;
        xkb_layout_index_t group;
        std::uint32_t keysym;
        std::optional<std::uint32_t> key;
    };
    // The group in use is searched before the others. In "us,de" with group 1, z is on KEY_Y
    // although us has it on KEY_Z; in "ru,us" with group 0, c is missing from ru and is then found
    // in us. The digit 5 of fr needs Shift to be typed, yet its key is still the answer.
    const Case cases[] = {
        {"us c", layout("us"), 0, XKB_KEY_c, KEY_C},
        {"QWERTZ z", layout("de"), 0, XKB_KEY_z, KEY_Y},
        {"AZERTY a", layout("fr"), 0, XKB_KEY_a, KEY_Q},
        {"AZERTY digit on the Shift level", layout("fr"), 0, XKB_KEY_5, KEY_5},
        {"Cyrillic has no c", layout("ru"), 0, XKB_KEY_c, std::nullopt},
        {"another group has it", layout("ru,us"), 0, XKB_KEY_c, KEY_C},
        {"the group in use first", layout("us,de"), 1, XKB_KEY_z, KEY_Y},
    };
    for (const Case& c : cases) EXPECT_EQ(key_for_keysym(c.keymap, c.keysym, c.group), c.key) << c.what;
}

// A keymap of its own: `x` on the key of XKB keycode `x_key`, `y` on the key after it.
XkbKeymap keys_at(int x_key, int maximum) {
    // Doubled braces are fmt's escape for a single one, so only three places take values: the
    // maximum and the keycodes of x and y. The maximum must be at least x_key + 1 for y to have a
    // valid keycode. The keycodes between <AA> and <XX> have no key, so a scan has to pass over a
    // gap.
    const std::string text = fmt::format(
        "xkb_keymap {{\n"
        "xkb_keycodes {{ minimum = 8; maximum = {}; <AA> = 9; <XX> = {}; <YY> = {}; }};\n"
        "xkb_types {{ type \"ONE_LEVEL\" {{ modifiers = none; level_name[Level1] = \"Any\"; }}; }};\n"
        "xkb_compat {{ }};\n"
        "xkb_symbols {{ key <AA> {{ [ a ] }}; key <XX> {{ [ x ] }}; key <YY> {{ [ y ] }}; }};\n"
        "}};\n",
        maximum, x_key, x_key + 1);
    auto km = XkbKeymap::from_text(text.data(), text.size());
    EXPECT_TRUE(km) << text;
    return km ? *km : XkbKeymap();
}

// Every scan of the keys reaches the keymap's last key and the last key X programs receive (XKB
// keycode 255, evdev 247), and none beyond that.
TEST(KeyStrokes, TheLastKeysAreReachedAndNoneThatXProgramsMiss) {
    struct Case {
        const char* what;
        int x_key, maximum;
        std::optional<std::uint32_t> x, y;  // evdev codes
    };
    // An evdev code is the XKB keycode less 8. In the first case y is on keycode 100, the maximum
    // itself, so a scan that stops one short misses it: 100 - 8 = 92. In the last case x is on
    // 255, giving 247, and y on 256, which X programs cannot receive although the keymap goes up
    // to 300.
    const Case cases[] = {
        {"the keymap's last key", 99, 100, 91, 92},
        {"X's last key", 254, 300, 246, 247},
        {"beyond X's keys", 255, 300, 247, std::nullopt},
    };
    for (const Case& c : cases) {
        const XkbKeymap km = keys_at(c.x_key, c.maximum);
        // Puts the expected key into the form strokes_for_char returns, a list with one bare
        // stroke, and keeps "no key" as no value.
        const auto stroke = [](std::optional<std::uint32_t> key) {
            return key ? std::optional<Strokes>(Strokes{plain(*key)}) : std::nullopt;
        };
        // With no compose table and nothing held, only a key that gives the character directly can
        // match.
        EXPECT_EQ(strokes_for_char(km, 0, nullptr, U'x', {}), stroke(c.x)) << c.what;
        EXPECT_EQ(strokes_for_char(km, 0, nullptr, U'y', {}), stroke(c.y)) << c.what;
        // The other lookup must have the same limits, or shortcuts and text would disagree about
        // which keys exist.
        EXPECT_EQ(key_for_keysym(km, XKB_KEY_x), c.x) << c.what;
        EXPECT_EQ(key_for_keysym(km, XKB_KEY_y), c.y) << c.what;
    }
}

TEST(InputSources, TheSourceInUseAndItsGroup) {
    // The second part of an "xkb" source is a layout, with its variant after a plus sign.
    const InputSource us{"xkb", "us"}, br{"xkb", "br"}, intl{"xkb", "us+intl"}, anthy{"ibus", "anthy"};
    using Sources = std::vector<InputSource>;
    struct Case {
        const char* what;
        Sources sources, mru;
        // Each entry is a complete new list that replaces the one before it, not a difference.
        std::vector<Sources> changes;  // of sources, in turn
        // The source expected once all the changes have been made.
        InputSource selected;
    };
    // Use decides before position. With us, br and intl used in the order br, intl, us, removing
    // br leaves intl as the most recently used. When nothing has been used, position decides:
    // going from br alone to us and br selects us.
    const Case cases[] = {
        {"the first recently used that is a source", {us, br}, {br, us}, {}, br},
        {"recently used ones gone from the sources are skipped", {us}, {br, us}, {}, us},
        {"nothing used yet: the first source", {us, br}, {}, {}, us},
        {"none configured: GNOME's default", {}, {br}, {}, us},
        {"the one in use removed: the next by use", {us, br, intl}, {br, intl, us}, {{us, intl}}, intl},
        {"reordered: the one in use stays", {us, br}, {br, us}, {{br, us}, {us, br}}, br},
        {"from one source to two: the first of them", {br}, {}, {{us, br}}, us},
        {"a new one comes last by use", {us, br}, {br, us}, {{us, intl, br}}, br},
    };
    for (const Case& c : cases) {
        // A new object for each case, so no order of use carries over. The changes work on the
        // state that reset sets up and so come after it.
        SourceOrder order;
        order.reset(c.sources, c.mru);
        for (const Sources& s : c.changes) order.sources_changed(s);
        EXPECT_EQ(order.selected(), c.selected) << c.what;
    }

    using Layout = std::optional<std::pair<std::string, std::string>>;
    // An empty variant stands for the layout's default. An IBus source yields a layout only if its
    // name spells one out, as xkb:br:abnt2:por does in its second and third fields.
    EXPECT_EQ(xkb_layout(br), (Layout{{"br", ""}}));
    EXPECT_EQ(xkb_layout(intl), (Layout{{"us", "intl"}}));
    EXPECT_EQ(xkb_layout({"ibus", "xkb:br:abnt2:por"}), (Layout{{"br", "abnt2"}}));
    EXPECT_EQ(xkb_layout(anthy), std::nullopt) << "an input method";

    // Groups are looked up by their descriptive name. Groups 0 and 2 are both us here and share
    // one, which is why the lowest index is the expected answer.
    const XkbKeymap us_br = layout("us,br,us");
    EXPECT_EQ(group_named(us_br, "Portuguese (Brazil)"), 1u);
    EXPECT_EQ(group_named(us_br, "English (US)"), 0u) << "the first of the same";
    EXPECT_EQ(group_named(us_br, "German"), std::nullopt);
}

}  // namespace
