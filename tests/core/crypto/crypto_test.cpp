/*
 * Pins the crypto wrappers to published vectors and fixed answers, then feeds them input they must
 * refuse. The tests follow the layers of a session: HKDF, the key schedule and proofs built on it,
 * comparison and wiping, X25519 agreement and Ed25519 signatures. Secrets are handed over by move,
 * so a test that needs another agreement makes a fresh key pair.
 */
#include "telvano/core/crypto/crypto.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include "support/bytes.hpp"
#include "telvano/core/crypto/labels.hpp"

using namespace telvano::core;
using telvano::test::hex;
using telvano::test::hex_array;
using telvano::test::seq;
using telvano::test::to_hex;

namespace {

// prk and okm are the expected hex of the two stages, so a failure shows whether extract or expand
// went wrong.
struct HkdfCase {
    const char* name;
    std::vector<std::uint8_t> ikm, salt, info;
    std::size_t length;
    const char* prk;
    const char* okm;
};

// RFC 5869 appendix A, SHA-256 cases. Case 2's 80-byte salt is longer than the HMAC block, as
// the session transcript is.
TEST(Hkdf, Rfc5869Vectors) {
    const std::vector<HkdfCase> cases = {
        {"basic", std::vector<std::uint8_t>(22, 0x0b), seq(0x00, 13), seq(0xf0, 10), 42,
         "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"long inputs", seq(0x00, 80), seq(0x60, 80), seq(0xb0, 80), 82,
         "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3"
         "275600"
         "c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {"empty salt and info",
         std::vector<std::uint8_t>(22, 0x0b),
         {},
         {},
         42,
         "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto prk = crypto::hkdf_extract(c.salt, c.ikm);
        EXPECT_EQ(to_hex(prk.view()), c.prk);
        // The size of the output buffer is the requested length: 42 bytes take one whole 32-byte
        // block and 10 bytes of a second.
        std::vector<std::uint8_t> okm(c.length);
        ASSERT_TRUE(crypto::hkdf_expand(prk.view(), c.info, okm));
        EXPECT_EQ(to_hex(okm), c.okm);
    }
}

TEST(Hkdf, ExpandRefusesMoreThan255Blocks) {
    const auto prk = crypto::hkdf_extract({}, seq(1, 32));
    // HKDF numbers its blocks with one byte, which limits the output to 255 * 32 = 8160 bytes. The
    // larger buffer starts as 0xAA so that the zero check below proves the refused call cleared
    // it.
    std::vector<std::uint8_t> max(255 * 32), over(255 * 32 + 1, 0xAA);
    EXPECT_TRUE(crypto::hkdf_expand(prk.view(), {}, max));
    auto r = crypto::hkdf_expand(prk.view(), {}, over);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), CoreError::crypto());
    EXPECT_TRUE(std::all_of(over.begin(), over.end(), [](auto b) { return b == 0; }));
}

// The session key schedule and the proofs, pinned so that every program speaking the protocol
// keeps deriving the same bytes (ikm = shared || password key, salt = transcript).
TEST(SessionKeySchedule, KnownAnswer) {
    // The three inputs use separate byte ranges, 0 to 31, 32 to 63 and 64 to 191, so mixing them
    // up would change the result.
    Secret<32> shared(seq<32>(0));
    PasswordKey password(seq<32>(32));
    crypto::Transcript transcript;
    const auto t = seq(64, 128);
    std::copy(t.begin(), t.end(), transcript.begin());

    const auto okm = crypto::derive_session_keys(shared, password, transcript);
    EXPECT_EQ(
        to_hex(okm.view()),
        "60f04b9884bd266b0d61fcc079169a0830c865b6c08ba80c5bf7995069186aadd63eda710c71c479692e94cdb6d2eda3"
        "71ed1a9feee8d104abddba9ae00c881d24da438d65cccf5e5495326b5b93a45a22b3373b99454c2f4f0fb34e7c33e0b5");
    // The confirmation key is the last 32 of the 96 derived bytes. Both proofs use it with the
    // same transcript, and only the label makes them differ, so one side's proof cannot stand for
    // the other's.
    const auto confirmation = okm.view().subspan<64, 32>();
    EXPECT_EQ(to_hex(crypto::confirmation_tag(confirmation, labels::kHostProof, transcript)),
              "cbd2977e2aedd33c5e7a0c21fcc83e481c5bcb59fb0f1ccbdb48fb5ed4d9bf6f");
    EXPECT_EQ(to_hex(crypto::confirmation_tag(confirmation, labels::kTechnicianProof, transcript)),
              "63886361c63d73cc71f2b25bb63d2b4086e9b2eac740d16d5101907b180b7262");
}

TEST(ConstantTimeCompare, EqualOnlyWhenEveryByteMatches) {
    std::array<std::uint8_t, 32> a{}, b{};
    crypto::random_bytes(a);
    b = a;
    EXPECT_TRUE(crypto::ct_eq32(a, b));
    // The first, a middle and the last byte are changed in turn, which catches a comparison that
    // skips either end.
    for (std::size_t at : {0u, 17u, 31u}) {
        auto c = a;
        c[at] ^= 0x80;
        EXPECT_FALSE(crypto::ct_eq32(a, c)) << at;
    }
    std::array<std::uint8_t, 96> buf;
    buf.fill(0x5A);
    crypto::zeroize96(buf);
    EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](auto x) { return x == 0; }));
}

// RFC 7748 section 6.1.
TEST(X25519, Rfc7748AgreementAndLowOrderPeers) {
    const auto alice = hex_array<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const auto bob_public = hex_array<32>("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    Secret<32> secret(alice);
    auto shared = crypto::x25519_shared(std::move(secret), bob_public);
    ASSERT_TRUE(shared);
    EXPECT_EQ(to_hex(shared->view()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    // Reading the secret after the move is deliberate: the storage left behind must hold only
    // zeros.
    EXPECT_TRUE(sodium_is_zero(secret.data(), 32)) << "the caller's secret is taken over and wiped";

    auto a = crypto::ephemeral_keypair();
    auto b = crypto::ephemeral_keypair();
    const auto pa = a.public_key, pb = b.public_key;
    // Each side joins its own secret with the other's public key, and both must reach the same
    // shared value.
    auto ab = crypto::x25519_shared(std::move(a.secret), pb);
    auto ba = crypto::x25519_shared(std::move(b.secret), pa);
    ASSERT_TRUE(ab && ba);
    EXPECT_EQ(to_hex(ab->view()), to_hex(ba->view()));

    // Points of small order give an all-zero result whatever the scalar.
    for (const char* low : {"0000000000000000000000000000000000000000000000000000000000000000",
                            "0100000000000000000000000000000000000000000000000000000000000000",
                            "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"}) {
        auto kp = crypto::ephemeral_keypair();
        auto r = crypto::x25519_shared(std::move(kp.secret), hex_array<32>(low));
        ASSERT_FALSE(r) << low;
        EXPECT_EQ(r.error(), CoreError::crypto());
    }
}

// L, the order of the Ed25519 base point, little-endian.
constexpr std::array<std::uint8_t, 32> kOrderL = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

TEST(Ed25519, Rfc8032SeedSignatureAndStrictVerification) {
    const auto kp = crypto::ed25519_from_seed(
        hex_array<32>("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
    EXPECT_EQ(to_hex(kp.public_key), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    const auto sig = crypto::ed25519_sign(kp.secret_key, {});
    EXPECT_EQ(
        to_hex(sig),
        "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25b"
        "f5f0595bbe24655141438e7a100b");
    EXPECT_TRUE(crypto::ed25519_verify(kp.public_key, {}, sig));

    // S + L is the same scalar mod L: a lax verifier accepts it, a strict one must not.
    auto malleated = sig;
    // Adds L to S, the second half of the signature, from the lowest byte up. The first step is
    // 0x5f + 0xed = 0x14c, which stores 0x4c and carries 1. The top byte becomes 0x0b + 0x10 =
    // 0x1b, so the sum still fits in 32 bytes and R is untouched.
    unsigned carry = 0;
    for (std::size_t i = 0; i < 32; ++i) {
        const unsigned v = malleated[32 + i] + kOrderL[i] + carry;
        malleated[32 + i] = static_cast<std::uint8_t>(v);
        carry = v >> 8;
    }
    EXPECT_FALSE(crypto::ed25519_verify(kp.public_key, {}, malleated));

    // A signature is exactly 64 bytes: 63 and 65 must both be refused, even though the longer one
    // begins with the valid signature.
    const std::vector<std::uint8_t> short_sig(sig.begin(), sig.end() - 1);
    std::vector<std::uint8_t> long_sig(sig.begin(), sig.end());
    long_sig.push_back(0);
    EXPECT_FALSE(crypto::ed25519_verify(kp.public_key, {}, short_sig));
    EXPECT_FALSE(crypto::ed25519_verify(kp.public_key, {}, long_sig));
}

// With the identity point as public key, [S]B = R + [k]A reduces to [S]B = R, which these
// signatures satisfy for every message: only the small-order checks refuse them.
TEST(Ed25519, SmallOrderForgeriesAreRefused) {
    // The identity has y = 1, and the encoding is little-endian, so it is a 1 followed by zeros.
    std::array<std::uint8_t, 32> identity{};
    identity[0] = 1;
    const auto message = crypto::as_bytes("any message at all");

    std::array<std::uint8_t, 64> all_identity{};
    all_identity[0] = 1;  // R = identity, S = 0
    EXPECT_FALSE(crypto::ed25519_verify(identity, message, all_identity));

    // Here R is 5B, which is not of small order, so refusing this signature depends on the check
    // of the public key and not on one of R.
    std::array<std::uint8_t, 32> r{};
    r[0] = 5;
    std::array<std::uint8_t, 64> rb_sig{};  // R = 5B, S = 5
    // The noclamp variant is needed because clamping clears the low three bits and sets a high
    // one, so the scalar would no longer be 5. It writes R into the first 32 bytes, and the copy
    // below puts S after it.
    ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(rb_sig.data(), r.data()), 0);
    std::copy(r.begin(), r.end(), rb_sig.begin() + 32);
    EXPECT_FALSE(crypto::ed25519_verify(identity, message, rb_sig));
}

}  // namespace
