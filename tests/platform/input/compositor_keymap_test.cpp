// How GNOME's compositor types a keysym with a given keymap, and so which characters the Wayland
// injector can type: checked on the keyboard layouts the system ships.

#include "wayland/compositor_keymap.hpp"

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace telvano::platform::wayland;

XkbKeymap layout(const char* name, const char* variant = "") {
    auto km = XkbKeymap::from_names(name, variant);
    EXPECT_TRUE(km) << name << " (xkb-data)";
    return km ? *km : XkbKeymap();
}

TEST(CompositorKeymap, CharactersAreTypedOnlyWhereTheCompositorReachesThem) {
    const XkbKeymap us = layout("us"), de = layout("de"), br = layout("br"), ru = layout("ru");
    const std::vector<std::uint32_t> none, shift{KEY_LEFTSHIFT}, ctrl{KEY_LEFTCTRL};
    struct Case {
        const char* what;
        const XkbKeymap& keymap;
        char32_t cp;
        const std::vector<std::uint32_t>& held;
        std::optional<std::uint32_t> keysym;
    };
    const Case cases[] = {
        {"base level", us, U'a', none, XKB_KEY_a},
        {"Shift level", us, U'A', none, XKB_KEY_A},
        {"punctuation", us, U'!', none, XKB_KEY_exclam},
        {"space", us, U' ', none, XKB_KEY_space},
        {"no key yields it", us, U'á', none, std::nullopt},
        {"the model's Euro key", us, U'€', none, XKB_KEY_EuroSign},
        {"em dash nowhere on us", us, U'—', none, std::nullopt},
        {"AltGr level, under the keymap's own keysym", de, U'€', none, XKB_KEY_EuroSign},
        {"AltGr level", de, U'@', none, XKB_KEY_at},
        {"a base letter of the layout", de, U'ü', none, XKB_KEY_udiaeresis},
        {"Shift+AltGr is beyond the compositor's levels", de, U'Ω', none, std::nullopt},
        {"em dash on Shift+AltGr", de, U'—', none, std::nullopt},
        {"base letter of br", br, U'ç', none, XKB_KEY_ccedilla},
        {"dead keys only", br, U'á', none, std::nullopt},
        {"Cyrillic keysym", ru, U'ж', none, XKB_KEY_Cyrillic_zhe},
        {"Shift held turns a small letter capital", us, U'a', shift, std::nullopt},
        {"Shift held, capital", us, U'A', shift, XKB_KEY_A},
        {"Shift held, shifted punctuation", us, U'!', shift, XKB_KEY_exclam},
        {"Control leaves the letter", us, U'c', ctrl, XKB_KEY_c},
        {"Control with a letter the layout lacks", us, U'ç', ctrl, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(keysym_for_char(c.keymap, c.cp, c.held), c.keysym) << c.what;
    }
    EXPECT_EQ(keysym_for_char(XkbKeymap(), U'a', none), std::nullopt) << "no keymap";
}

TEST(CompositorKeymap, ShortcutKeysAreWhereTheLayoutHasTheLetter) {
    struct Case {
        const char* what;
        XkbKeymap keymap;
        std::uint32_t keysym;
        std::optional<std::uint32_t> key;
    };
    const Case cases[] = {
        {"us c", layout("us"), XKB_KEY_c, KEY_C},
        {"QWERTZ z", layout("de"), XKB_KEY_z, KEY_Y},
        {"AZERTY a", layout("fr"), XKB_KEY_a, KEY_Q},
        {"AZERTY digit on the Shift level", layout("fr"), XKB_KEY_5, KEY_5},
        {"Cyrillic has no c", layout("ru"), XKB_KEY_c, std::nullopt},
        {"second layout", layout("ru,us"), XKB_KEY_c, KEY_C},
    };
    for (const Case& c : cases) EXPECT_EQ(key_for_keysym(c.keymap, c.keysym), c.key) << c.what;
}

}  // namespace
