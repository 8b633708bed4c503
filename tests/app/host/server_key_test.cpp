/*
 * Checks how the text of a server key becomes 32 bytes, what is said when it cannot, and which key
 * is used when none is given. The inputs are variations on one constant of 64 hex digits, compared
 * with the bytes that a test helper makes of it. The built-in key must pass the same parser.
 */
#include "host/server_key.hpp"

#include <gtest/gtest.h>

#include "support/bytes.hpp"

using namespace telvano::app::host;

namespace {

const std::string key_hex = "00112233445566778899aabbccddeeff0123456789abcdeffedcba9876543210";

ServerKey key_bytes() {
    return telvano::test::hex_array<32>(key_hex);
}

std::string upper(std::string s) {
    // toupper is undefined for negative values other than EOF, and char may be signed, so the
    // value goes through unsigned char.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

TEST(ServerKey, ParsesHexWithWhiteSpaceAndEitherCase) {
    const std::string inputs[] = {
        key_hex,
        "  " + key_hex + " \t\n",
        "\u3000" + key_hex + "\u3000",  // ideographic space is Unicode white space too
        upper(key_hex),
    };
    for (const auto& text : inputs) {
        auto r = parse_server_key(text);
        ASSERT_TRUE(r) << text << ": " << r.error().text();
        EXPECT_EQ(*r, key_bytes()) << text;
    }
}

TEST(ServerKey, RefusesBadTextWithTheRightMessage) {
    // Digits are judged before length: "zz", 62 digits and "00" make 66 characters, yet the answer
    // is "not hexadecimal". The text with a blank inside has 30 + 1 + 33 = 64 characters, so only
    // the blank can fail it.
    const std::string not_hex = "chave do servidor não é hexadecimal válido";
    const std::string wrong_size = "chave do servidor deve ter 32 bytes (64 caracteres hex)";
    const struct {
        std::string text;
        const std::string& error;
    } cases[] = {
        {key_hex.substr(0, 63), not_hex},  // odd length
        {key_hex.substr(0, 62), wrong_size},
        {"", wrong_size},
        {"   ", wrong_size},
        {key_hex + "00", wrong_size},
        {"g" + key_hex.substr(1), not_hex},
        {key_hex.substr(0, 62) + "0x", not_hex},
        {key_hex.substr(0, 62) + "é", not_hex},  // two bytes, even length, not digits
        {key_hex.substr(0, 30) + " " + key_hex.substr(30, 33), not_hex},  // a blank inside
        {"zz" + key_hex.substr(0, 62) + "00", not_hex},                   // a bad digit wins over the length
    };
    for (const auto& c : cases) {
        auto r = parse_server_key(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().text(), c.error) << c.text;
        EXPECT_EQ(r.error().chain().size(), 1u) << c.text;
    }
}

TEST(ServerKey, BuiltInKeyIsTheBuildSettingAndStandsInOnlyWhenAbsent) {
    const std::string_view builtin = builtin_server_key();
    EXPECT_EQ(builtin.size(), 64u);
    EXPECT_EQ(builtin.find_first_not_of("0123456789abcdef"), std::string_view::npos);
    EXPECT_TRUE(parse_server_key(builtin));
    // Only nullopt brings in the built-in key; a text that is present is handed back as given.
    EXPECT_EQ(effective_server_key(std::nullopt), builtin_server_key());
    EXPECT_EQ(effective_server_key(std::string("")), "");
    EXPECT_EQ(effective_server_key(key_hex), key_hex);
}
