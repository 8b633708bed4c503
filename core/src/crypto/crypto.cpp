#include "telvano/core/crypto/crypto.hpp"

#include <sodium.h>

#include <algorithm>

#include "telvano/core/crypto/labels.hpp"

namespace telvano::core {

void secure_wipe(void* p, std::size_t n) noexcept {
    sodium_memzero(p, n);
}

namespace crypto {
namespace {

// libsodium declares its pointers non-null even for empty inputs.
const std::uint8_t* nonnull(ByteView b) noexcept {
    static constexpr std::uint8_t kNone = 0;
    return b.empty() ? &kNone : b.data();
}

// Wipes an HMAC state on scope exit: libsodium leaves the keyed pads in it.
struct HmacState {
    crypto_auth_hmacsha256_state st;
    explicit HmacState(ByteView key) noexcept { crypto_auth_hmacsha256_init(&st, nonnull(key), key.size()); }
    ~HmacState() { sodium_memzero(&st, sizeof st); }
    void update(ByteView b) noexcept { crypto_auth_hmacsha256_update(&st, nonnull(b), b.size()); }
    void final(std::uint8_t* out) noexcept { crypto_auth_hmacsha256_final(&st, out); }
};

}  // namespace

void ensure_init() noexcept {
    // sodium_init is idempotent and thread-safe; the static makes later calls one load.
    [[maybe_unused]] static const int once = sodium_init();
}

void random_bytes(std::span<std::uint8_t> out) noexcept {
    ensure_init();
    randombytes_buf(out.data(), out.size());
}

bool ct_eq32(std::span<const std::uint8_t, 32> a, std::span<const std::uint8_t, 32> b) noexcept {
    return crypto_verify_32(a.data(), b.data()) == 0;
}

void zeroize96(std::span<std::uint8_t, 96> buffer) noexcept {
    sodium_memzero(buffer.data(), buffer.size());
}

Digest sha256(std::initializer_list<ByteView> parts) noexcept {
    crypto_hash_sha256_state st;
    crypto_hash_sha256_init(&st);
    for (ByteView p : parts) crypto_hash_sha256_update(&st, nonnull(p), p.size());
    Digest d;
    crypto_hash_sha256_final(&st, d.data());
    return d;
}

Digest hmac_sha256(ByteView key, std::initializer_list<ByteView> parts) noexcept {
    // libsodium hashes a key longer than the 64-byte block first, as HMAC prescribes.
    HmacState h(key);
    for (ByteView p : parts) h.update(p);
    Digest d;
    h.final(d.data());
    return d;
}

Secret<32> hkdf_extract(ByteView salt, ByteView ikm) noexcept {
    // An absent salt is HashLen zero bytes, which HMAC pads to the same key as an empty one.
    Secret<32> prk;
    HmacState h(salt);
    h.update(ikm);
    h.final(prk.data());
    return prk;
}

Status hkdf_expand(std::span<const std::uint8_t, 32> prk, ByteView info,
                   std::span<std::uint8_t> out) noexcept {
    if (out.size() > 255 * 32) {
        sodium_memzero(out.data(), out.size());
        return fail(CoreError::crypto());
    }
    Secret<32> t;
    std::size_t done = 0;
    for (std::uint8_t i = 1; done < out.size(); ++i) {
        HmacState h(prk);
        if (i > 1) h.update(t.view());
        h.update(info);
        h.update(ByteView(&i, 1));
        h.final(t.data());
        const std::size_t n = std::min<std::size_t>(32, out.size() - done);
        std::memcpy(out.data() + done, t.data(), n);
        done += n;
    }
    return {};
}

EphemeralKeypair ephemeral_keypair() noexcept {
    ensure_init();
    EphemeralKeypair kp;
    randombytes_buf(kp.secret.data(), kp.secret.size());
    crypto_scalarmult_curve25519_base(kp.public_key.data(), kp.secret.data());
    return kp;
}

Result<Secret<32>> x25519_shared(Secret<32> secret, std::span<const std::uint8_t, 32> peer_public) noexcept {
    Secret<32> shared;
    // libsodium clamps the scalar and reports an all-zero result (tested in constant time).
    const int rc = crypto_scalarmult_curve25519(shared.data(), secret.data(), peer_public.data());
    secret.wipe();
    if (rc != 0 || sodium_is_zero(shared.data(), shared.size())) return fail(CoreError::crypto());
    return shared;
}

Secret<96> derive_session_keys(const Secret<32>& shared, const PasswordKey& password,
                               const Transcript& transcript) noexcept {
    Secret<64> ikm;
    std::memcpy(ikm.data(), shared.data(), 32);
    std::memcpy(ikm.data() + 32, password.data(), 32);
    const Secret<32> prk = hkdf_extract(transcript, ikm.view());
    Secret<96> okm;
    // 96 bytes is far below the HKDF limit, so expand cannot fail here.
    (void)hkdf_expand(prk.view(), as_bytes(labels::kSessionKeys), okm.span());
    return okm;
}

Digest confirmation_tag(std::span<const std::uint8_t, 32> confirmation_key, std::string_view label,
                        const Transcript& transcript) noexcept {
    return hmac_sha256(confirmation_key, {as_bytes(label), transcript});
}

Ed25519Keypair ed25519_from_seed(std::span<const std::uint8_t, 32> seed) noexcept {
    ensure_init();
    Ed25519Keypair kp;
    // libsodium overwrites the expanded scalar with the seed inside secret_key.
    crypto_sign_ed25519_seed_keypair(kp.public_key.data(), kp.secret_key.data(), seed.data());
    return kp;
}

Signature ed25519_sign(const Secret<64>& secret_key, ByteView message) noexcept {
    Signature sig;
    crypto_sign_ed25519_detached(sig.data(), nullptr, nonnull(message), message.size(), secret_key.data());
    return sig;
}

bool ed25519_verify(std::span<const std::uint8_t, 32> public_key, ByteView message,
                    ByteView signature) noexcept {
    if (signature.size() != crypto_sign_ed25519_BYTES) return false;
    ensure_init();
    // libsodium 1.0.18 (built without ED25519_COMPAT) refuses a non-canonical S, a small-order
    // R and a small-order or non-canonical public key.
    return crypto_sign_ed25519_verify_detached(signature.data(), nonnull(message), message.size(),
                                               public_key.data()) == 0;
}

Result<PasswordKey> argon2id(std::string_view password, const Salt& salt) noexcept {
    static_assert(sizeof(Salt) == crypto_pwhash_argon2id_SALTBYTES);
    ensure_init();
    if (password.size() > crypto_pwhash_argon2id_PASSWD_MAX) return fail(CoreError::crypto());
    PasswordKey key;
    // libsodium's Argon2id always runs one lane; memory is given in bytes.
    const int rc = crypto_pwhash_argon2id(key.data(), key.size(), password.empty() ? "" : password.data(),
                                          password.size(), salt.data(), kArgon2Passes,
                                          std::size_t{kArgon2MemoryKib} * 1024, crypto_pwhash_ALG_ARGON2ID13);
    if (rc != 0) return fail(CoreError::crypto());
    return key;
}

Salt password_salt(DeviceId device) noexcept {
    const std::array<std::uint8_t, 4> le{
        static_cast<std::uint8_t>(device.value), static_cast<std::uint8_t>(device.value >> 8),
        static_cast<std::uint8_t>(device.value >> 16), static_cast<std::uint8_t>(device.value >> 24)};
    const Digest d = sha256({as_bytes(labels::kPasswordSalt), le});
    Salt salt;
    std::memcpy(salt.data(), d.data(), salt.size());
    return salt;
}

Result<PasswordKey> hash_password(std::string_view password, DeviceId device) noexcept {
    return argon2id(password, password_salt(device));
}

}  // namespace crypto
}  // namespace telvano::core
