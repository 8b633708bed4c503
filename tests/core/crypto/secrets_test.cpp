/*
 * Checks how a secret's key becomes a name in two kinds of store: a credential entry, which takes
 * nearly any text within a length limit, and a file in a vault folder, which takes a narrow set of
 * characters. Refusals come back as errors whose texts are compared too, since they quote the
 * offending key.
 */
#include "telvano/core/crypto/secrets.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace telvano::core;
namespace sec = telvano::core::secrets;

namespace {

TEST(CredentialEntry, DescribesTheKeyAndTheProjectWord) {
    struct Case {
        std::string key, target;
    } cases[] = {
        {"device-key", "device-key.telvano"},
        {"unattended", "unattended.telvano"},
        // The per-user vault has no key rule: a dot in the key gives two dots in the target.
        {"a.b", "a.b.telvano"},
        {"chave com espaço", "chave com espaço.telvano"},
    };
    for (const auto& c : cases) {
        auto e = sec::credential_entry(c.key);
        ASSERT_TRUE(e) << c.key;
        EXPECT_EQ(e->target_name, c.target);
        EXPECT_EQ(e->username, c.key);
        EXPECT_TRUE(e->target_alias.empty());
        EXPECT_FALSE(e->comment.empty());
        EXPECT_LE(e->comment.size(), sec::kMaxComment);
    }
}

TEST(CredentialEntry, LimitsAndUnusableKeys) {
    // The key is used unchanged as the username, so the username limit of 513 is met by the key's
    // own length. The target, 8 bytes longer, is still accepted at 521.
    EXPECT_TRUE(sec::credential_entry(std::string(513, 'k')));
    auto too_long = sec::credential_entry(std::string(514, 'k'));
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().message(),
              "cofre de segredos: Attribute 'username' is longer than platform limit of 513 chars");

    const Bytes at_limit(2560, 7), over(2561, 7);
    EXPECT_TRUE(sec::check_secret_size(at_limit));
    auto refused = sec::check_secret_size(over);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(CoreError::Kind::Secrets));
    EXPECT_EQ(refused.error().text(), "Attribute 'secret' is longer than platform limit of 2560 chars");

    // A credential is named by text: no invalid UTF-8, no NUL.
    for (std::string key : {std::string("a\xff"), std::string("a\0b", 3)}) {
        // The second key is built with an explicit length of 3; without it the string would end at
        // the NUL and be the valid key "a".
        auto e = sec::credential_entry(key);
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error().text().rfind("chave inválida: ", 0), 0u) << e.error().text();
    }
}

TEST(FileKeyRule, AcceptsOnlyLettersDigitsDashUnderscore) {
    for (std::string key : {"device-key", "unattended", "A-Za-z0-9_", "x"}) {
        auto p = sec::entry_path("/v", key);
        ASSERT_TRUE(p) << key;
        EXPECT_EQ(*p, std::filesystem::path("/v") / (key + ".bin"));
        EXPECT_EQ(sec::temp_path(*p), std::filesystem::path("/v") / (key + ".tmp"));
    }
    // The shown key is made printable, so the stray byte FF appears as U+FFFD (EF BF BD). An empty
    // key leaves just the prefix with its trailing space.
    struct Bad {
        std::string key, shown;
    } bad[] = {
        {"", "chave inválida: "},
        {"a.b", "chave inválida: a.b"},
        {"a b", "chave inválida: a b"},
        {"a/b", "chave inválida: a/b"},
        {"..", "chave inválida: .."},
        {"ção", "chave inválida: ção"},
        {"a\xff", "chave inválida: a\xEF\xBF\xBD"},
    };
    for (const auto& b : bad) {
        EXPECT_FALSE(sec::valid_file_key(b.key));
        auto p = sec::entry_path("/v", b.key);
        ASSERT_FALSE(p) << b.key;
        EXPECT_EQ(p.error().message(), "cofre de segredos: " + b.shown);
    }
}

}  // namespace
