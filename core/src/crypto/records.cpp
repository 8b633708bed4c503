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

Status seal_into(SessionCipher& cipher, ByteView plaintext, Bytes& out) {
    const std::uint64_t c = cipher.counter_;
    if (c == kLastCounter) return fail(CoreError::crypto());
    cipher.counter_ = c + 1;
    // Checked here: libsodium aborts the process on a message over its limit.
    if (plaintext.size() >= kMaxRecordPlaintext) return fail(CoreError::crypto());

    const std::size_t n = plaintext.size();
    out.resize(n + kRecordOverhead);
    std::uint8_t* p = out.data();
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(c >> (8 * i));
    const auto nonce = nonce_for(c);
    // Encrypts straight from the caller's plaintext into the record: no intermediate copy.
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(p + 8, p + 8 + n, nullptr, plaintext.data(), n,
                                                       nullptr, 0, nullptr, nonce.data(), cipher.key_.data());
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
