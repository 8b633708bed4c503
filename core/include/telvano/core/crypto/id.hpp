#pragma once
// The device ID, the device identity and the session password.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "telvano/core/wire/codec.hpp"
#include "telvano/core/crypto/secret.hpp"

namespace telvano::core {

// The 32-bit device number derived from the device's public key.
struct DeviceId {
    std::uint32_t value = 0;
    bool operator==(const DeviceId&) const = default;
};

// The device's long-term Ed25519 key pair. Immutable; share it as shared_ptr<const ...>.
class DeviceIdentity {
public:
    static DeviceIdentity from_seed(std::span<const std::uint8_t, 32> seed) noexcept;

    DeviceIdentity(DeviceIdentity&&) noexcept = default;
    DeviceIdentity& operator=(DeviceIdentity&&) noexcept = default;

    // The 32-byte RFC 8032 private key, exactly what the vault keeps.
    std::span<const std::uint8_t, 32> seed() const noexcept { return secret_key_.view().first<32>(); }
    const std::array<std::uint8_t, 32>& public_key() const noexcept { return public_key_; }
    DeviceId device_id() const noexcept { return id_; }
    std::array<std::uint8_t, 64> sign(ByteView message) const noexcept;

private:
    DeviceIdentity() = default;

    Secret<64> secret_key_;  // seed || public key
    std::array<std::uint8_t, 32> public_key_{};
    DeviceId id_;
};

namespace identity {
// A new key pair from a fresh random seed.
DeviceIdentity generate_device_key() noexcept;
}  // namespace identity

namespace id {

inline constexpr std::uint32_t kMinDeviceId = 100'000'000;
inline constexpr std::uint32_t kMaxDeviceId = 999'999'999;

DeviceId device_id(std::span<const std::uint8_t, 32> public_key) noexcept;
// The digest-to-ID step alone: (first 8 bytes little-endian mod 900,000,000) + 100,000,000.
DeviceId device_id_from_digest(std::span<const std::uint8_t, 32> digest) noexcept;
// "437 927 936". A number outside the nine-digit range is zero-padded to at least nine
// digits and grouped by threes from the right.
std::string fmt_device_id(DeviceId id);

// Label || server nonce || device ID (u32 little-endian): 60 bytes.
std::array<std::uint8_t, 60> registration_message(std::span<const std::uint8_t, 32> server_nonce,
                                                  DeviceId device) noexcept;
std::array<std::uint8_t, 64> sign_registration(const DeviceIdentity& identity,
                                               std::span<const std::uint8_t, 32> server_nonce) noexcept;
// Label || challenge: 59 bytes.
std::array<std::uint8_t, 59> server_auth_message(std::span<const std::uint8_t, 32> challenge) noexcept;
// Every defect (key not a valid point, signature not 64 bytes, bad signature) is false.
bool verify_server_auth(std::span<const std::uint8_t, 32> server_public_key,
                        std::span<const std::uint8_t, 32> challenge, ByteView signature) noexcept;

// The 55 characters a session password is drawn from (no i, l, o, I, O, 0, 1).
inline constexpr std::string_view kPasswordAlphabet =
    "abcdefghjkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr std::size_t kSessionPasswordLength = 10;
static_assert(kPasswordAlphabet.size() == 55);
std::string generate_session_password();

}  // namespace id
}  // namespace telvano::core
