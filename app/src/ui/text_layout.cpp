/*
 * Turns UTF-8 text into lines ready to draw. layout_text splits at newlines and layout_paragraph
 * handles each piece. A paragraph without right-to-left characters is just mapped to toolkit
 * characters and wrapped; otherwise it goes through UTF-16 for Arabic shaping, is wrapped in
 * toolkit UTF-8, and each line is then reordered by ICU. Wrapping comes before reordering because
 * lines must be cut in reading order.
 */
#include "ui/text_layout.hpp"

#include <imgui.h>
#include <imgui_internal.h>
#include <unicode/ubidi.h>
#include <unicode/ushape.h>
#include <unicode/utf16.h>

#include <memory>

#include "telvano/core/text/unicode.hpp"
#include "ui/stand_ins.hpp"

namespace telvano::app::ui {
namespace {

// Scripts written right to left (Hebrew to N'Ko and the Arabic forms, and their planes' blocks).
bool right_to_left(char32_t cp) {
    return (cp >= 0x0590 && cp <= 0x08FF) || (cp >= 0xFB1D && cp <= 0xFDFF) ||
           (cp >= 0xFE70 && cp <= 0xFEFF) || (cp >= 0x10800 && cp <= 0x10FFF) ||
           (cp >= 0x1E800 && cp <= 0x1EFFF);
}

std::u16string to_utf16(std::string_view utf8, bool& any_rtl) {
    std::u16string out;
    for (std::size_t i = 0; i < utf8.size();) {
        const std::size_t len = core::unicode::valid_sequence_at(utf8, i);
        char32_t cp = U'\uFFFD';
        if (len == 0) {
            ++i;
        } else {
            core::unicode::decode_at(utf8, i, cp);
            i += len;
        }
        // Once set, the flag stays set: a single right-to-left character sends the whole paragraph
        // through shaping and reordering.
        any_rtl = any_rtl || right_to_left(cp);
        if (cp > 0xFFFF) {
            // Above U+FFFF a character takes two units: U+1F600 becomes D83D DE00.
            out.push_back(static_cast<char16_t>(U16_LEAD(cp)));
            out.push_back(static_cast<char16_t>(U16_TRAIL(cp)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

// UTF-16 in toolkit characters; `at[k]` is the UTF-16 index where byte k of the result starts
// its character (one more entry: the end).
std::string to_toolkit_utf8(std::u16string_view text, std::vector<std::int32_t>* at = nullptr) {
    std::string out;
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        const std::int32_t start = i;
        UChar32 cp = 0;
        U16_NEXT(text.data(), i, length, cp);
        // An unpaired surrogate has no UTF-8 form, so it becomes U+FFFD.
        core::unicode::append_utf8(out,
                                   toolkit_char(U_IS_SURROGATE(cp) ? U'\uFFFD' : static_cast<char32_t>(cp)));
        // Fills the bytes just appended with their character's index: "aé" gives 0, 1, 1, and the
        // final entry 2.
        if (at) at->resize(out.size(), start);
    }
    if (at) at->push_back(length);
    return out;
}

struct BidiClose {
    void operator()(UBiDi* b) const { ubidi_close(b); }
};
using Bidi = std::unique_ptr<UBiDi, BidiClose>;

// Byte ranges of `text` for its lines, as the toolkit wraps: at spaces where it can, blanks at
// the start of a following line dropped.
std::vector<std::pair<std::size_t, std::size_t>> wrap(const std::string& text, const ImFont* font, float size,
                                                      float width) {
    // Lines are half-open byte ranges. Empty text still passes once through the loop and yields
    // (0, 0), so a blank paragraph keeps its line.
    std::vector<std::pair<std::size_t, std::size_t>> lines;
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    const char* s = begin;
    if (font == nullptr || width <= 0) return {{0, text.size()}};
    const float scale = size / font->FontSize;
    do {
        const char* cut = font->CalcWordWrapPositionA(scale, s, end, width);
        if (cut == s && cut < end) {
            // Not even one character fits: it takes a line of its own.
            unsigned int c = 0;
            // Stepping over a whole UTF-8 character keeps its bytes together and guarantees
            // progress; with the cut left at `s` the loop would not end.
            cut += ImTextCharFromUtf8(&c, cut, end);
        }
        lines.emplace_back(static_cast<std::size_t>(s - begin), static_cast<std::size_t>(cut - begin));
        s = cut;
        while (s < end && (*s == ' ' || *s == '\t')) ++s;
    } while (s < end);
    return lines;
}

void layout_paragraph(std::string_view utf8, const ImFont* font, float size, float width,
                      std::vector<DrawnLine>& out) {
    bool any_rtl = false;
    std::u16string logical = to_utf16(utf8, any_rtl);
    if (!any_rtl) {
        const std::string text = to_toolkit(utf8);
        for (const auto& [a, b] : wrap(text, font, size, width))
            out.push_back({text.substr(a, b - a), false});
        return;
    }
    UErrorCode status = U_ZERO_ERROR;
    const auto length = static_cast<std::int32_t>(logical.size());
    // Shaping swaps letters for their joined forms and may merge lam and alef into one, so the
    // result fits in the input's length and can be shorter.
    std::u16string shaped(logical.size(), u'\0');
    const std::int32_t shaped_length = u_shapeArabic(
        reinterpret_cast<const UChar*>(logical.data()), length, reinterpret_cast<UChar*>(shaped.data()),
        length, U_SHAPE_LETTERS_SHAPE | U_SHAPE_TEXT_DIRECTION_LOGICAL, &status);
    if (U_FAILURE(status)) {
        // If shaping fails, the letters stay unjoined but are still wrapped and reordered.
        shaped = logical;
    } else {
        shaped.resize(static_cast<std::size_t>(shaped_length));
    }
    std::vector<std::int32_t> at;
    const std::string text = to_toolkit_utf8(shaped, &at);
    status = U_ZERO_ERROR;
    Bidi para(ubidi_open());
    Bidi line(ubidi_open());
    // The base direction comes from the first strongly directional character, left to right if
    // there is none. ICU keeps a pointer to `shaped`, which must stay unchanged and outlive both
    // bidi objects. An odd paragraph level means right to left.
    ubidi_setPara(para.get(), reinterpret_cast<const UChar*>(shaped.data()),
                  static_cast<std::int32_t>(shaped.size()), UBIDI_DEFAULT_LTR, nullptr, &status);
    const bool rtl = U_SUCCESS(status) && (ubidi_getParaLevel(para.get()) & 1) != 0;
    // Trailing blanks are cut before reordering, which in a right-to-left paragraph would move
    // them to the left edge.
    for (auto [a, b] : wrap(text, font, size, width)) {
        while (b > a && (text[b - 1] == ' ' || text[b - 1] == '\t')) --b;
        // Each line works on its own copy of the status: a failed paragraph analysis carries over
        // to every line, while one line's failure does not spoil the next.
        UErrorCode s = status;
        // The wrap's byte offsets are turned into UTF-16 indices through `at`, since ICU counts in
        // UTF-16 units.
        ubidi_setLine(para.get(), at[a], at[b], line.get(), &s);
        std::u16string visual(static_cast<std::size_t>(at[b] - at[a]) + 1, u'\0');
        const std::int32_t n = U_SUCCESS(s)
                                   ? ubidi_writeReordered(line.get(), reinterpret_cast<UChar*>(visual.data()),
                                                          static_cast<std::int32_t>(visual.size()),
                                                          UBIDI_DO_MIRRORING | UBIDI_REMOVE_BIDI_CONTROLS, &s)
                                   : 0;
        if (U_FAILURE(s)) {
            // Without a visual order the line is still shown, in its logical order.
            out.push_back({text.substr(a, b - a), rtl});
            continue;
        }
        visual.resize(static_cast<std::size_t>(n));
        out.push_back({to_toolkit_utf8(visual), rtl});
    }
}

}  // namespace

// "a\n\nb" gives three paragraphs, the middle one an empty line; a newline at the end likewise
// adds an empty last line.
std::vector<DrawnLine> layout_text(std::string_view utf8, const ImFont* font, float size, float width) {
    std::vector<DrawnLine> out;
    for (std::size_t start = 0;;) {
        const std::size_t end = utf8.find('\n', start);
        layout_paragraph(
            utf8.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start), font,
            size, width, out);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

}  // namespace telvano::app::ui
