/*
 * Checks password hashing from the raw Argon2id call up to the device-salted key, then the
 * handling of that key and the generator of session passwords. Fixed outputs pin the parameters
 * and the salt layout, so a change that would make stored keys useless fails here. The
 * out-of-memory test works in a forked child, because the address-space limit applies to a whole
 * process.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>

#include "support/bytes.hpp"
#include "telvano/core/crypto/crypto.hpp"
#include "telvano/core/crypto/id.hpp"
#include "telvano/core/crypto/labels.hpp"

using namespace telvano::core;
using telvano::test::seq;
using telvano::test::to_hex;

namespace {

// Computed with the Argon2 reference implementation (argon2id, v=19, m=19456, t=2, p=1): a
// libsodium that ran with other parameters or more lanes would give another key.
TEST(Argon2id, MatchesTheReferenceImplementationWithOneLane) {
    crypto::Salt salt;
    const auto s = seq(0, 16);
    std::copy(s.begin(), s.end(), salt.begin());
    auto key = crypto::argon2id("correct horse battery staple", salt);
    ASSERT_TRUE(key);
    EXPECT_EQ(to_hex(key->view()), "818259b6310026a8e0dbac5d2e6927abcfdb07b32258fac4f61b18b80f929085");
}

TEST(HashPassword, SaltIsTheLabelAndTheDeviceIdLittleEndian) {
    const std::array<std::uint8_t, 4> le = {0x15, 0xCD, 0x5B, 0x07};  // 123456789
    const auto digest = crypto::sha256({crypto::as_bytes(labels::kPasswordSalt), le});
    const auto salt = crypto::password_salt(DeviceId{123456789});
    // The salt is the first 16 bytes of the 32-byte digest.
    EXPECT_TRUE(std::equal(salt.begin(), salt.end(), digest.begin()));
    EXPECT_EQ(to_hex(salt), "7d133bd6c4b1be0e6f128dd92d12da9a");
    EXPECT_NE(to_hex(crypto::password_salt(DeviceId{123456780})), to_hex(salt));
}

TEST(HashPassword, KeyDependsOnPasswordAndDevice) {
    const std::string pw = "correct horse battery staple";
    auto a = crypto::hash_password(pw, DeviceId{123456789});
    auto again = crypto::hash_password(pw, DeviceId{123456789});
    auto other_device = crypto::hash_password(pw, DeviceId{123456788});
    auto other_password = crypto::hash_password("correct horse battery stapler", DeviceId{123456789});
    ASSERT_TRUE(a && again && other_device && other_password);
    // A fixed value catches a change that comparing two fresh results would miss, since both would
    // change together.
    EXPECT_EQ(to_hex(a->view()), "0a35d70b60f75b5d19a30252b083598798171ab3f14d1285e80c1d91891c4c5a");
    EXPECT_EQ(to_hex(again->view()), to_hex(a->view()));
    EXPECT_NE(to_hex(other_device->view()), to_hex(a->view()));
    EXPECT_NE(to_hex(other_password->view()), to_hex(a->view()));
}

// Linux reports the size in kB. stoull skips the blanks after the colon and stops at the unit, so
// "VmSize: 5000 kB" gives 5,120,000 bytes. Returns 0 if the line is not found.
std::size_t mapped_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
    return 0;
}

// When the 19 MiB cannot be had, the result is an error, never a key of zeros.
TEST(HashPassword, OutOfMemoryIsAnError) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Leave a few MiB of room for the child itself, far below what Argon2id needs.
        const rlim_t limit = mapped_bytes() + 4 * 1024 * 1024;
        const rlimit rl{limit, limit};
        // The exit code carries the outcome to the parent: 3 means the limit could not be set, 1 a
        // key came back, 2 some other error, 0 the expected one. _exit skips the exit handlers and
        // buffered output copied from the parent.
        if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(3);
        auto key = crypto::hash_password("password", DeviceId{123456789});
        _exit(key ? 1 : key.error() == CoreError::crypto() ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal, such as an abort on failed allocation, stops the test here,
    // before its exit code is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(PasswordKey, CopiesAreExplicitAndMovesWipeTheSource) {
    static_assert(!std::is_copy_constructible_v<PasswordKey> && !std::is_copy_assignable_v<PasswordKey>);
    auto key = crypto::hash_password("x", DeviceId{100000000});
    ASSERT_TRUE(key);
    PasswordKey copy = key->clone();
    EXPECT_EQ(to_hex(copy.view()), to_hex(key->view()));
    const std::string before = to_hex(key->view());
    PasswordKey moved = std::move(*key);
    EXPECT_EQ(to_hex(moved.view()), before);
    // Reading the moved-from key is deliberate: 64 zero digits are its 32 bytes, now wiped.
    EXPECT_EQ(to_hex(key->view()), std::string(64, '0'));
}

TEST(SessionPassword, TenCharactersFromTheAlphabetEvenlyDrawn) {
    std::map<char, int> counts;
    constexpr int kDraws = 20'000;
    for (int i = 0; i < kDraws; ++i) {
        const std::string pw = id::generate_session_password();
        ASSERT_EQ(pw.size(), 10u);
        for (char c : pw) {
            ASSERT_NE(id::kPasswordAlphabet.find(c), std::string_view::npos) << c;
            ++counts[c];
        }
    }
    for (char banned : std::string_view("ilo IO01")) EXPECT_EQ(counts.count(banned), 0u) << banned;
    // Every character of the alphabet must have appeared at least once.
    ASSERT_EQ(counts.size(), 55u);
    // 200,000 characters: about 3,636 each; a modulo bias would push some 20 % or more off.
    const double expected = kDraws * 10.0 / 55.0;
    // The tolerance is about 291 around 3,636. Chance alone gives a standard deviation near 60, so
    // an even draw very rarely fails.
    for (const auto& [c, n] : counts) EXPECT_NEAR(n, expected, expected * 0.08) << c;
}

}  // namespace
