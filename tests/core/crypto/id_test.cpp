/*
 * Checks how a device ID is derived from a key, how it is displayed, and how messages about it are
 * signed and verified. Fixed digests and a fixed seed pin the derivation, then random keys go
 * through the same path to check range and repeatability. The server test signs one challenge and
 * then changes the inputs to see verification refuse them.
 */
#include "telvano/core/crypto/id.hpp"

#include <gtest/gtest.h>

#include "support/bytes.hpp"
#include "telvano/core/crypto/crypto.hpp"
#include "telvano/core/crypto/labels.hpp"

using namespace telvano::core;
using telvano::test::hex;
using telvano::test::hex_array;
using telvano::test::to_hex;

namespace {

TEST(DeviceIdDerivation, DigestBytesAreReadLittleEndian) {
    struct Case {
        const char* first8;
        std::uint32_t id;
    };
    // The 8 bytes form a little-endian number, reduced modulo 900,000,000 and raised by
    // 100,000,000, so the ID has nine digits. A 01 in the eighth byte is 2^56, whose remainder
    // 337,927,936 gives 437,927,936.
    for (const Case c : {Case{"0100000000000000", 100000001}, Case{"0000000000000001", 437927936},
                         Case{"ffffffffffffffff", 209551615}, Case{"0000000000000000", 100000000}}) {
        std::array<std::uint8_t, 32> digest{};
        const auto head = hex(c.first8);
        std::copy(head.begin(), head.end(), digest.begin());
        digest[20] = 0xAB;  // bytes after the first 8 do not count
        EXPECT_EQ(id::device_id_from_digest(digest).value, c.id) << c.first8;
    }
}

TEST(DeviceIdDerivation, FromPublicKey) {
    // RFC 8032 test 1 key; the ID is SHA-256(label || key) reduced as above.
    const auto identity = DeviceIdentity::from_seed(
        hex_array<32>("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
    EXPECT_EQ(to_hex(identity.public_key()),
              "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    EXPECT_EQ(identity.device_id().value, 499479969u);
    EXPECT_EQ(to_hex(identity.seed()), "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");

    for (int i = 0; i < 200; ++i) {
        const auto fresh = identity::generate_device_key();
        const auto id = fresh.device_id();
        ASSERT_GE(id.value, id::kMinDeviceId);
        ASSERT_LE(id.value, id::kMaxDeviceId);
        // Nine digits and two spaces make 11 characters.
        ASSERT_EQ(id::fmt_device_id(id).size(), 11u);
        const auto again = DeviceIdentity::from_seed(fresh.seed());
        ASSERT_EQ(again.public_key(), fresh.public_key());
        ASSERT_EQ(again.device_id(), id);
    }
}

TEST(DeviceIdDisplay, ThreeGroupsOfThree) {
    struct Case {
        std::uint32_t value;
        const char* text;
    };
    // Short values are padded with zeros to nine digits. A tenth digit becomes a group of its own
    // in front, so no digit is lost.
    for (const Case c :
         {Case{437927936, "437 927 936"}, Case{100000001, "100 000 001"}, Case{999999999, "999 999 999"},
          Case{42, "000 000 042"}, Case{0, "000 000 000"}, Case{4294967295u, "4 294 967 295"}}) {
        EXPECT_EQ(id::fmt_device_id(DeviceId{c.value}), c.text);
    }
}

TEST(Registration, MessageLayoutAndSignature) {
    std::array<std::uint8_t, 32> nonce;
    crypto::random_bytes(nonce);
    const auto msg = id::registration_message(nonce, DeviceId{123456789});
    EXPECT_EQ(std::string(msg.begin(), msg.begin() + 24), labels::kRegistration);
    EXPECT_TRUE(std::equal(nonce.begin(), nonce.end(), msg.begin() + 24));
    // 123456789 is 0x075BCD15, so the low byte 15 comes first. The ID follows the 24 label bytes
    // and the 32 nonce bytes.
    EXPECT_EQ(to_hex(std::span(msg).last<4>()), "15cd5b07");

    const auto identity = identity::generate_device_key();
    const auto sig = id::sign_registration(identity, nonce);
    // The signer is given no ID, so this passes only if it signed the ID derived from its own key.
    EXPECT_TRUE(crypto::ed25519_verify(identity.public_key(),
                                       id::registration_message(nonce, identity.device_id()), sig));
    EXPECT_EQ(sig, id::sign_registration(identity, nonce)) << "deterministic";
}

TEST(ServerAuth, OnlyAValidSignatureOverTheChallengeIsTrue) {
    const auto server = identity::generate_device_key();
    std::array<std::uint8_t, 32> challenge, other;
    crypto::random_bytes(challenge);
    crypto::random_bytes(other);
    const auto sig = server.sign(id::server_auth_message(challenge));
    const std::vector<std::uint8_t> sig_v(sig.begin(), sig.end());

    EXPECT_TRUE(id::verify_server_auth(server.public_key(), challenge, sig_v));
    EXPECT_FALSE(id::verify_server_auth(server.public_key(), other, sig_v));
    EXPECT_FALSE(id::verify_server_auth(identity::generate_device_key().public_key(), challenge, sig_v));
    EXPECT_FALSE(id::verify_server_auth(server.public_key(), challenge, ByteView(sig_v).first(63)));
    auto longer = sig_v;
    longer.push_back(0);
    EXPECT_FALSE(id::verify_server_auth(server.public_key(), challenge, longer));

    // All 0xFF encodes a y coordinate of 2^255 - 1, above the field prime, so it is not a
    // canonical point encoding.
    std::array<std::uint8_t, 32> not_a_point;
    not_a_point.fill(0xFF);
    EXPECT_FALSE(id::verify_server_auth(not_a_point, challenge, sig_v));
    // With the identity point as both key and R, and S = 0, the equation S*B = R + h*A holds for
    // any message. Verification has to refuse such a key explicitly.
    std::array<std::uint8_t, 32> identity_point{};
    identity_point[0] = 1;
    std::array<std::uint8_t, 64> forgery{};
    forgery[0] = 1;
    EXPECT_FALSE(id::verify_server_auth(identity_point, challenge, forgery));
}

}  // namespace
