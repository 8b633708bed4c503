/*
 * Feeds lossy_utf8 a table of intact, truncated, overlong and surrogate byte strings, and checks
 * both the exact replacement text and that the result passes valid_utf8.
 */
#include "telvano/core/text/unicode.hpp"

#include <gtest/gtest.h>

namespace telvano::core::unicode {
namespace {

TEST(LossyUtf8, ReplacesEveryInvalidByteAndKeepsValidSequences) {
    struct Case {
        std::string in, out;
    };
    // Each rejected byte gets its own U+FFFD (EF BF BD): the three bytes of the surrogate become
    // three replacements.
    const Case cases[] = {
        {"plain.txt", "plain.txt"},
        {"relat\xC3\xB3rio", "relat\xC3\xB3rio"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"\xC3", "\xEF\xBF\xBD"},                              // cut sequence at the end
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},              // overlong slash
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!"},
        {"", ""},
    };
    for (const auto& c : cases) {
        const auto got = lossy_utf8(c.in);
        EXPECT_EQ(got, c.out) << c.in;
        EXPECT_TRUE(valid_utf8(got));
    }
}

}  // namespace
}  // namespace telvano::core::unicode
