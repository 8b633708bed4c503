#include "telvano/core/crypto/records.hpp"

#include <sodium.h>

#include <limits>

#include "telvano/core/crypto/crypto.hpp"

namespace telvano::core {
namespace {

constexpr std::uint64_t kLastCounter = std::numeric_limits<std::uint64_t>::max();

std::array<std::uint8_t, crypto_aead_chacha20poly1305_ietf_NPUBBYTES> nonce_for(std::uint64_t c) noexcept {
    std::array<std::uint8_t, crypto_aead_chacha20poly1305_ietf_NPUBBYTES> n{};
    for (int i = 0; i < 8; ++i) n[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(c >> (8 * i));
    return n;
}

static_assert(session::kMaxRecordPlaintext == crypto_aead_chacha20poly1305_ietf_MESSAGEBYTES_MAX);

}  // namespace

SessionCipher::SessionCipher(std::span<const std::uint8_t, 32> key, std::uint64_t counter) noexcept
    : key_(key), counter_(counter) {
    crypto::ensure_init();
}

namespace session {

namespace {

// Takes the next sending counter, or fails (and uses it up for a plaintext that is too long).
Result<std::uint64_t> next_counter(std::uint64_t& counter, std::size_t plaintext) {
    const std::uint64_t c = counter;
    if (c == kLastCounter) return fail(CoreError::crypto());
    counter = c + 1;
    // Checked here: libsodium aborts the process on a message over its limit.
    if (plaintext >= kMaxRecordPlaintext) return fail(CoreError::crypto());
    return c;
}

// Writes the counter and encrypts `n` bytes from `plaintext` into the record at `p` (the same
// place is allowed: libsodium encrypts in place).
void seal_at(std::uint8_t* p, const std::uint8_t* plaintext, std::size_t n, std::uint64_t c,
             const std::uint8_t* key) {
    for (std::size_t i = 0; i < kRecordHeader; ++i) p[i] = static_cast<std::uint8_t>(c >> (8 * i));
    const auto nonce = nonce_for(c);
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(p + kRecordHeader, p + kRecordHeader + n, nullptr,
                                                       plaintext, n, nullptr, 0, nullptr, nonce.data(), key);
}

}  // namespace

Status seal_into(SessionCipher& cipher, ByteView plaintext, Bytes& out) {
    const Result<std::uint64_t> c = next_counter(cipher.counter_, plaintext.size());
    if (!c) return fail(c.error());
    out.resize(plaintext.size() + kRecordOverhead);
    // Encrypts straight from the caller's plaintext into the record: no intermediate copy.
    seal_at(out.data(), plaintext.data(), plaintext.size(), *c, cipher.key_.data());
    return {};
}

Status seal_in_place(SessionCipher& cipher, Bytes& record) {
    if (record.size() < kRecordOverhead) return fail(CoreError::malformed());
    const std::size_t n = record.size() - kRecordOverhead;
    const Result<std::uint64_t> c = next_counter(cipher.counter_, n);
    if (!c) return fail(c.error());
    seal_at(record.data(), record.data() + kRecordHeader, n, *c, cipher.key_.data());
    return {};
}

Result<Bytes> seal(SessionCipher& cipher, ByteView plaintext) {
    Bytes out;
    if (auto s = seal_into(cipher, plaintext, out); !s) return fail(std::move(s.error()));
    return out;
}

Status open_into(SessionCipher& cipher, ByteView record, Bytes& out) {
    if (record.size() < kRecordOverhead) {
        out.clear();
        return fail(CoreError::malformed());
    }
    std::uint64_t c = 0;
    for (int i = 7; i >= 0; --i) c = (c << 8) | record[static_cast<std::size_t>(i)];
    // Replays and records older than the last accepted one go before any cryptographic work.
    const std::size_t n = record.size() - kRecordOverhead;
    if (c < cipher.counter_ || n >= kMaxRecordPlaintext) {
        out.clear();
        return fail(CoreError::crypto());
    }

    // Without a clear first, a reused buffer is only initialised where it grows.
    out.resize(n);
    const auto nonce = nonce_for(c);
    // Verifies the tag (in constant time) before decrypting anything.
    if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(out.data(), nullptr, record.data() + 8, n,
                                                           record.data() + 8 + n, nullptr, 0, nonce.data(),
                                                           cipher.key_.data()) != 0) {
        out.clear();
        return fail(CoreError::crypto());
    }
    // Only after authentication: a genuine record at the last number would overflow the counter.
    if (c == kLastCounter) {
        sodium_memzero(out.data(), out.size());
        out.clear();
        return fail(CoreError::crypto());
    }
    cipher.counter_ = c + 1;
    return {};
}

Result<Bytes> open(SessionCipher& cipher, ByteView record) {
    Bytes plain;
    if (auto s = open_into(cipher, record, plain); !s) return fail(std::move(s.error()));
    return plain;
}

}  // namespace session
}  // namespace telvano::core
