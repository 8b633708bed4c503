/*
 * Turns a 32-byte seed into a device's Ed25519 key pair and number, and builds the byte strings
 * that device and server sign. The number comes from a SHA-256 of the public key, so it follows
 * from the seed alone. Registration signs that number with the server's nonce, while server
 * authentication checks a signature over a challenge. Session passwords are drawn here too,
 * independently of the identity.
 */
#include "telvano/core/crypto/id.hpp"

#include "telvano/core/crypto/crypto.hpp"
#include "telvano/core/crypto/labels.hpp"

namespace telvano::core {
namespace {

// Lowest byte first whatever the machine's byte order, so the signed bytes match everywhere:
// 0x01020304 becomes 04 03 02 01.
void put_u32le(std::uint8_t* p, std::uint32_t v) noexcept {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

DeviceIdentity DeviceIdentity::from_seed(std::span<const std::uint8_t, 32> seed) noexcept {
    auto kp = crypto::ed25519_from_seed(seed);
    DeviceIdentity identity;
    identity.secret_key_ = std::move(kp.secret_key);
    identity.public_key_ = kp.public_key;
    // Hashes the public key held in the identity, so it must come after the assignment above.
    identity.id_ = id::device_id(identity.public_key_);
    return identity;
}

std::array<std::uint8_t, 64> DeviceIdentity::sign(ByteView message) const noexcept {
    return crypto::ed25519_sign(secret_key_, message);
}

namespace identity {

DeviceIdentity generate_device_key() noexcept {
    Secret<32> seed;
    crypto::random_bytes(seed.span());
    return DeviceIdentity::from_seed(seed.view());
}

}  // namespace identity

namespace id {

// Reads the first eight digest bytes as a little-endian integer. The remainder is below
// 900,000,000, so the cast to 32 bits loses nothing: bytes 01 00 00 00 00 00 00 00 give
// kMinDeviceId + 1.
DeviceId device_id_from_digest(std::span<const std::uint8_t, 32> digest) noexcept {
    std::uint64_t n = 0;
    for (int i = 7; i >= 0; --i) n = (n << 8) | digest[static_cast<std::size_t>(i)];
    return DeviceId{static_cast<std::uint32_t>(n % 900'000'000u) + kMinDeviceId};
}

DeviceId device_id(std::span<const std::uint8_t, 32> public_key) noexcept {
    return device_id_from_digest(crypto::sha256({crypto::as_bytes(labels::kDeviceId), public_key}));
}

// Spaces are placed by the digits still to come, so groups of three align on the right: 42 gives
// "000 000 042", and 1234567890 gives "1 234 567 890".
std::string fmt_device_id(DeviceId id) {
    std::string digits = std::to_string(id.value);
    if (digits.size() < 9) digits.insert(0, 9 - digits.size(), '0');
    std::string out;
    out.reserve(digits.size() + digits.size() / 3);
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ' ';
        out += digits[i];
    }
    return out;
}

std::array<std::uint8_t, 60> registration_message(std::span<const std::uint8_t, 32> server_nonce,
                                                  DeviceId device) noexcept {
    // Left uninitialised, so the three writes must cover it exactly: 24 label bytes, 32 of nonce,
    // 4 of number.
    std::array<std::uint8_t, 60> msg;
    std::memcpy(msg.data(), labels::kRegistration.data(), 24);
    std::memcpy(msg.data() + 24, server_nonce.data(), 32);
    put_u32le(msg.data() + 56, device.value);
    return msg;
}

std::array<std::uint8_t, 64> sign_registration(const DeviceIdentity& identity,
                                               std::span<const std::uint8_t, 32> server_nonce) noexcept {
    return identity.sign(registration_message(server_nonce, identity.device_id()));
}

// 27 label bytes and 32 of challenge. At 59 bytes it can never equal a 60-byte registration
// message.
std::array<std::uint8_t, 59> server_auth_message(std::span<const std::uint8_t, 32> challenge) noexcept {
    std::array<std::uint8_t, 59> msg;
    std::memcpy(msg.data(), labels::kServerAuth.data(), 27);
    std::memcpy(msg.data() + 27, challenge.data(), 32);
    return msg;
}

bool verify_server_auth(std::span<const std::uint8_t, 32> server_public_key,
                        std::span<const std::uint8_t, 32> challenge, ByteView signature) noexcept {
    // A key that does not decode, or is of small order, fails inside the strict verification.
    if (signature.size() != 64) return false;
    return crypto::ed25519_verify(server_public_key, server_auth_message(challenge), signature);
}

std::string generate_session_password() {
    std::string out;
    out.reserve(kSessionPasswordLength);
    while (out.size() < kSessionPasswordLength) {
        std::uint8_t b;
        crypto::random_bytes(std::span(&b, 1));
        // 220 = 4 * 55: rejecting the rest keeps every character equally likely.
        if (b >= 220) continue;
        // With 55 characters, bytes 0, 55, 110 and 165 all pick the first one.
        out += kPasswordAlphabet[b % kPasswordAlphabet.size()];
    }
    return out;
}

}  // namespace id
}  // namespace telvano::core
