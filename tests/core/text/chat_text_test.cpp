/*
 * Pins down what chat sanitising removes, keeps and trims, and how it limits length. The first
 * test runs a table of inputs against exact results; the second uses long inputs to show that the
 * cap counts characters, not bytes, and how it interacts with removal and trimming.
 */
#include "telvano/core/text/chat_text.hpp"

#include <gtest/gtest.h>

#include "telvano/core/text/unicode.hpp"

using telvano::core::session::sanitize_chat;

namespace {

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

TEST(ChatText, Sanitising) {
    // An absent result means nothing was left after cleaning, which is distinct from an empty
    // string.
    struct Case {
        std::string in;
        std::optional<std::string> out;
        const char* what;
    };
    // The NUL row passes a length of 3 because building a string from the bare literal would stop
    // at the NUL. In the last row 0xFF can never occur in UTF-8 and 0xC3 lacks its continuation
    // byte.
    const Case cases[] = {
        {"", std::nullopt, "empty"},
        {"  \n \n\t ", std::nullopt, "spaces and line feeds only"},
        {"\x01\x02\r\x1b\x7f\xC2\x80\xC2\x9F", std::nullopt, "controls only"},
        {"\u202E\u2066", std::nullopt, "direction controls only"},
        {"\u3000\u00A0\u2028 ", std::nullopt, "Unicode spaces only"},
        {"  olá  ", "olá", "trimmed"},
        {"linha 1\r\nlinha 2", "linha 1\nlinha 2", "CR LF becomes LF"},
        {"a\tb", "a\tb", "inner tab stays"},
        {"ana\u202Egpj.exe", "anagpj.exe", "override removed, order kept"},
        {"\u202A\u202B\u202C\u202D\u202Ex\u2066\u2067\u2068\u2069", "x",
         "every embedding and isolate removed"},
        {"a\u200Eb\u200Fc\u061Cd\u200Be", "a\u200Eb\u200Fc\u061Cd\u200Be", "marks and zero-width pass"},
        {std::string("a\0b", 3), "ab", "NUL removed"},
        {"\xC2\xA0olá\u3000", "olá", "no-break and ideographic spaces trimmed"},
        {"x\xC2\x85y", "xy", "C1 NEL removed"},
        {"ok\xFF\xC3", "ok", "bytes that are not UTF-8 dropped"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sanitize_chat(c.in), c.out) << c.what;
    }
}

TEST(ChatText, LengthCap) {
    struct Case {
        std::string in;
        std::string out;
        const char* what;
    };
    // In the row with leading spaces, the cap keeps 10 spaces and 3990 letters, and trimming then
    // leaves 3990. In the "\rb" row the removed CR uses no place, so b becomes character 4000.
    const Case cases[] = {
        {repeat("a", 5000), repeat("a", 4000), "5,000 letters"},
        {repeat("ã", 5000), repeat("ã", 4000), "5,000 two-byte letters"},
        {repeat("a", 3999) + "\rb", repeat("a", 3999) + "b", "a dropped character does not count"},
        {repeat(" ", 10) + repeat("a", 4000), repeat("a", 3990), "the cap comes before trimming"},
        {repeat("a", 4000) + "\u202E", repeat("a", 4000), "the walk stops at the cap"},
        {repeat("\xF0\x9F\x98\x80", 4001), repeat("\xF0\x9F\x98\x80", 4000), "four-byte characters"},
    };
    for (const auto& c : cases) {
        const auto out = sanitize_chat(c.in);
        // ASSERT ends the test here on an absent result, so the dereference below is not reached.
        ASSERT_TRUE(out) << c.what;
        EXPECT_EQ(*out, c.out) << c.what;
        EXPECT_LE(telvano::core::unicode::char_count(*out), 4000u) << c.what;
    }
    // 4000 characters of four bytes each make 16,000 bytes.
    EXPECT_EQ(sanitize_chat(repeat("\xF0\x9F\x98\x80", 4000))->size(), 16'000u);
}

}  // namespace
