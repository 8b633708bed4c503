#pragma once
// Cryptographic primitives as the protocol uses them, on libsodium: SHA-256, HMAC-SHA-256,
// HKDF-SHA-256 (RFC 5869), X25519, Ed25519 with strict verification, Argon2id, constant-time
// comparison and wiping; plus the session key schedule and password hashing built on them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "telvano/core/wire/codec.hpp"
#include "telvano/core/error.hpp"
#include "telvano/core/crypto/id.hpp"
#include "telvano/core/crypto/secret.hpp"

namespace telvano::core::crypto {

using Digest = std::array<std::uint8_t, 32>;
using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;
// Host's public key and nonce, then the technician's public key and nonce.
using Transcript = std::array<std::uint8_t, 128>;

// Initialises libsodium once (selects the fast implementations); every entry point of this
// library that needs it calls it, so callers never have to.
void ensure_init() noexcept;

inline ByteView as_bytes(std::string_view s) noexcept {
    return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

void random_bytes(std::span<std::uint8_t> out) noexcept;

// Constant-time equality of two 32-byte values.
bool ct_eq32(std::span<const std::uint8_t, 32> a, std::span<const std::uint8_t, 32> b) noexcept;
void zeroize96(std::span<std::uint8_t, 96> buffer) noexcept;

// SHA-256 and HMAC-SHA-256 over the concatenation of the parts.
Digest sha256(std::initializer_list<ByteView> parts) noexcept;
Digest hmac_sha256(ByteView key, std::initializer_list<ByteView> parts) noexcept;

// HKDF-SHA-256 (RFC 5869). The output of expand is at most 255 * 32 bytes; more is refused
// with Crypto and leaves `out` zeroed.
Secret<32> hkdf_extract(ByteView salt, ByteView ikm) noexcept;
Status hkdf_expand(std::span<const std::uint8_t, 32> prk, ByteView info,
                   std::span<std::uint8_t> out) noexcept;

// X25519 (RFC 7748).
struct EphemeralKeypair {
    Secret<32> secret;
    PublicKey public_key{};
};
EphemeralKeypair ephemeral_keypair() noexcept;
// Takes the secret over (it is wiped whatever the outcome). An all-zero result (the peer sent
// a low-order point) is Crypto.
Result<Secret<32>> x25519_shared(Secret<32> secret, std::span<const std::uint8_t, 32> peer_public) noexcept;

// The session key schedule: 96 bytes of HKDF output (host-to-technician key,
// technician-to-host key, confirmation key) from the shared secret and the password key,
// salted with the transcript.
Secret<96> derive_session_keys(const Secret<32>& shared, const PasswordKey& password,
                               const Transcript& transcript) noexcept;
// HMAC-SHA-256 under the confirmation key over label || transcript.
Digest confirmation_tag(std::span<const std::uint8_t, 32> confirmation_key, std::string_view label,
                        const Transcript& transcript) noexcept;

// Ed25519 (RFC 8032).
struct Ed25519Keypair {
    Secret<64> secret_key;  // seed || public key
    PublicKey public_key{};
};
Ed25519Keypair ed25519_from_seed(std::span<const std::uint8_t, 32> seed) noexcept;
Signature ed25519_sign(const Secret<64>& secret_key, ByteView message) noexcept;
// Strict verification: S must be canonical, R and the public key must not be of small order
// and the key must decode; a signature of any length but 64 is false.
bool ed25519_verify(std::span<const std::uint8_t, 32> public_key, ByteView message,
                    ByteView signature) noexcept;

// Argon2id v0x13, one lane, 19,456 KiB, 2 passes, 32 bytes of output.
inline constexpr std::uint32_t kArgon2MemoryKib = 19'456;
inline constexpr std::uint32_t kArgon2Passes = 2;
using Salt = std::array<std::uint8_t, 16>;
// Fails with Crypto when the derivation cannot run (out of memory); never yields a key then.
Result<PasswordKey> argon2id(std::string_view password, const Salt& salt) noexcept;
// First 16 bytes of SHA-256(password-salt label || device ID as u32 little-endian).
Salt password_salt(DeviceId device) noexcept;
Result<PasswordKey> hash_password(std::string_view password, DeviceId device) noexcept;

}  // namespace telvano::core::crypto
