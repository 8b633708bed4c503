#include "ui/text_fit.hpp"

#include <gtest/gtest.h>

#include <string>

#include "telvano/core/text/unicode.hpp"

namespace {

// One unit per code point, so that a character of several bytes or code points shows.
float code_points(std::string_view text) {
    return static_cast<float>(telvano::core::unicode::char_count(text));
}

}  // namespace

TEST(ShortenMiddle, KeepsTheStartAndTheEndOnCharacterBoundaries) {
    const struct {
        std::string text;
        float max;
        std::string shown;
    } cases[] = {
        {"relatório.pdf", 13, "relatório.pdf"},
        {"abcdefghij", 5, "ab…ij"},
        {"abcdefghij", 6, "abc…ij"},
        // Two-byte letters are kept or left out whole.
        {"ação é ótima.txt", 8, "ação…txt"},
        {"çççççççç", 4, "çç…ç"},
        // A letter and its combining accent are one character.
        {"re\u0301sume\u0301.pdf", 6, "re\u0301…df"},
        {"re\u0301sume\u0301.pdf", 3, "r…f"},
        {"abc", 1, "…"},
        {"abc", 0, "…"},
        {"", 0, ""},
        // Bytes that are not UTF-8 show as U+FFFD, also when the text fits.
        {"a\xff"
         "b",
         3, "a\uFFFDb"},
        {"ab\xff"
         "cdef",
         5, "ab…ef"},
    };
    for (const auto& c : cases) {
        const std::string shown = telvano::app::ui::shorten_middle(c.text, c.max, code_points);
        EXPECT_EQ(shown, c.shown) << c.text << " in " << c.max;
        EXPECT_TRUE(telvano::core::unicode::valid_utf8(shown)) << c.text;
    }
}
