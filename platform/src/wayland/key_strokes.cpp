#include "wayland/key_strokes.hpp"

#include <linux/input-event-codes.h>
#include <unicode/unorm2.h>
#include <unicode/utf16.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <utility>

#include "telvano/core/text/unicode.hpp"

namespace telvano::platform::wayland {
namespace {

// The dead keys of the combining marks, for characters that decompose into a base and marks.
constexpr std::array<std::pair<char32_t, xkb_keysym_t>, 28> kDeadKeys{{
    {0x0300, XKB_KEY_dead_grave},          {0x0301, XKB_KEY_dead_acute},
    {0x0302, XKB_KEY_dead_circumflex},     {0x0303, XKB_KEY_dead_tilde},
    {0x0304, XKB_KEY_dead_macron},         {0x0306, XKB_KEY_dead_breve},
    {0x0307, XKB_KEY_dead_abovedot},       {0x0308, XKB_KEY_dead_diaeresis},
    {0x0309, XKB_KEY_dead_hook},           {0x030A, XKB_KEY_dead_abovering},
    {0x030B, XKB_KEY_dead_doubleacute},    {0x030C, XKB_KEY_dead_caron},
    {0x030F, XKB_KEY_dead_doublegrave},    {0x0311, XKB_KEY_dead_invertedbreve},
    {0x0313, XKB_KEY_dead_abovecomma},     {0x0314, XKB_KEY_dead_abovereversedcomma},
    {0x031B, XKB_KEY_dead_horn},           {0x0323, XKB_KEY_dead_belowdot},
    {0x0324, XKB_KEY_dead_belowdiaeresis}, {0x0325, XKB_KEY_dead_belowring},
    {0x0326, XKB_KEY_dead_belowcomma},     {0x0327, XKB_KEY_dead_cedilla},
    {0x0328, XKB_KEY_dead_ogonek},         {0x032D, XKB_KEY_dead_belowcircumflex},
    {0x032E, XKB_KEY_dead_belowbreve},     {0x0330, XKB_KEY_dead_belowtilde},
    {0x0331, XKB_KEY_dead_belowmacron},    {0x0345, XKB_KEY_dead_iota},
}};

// ASCII's signs that stand for a mark on their own and have no decomposition.
constexpr std::array<std::pair<char32_t, char32_t>, 5> kAsciiMarks{{
    {U'`', 0x0300},
    {U'\'', 0x0301},
    {U'^', 0x0302},
    {U'~', 0x0303},
    {U'"', 0x0308},
}};

std::optional<xkb_keysym_t> dead_key(char32_t mark) {
    for (const auto& [m, sym] : kDeadKeys)
        if (m == mark) return sym;
    return std::nullopt;
}

// The code points of a decomposition of `cp` by ICU's `normalizer`, whole or one step (raw);
// empty when it has none.
std::u32string decomposition(const UNormalizer2* normalizer, char32_t cp, bool raw) {
    UChar buf[32];
    UErrorCode err = U_ZERO_ERROR;
    const int32_t n = raw ? unorm2_getRawDecomposition(normalizer, static_cast<UChar32>(cp), buf, 32, &err)
                          : unorm2_getDecomposition(normalizer, static_cast<UChar32>(cp), buf, 32, &err);
    std::u32string out;
    if (U_FAILURE(err) || n <= 0) return out;
    for (int32_t i = 0; i < n;) {
        UChar32 c = 0;
        U16_NEXT(buf, i, n, c);
        out.push_back(static_cast<char32_t>(c));
    }
    return out;
}

const UNormalizer2* nfd() {
    UErrorCode err = U_ZERO_ERROR;
    const UNormalizer2* n = unorm2_getNFDInstance(&err);
    return U_SUCCESS(err) ? n : nullptr;
}

const UNormalizer2* nfkd() {
    UErrorCode err = U_ZERO_ERROR;
    const UNormalizer2* n = unorm2_getNFKDInstance(&err);
    return U_SUCCESS(err) ? n : nullptr;
}

bool keypad(xkb_keysym_t sym) {
    return sym >= XKB_KEY_KP_Space && sym <= XKB_KEY_KP_9;
}

// The keys of one layout group as the compositor's seat has it: the group locked, nothing down
// but `held`.
class Group {
public:
    Group(xkb_keymap* km, xkb_layout_index_t group, std::span<const std::uint32_t> held)
        : km_(km), group_(group), held_(held.begin(), held.end()) {
        const auto shift = modifier_key({XKB_KEY_Shift_L, XKB_KEY_Shift_R}, KEY_LEFTSHIFT);
        const auto level3 = modifier_key({XKB_KEY_ISO_Level3_Shift}, KEY_RIGHTALT);
        const auto level5 = modifier_key({XKB_KEY_ISO_Level5_Shift}, 0);
        // Fewest modifiers first; Shift before AltGr, as a person presses them.
        const std::array<std::optional<std::uint32_t>, 3> keys{shift, level3, level5};
        for (unsigned count = 0; count <= keys.size(); ++count)
            for (unsigned mask = 0; mask < (1u << keys.size()); ++mask) {
                if (unsigned(__builtin_popcount(mask)) != count) continue;
                std::vector<std::uint32_t> combo;
                bool ok = true;
                for (unsigned i = 0; i < keys.size() && ok; ++i) {
                    if (!(mask & (1u << i))) continue;
                    ok = keys[i].has_value();
                    if (ok && std::find(held_.begin(), held_.end(), *keys[i]) == held_.end())
                        combo.push_back(*keys[i]);
                }
                if (ok && std::find(combos_.begin(), combos_.end(), combo) == combos_.end())
                    combos_.push_back(std::move(combo));
            }
    }

    // The stroke of the best key whose level gives a keysym for which `wanted` holds, in this
    // group with the level's modifiers: fewest modifiers first, then the lowest key. The keysym
    // comes with it.
    template <class Wanted>
    std::optional<std::pair<KeyStroke, xkb_keysym_t>> find(Wanted wanted) const {
        std::optional<std::pair<KeyStroke, xkb_keysym_t>> best;
        each_key_level(km_, group_,
                       [&](xkb_keycode_t kc, xkb_level_index_t, std::span<const xkb_keysym_t> syms) {
                           if (keypad(sym_at(kc, 0)) || syms.size() != 1 || !wanted(syms[0])) return false;
                           for (const auto& combo : combos_) {
                               if (best && combo.size() >= best->first.modifiers.size()) break;
                               if (yields(kc, combo) != syms[0]) continue;
                               best = std::pair{KeyStroke{kc - kEvdevOffset, combo}, syms[0]};
                               break;
                           }
                           return false;
                       });
        return best;
    }

private:
    xkb_keysym_t sym_at(xkb_keycode_t kc, xkb_level_index_t level) const {
        const xkb_keysym_t* syms = nullptr;
        return xkb_keymap_key_get_syms_by_level(km_, kc, group_, level, &syms) == 1 ? syms[0]
                                                                                    : XKB_KEY_NoSymbol;
    }

    // The key whose base level is one of `syms`: `preferred` (where a PC keyboard has it) when it
    // is one, else the lowest.
    std::optional<std::uint32_t> modifier_key(std::initializer_list<xkb_keysym_t> syms,
                                              std::uint32_t preferred) const {
        std::optional<std::uint32_t> first;
        each_key_level(km_, group_,
                       [&](xkb_keycode_t kc, xkb_level_index_t level, std::span<const xkb_keysym_t> base) {
                           if (level != 0 || base.size() != 1 ||
                               std::find(syms.begin(), syms.end(), base[0]) == syms.end())
                               return false;
                           if (kc - kEvdevOffset == preferred)
                               first = preferred;
                           else if (!first)
                               first = kc - kEvdevOffset;
                           return first == preferred;
                       });
        return first;
    }

    // What key `kc` gives with `held` and `mods` down, or NoSymbol when not one keysym.
    xkb_keysym_t yields(xkb_keycode_t kc, std::span<const std::uint32_t> mods) const {
        std::unique_ptr<xkb_state, decltype(&xkb_state_unref)> state(xkb_state_new(km_), xkb_state_unref);
        if (!state) return XKB_KEY_NoSymbol;
        xkb_state_update_mask(state.get(), 0, 0, 0, 0, 0, group_);
        for (const std::uint32_t k : held_) xkb_state_update_key(state.get(), k + kEvdevOffset, XKB_KEY_DOWN);
        for (const std::uint32_t k : mods) xkb_state_update_key(state.get(), k + kEvdevOffset, XKB_KEY_DOWN);
        const xkb_keysym_t* syms = nullptr;
        return xkb_state_key_get_syms(state.get(), kc, &syms) == 1 ? syms[0] : XKB_KEY_NoSymbol;
    }

    xkb_keymap* km_;
    xkb_layout_index_t group_;
    std::vector<std::uint32_t> held_;
    std::vector<std::vector<std::uint32_t>> combos_;
};

// Whether `syms`, typed in order, compose into `cp` and nothing else.
bool composes(xkb_compose_table* table, std::span<const xkb_keysym_t> syms, char32_t cp) {
    std::unique_ptr<xkb_compose_state, decltype(&xkb_compose_state_unref)> state(
        xkb_compose_state_new(table, XKB_COMPOSE_STATE_NO_FLAGS), xkb_compose_state_unref);
    if (!state) return false;
    for (std::size_t i = 0; i < syms.size(); ++i) {
        if (xkb_compose_state_feed(state.get(), syms[i]) != XKB_COMPOSE_FEED_ACCEPTED) return false;
        const xkb_compose_status want = i + 1 < syms.size() ? XKB_COMPOSE_COMPOSING : XKB_COMPOSE_COMPOSED;
        if (xkb_compose_state_get_status(state.get()) != want) return false;
    }
    char got[16];
    const int n = xkb_compose_state_get_utf8(state.get(), got, sizeof got);
    std::string want;
    core::unicode::append_utf8(want, cp);
    return n > 0 && std::string_view(got, static_cast<std::size_t>(n)) == want;
}

// One key of a dead-key sequence: a keysym the key must give exactly, or a character.
struct Part {
    xkb_keysym_t sym = XKB_KEY_NoSymbol;
    char32_t ch = 0;
};

std::optional<std::vector<KeyStroke>> sequence(const Group& group, xkb_compose_table* table,
                                               std::span<const Part> parts, char32_t cp) {
    std::vector<KeyStroke> strokes;
    std::vector<xkb_keysym_t> syms;
    for (const Part& p : parts) {
        auto found = p.ch ? group.find([&](xkb_keysym_t s) { return xkb_keysym_to_utf32(s) == p.ch; })
                          : group.find([&](xkb_keysym_t s) { return s == p.sym; });
        if (!found) return std::nullopt;
        strokes.push_back(std::move(found->first));
        syms.push_back(found->second);
    }
    if (!composes(table, syms, cp)) return std::nullopt;
    return strokes;
}

// The dead-key sequences that may type `cp`, fewest keys first.
std::vector<std::vector<Part>> dead_key_sequences(char32_t cp) {
    std::vector<std::vector<Part>> out;
    const auto marks_of = [](std::u32string_view marks) {
        std::vector<xkb_keysym_t> dead;
        for (const char32_t m : marks) {
            const auto d = dead_key(m);
            if (!d) return std::vector<xkb_keysym_t>();
            dead.push_back(*d);
        }
        return dead;
    };
    if (const UNormalizer2* canonical = nfd()) {
        // One step: a dead key on a character the layout may have (ấ as ´ on â).
        const std::u32string raw = decomposition(canonical, cp, true);
        if (raw.size() == 2) {
            if (const auto dead = dead_key(raw[1])) out.push_back({{*dead, 0}, {XKB_KEY_NoSymbol, raw[0]}});
        }
        // The base with every mark's dead key before it, in either order.
        const std::u32string full = decomposition(canonical, cp, false);
        if (full.size() == 3) {
            const std::vector<xkb_keysym_t> dead = marks_of(std::u32string_view(full).substr(1));
            if (!dead.empty()) {
                out.push_back({{dead[1], 0}, {dead[0], 0}, {XKB_KEY_NoSymbol, full[0]}});
                out.push_back({{dead[0], 0}, {dead[1], 0}, {XKB_KEY_NoSymbol, full[0]}});
            }
        }
    }
    // A mark's own sign (´ is a space with an acute accent; ASCII's have no decomposition): its
    // dead key with a space, or twice.
    std::optional<char32_t> mark;
    for (const auto& [sign, m] : kAsciiMarks)
        if (sign == cp) mark = m;
    if (const UNormalizer2* compat = nfkd(); compat && !mark) {
        const std::u32string d = decomposition(compat, cp, false);
        if (d.size() == 2 && d[0] == U' ') mark = d[1];
    }
    if (mark) {
        if (const auto dead = dead_key(*mark)) {
            out.push_back({{*dead, 0}, {XKB_KEY_space, 0}});
            out.push_back({{*dead, 0}, {*dead, 0}});
        }
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.size() < b.size(); });
    return out;
}

}  // namespace

std::optional<ComposeTable> ComposeTable::from_environment() {
    const char* locale = nullptr;
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* v = std::getenv(name);
        if (v && *v) {
            locale = v;
            break;
        }
    }
    return from_locale(locale ? locale : "C");
}

std::optional<ComposeTable> ComposeTable::from_locale(const char* locale) {
    xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_DEFAULT_INCLUDES);
    if (!ctx) return std::nullopt;
    xkb_compose_table* table = xkb_compose_table_new_from_locale(ctx, locale, XKB_COMPOSE_COMPILE_NO_FLAGS);
    xkb_context_unref(ctx);
    if (!table) return std::nullopt;
    return ComposeTable(table);
}

std::optional<std::vector<KeyStroke>> strokes_for_char(const XkbKeymap& keymap, xkb_layout_index_t group,
                                                       const ComposeTable* compose, char32_t cp,
                                                       std::span<const std::uint32_t> held) {
    xkb_keymap* km = keymap.get();
    if (!km || group >= xkb_keymap_num_layouts(km)) return std::nullopt;
    const Group keys(km, group, held);
    if (auto direct = keys.find([&](xkb_keysym_t s) { return xkb_keysym_to_utf32(s) == cp; }))
        return std::vector<KeyStroke>{std::move(direct->first)};
    if (!compose) return std::nullopt;
    for (const auto& parts : dead_key_sequences(cp))
        if (auto strokes = sequence(keys, compose->get(), parts, cp)) return strokes;
    return std::nullopt;
}

}  // namespace telvano::platform::wayland
