#pragma once
// Sealed session records: counter (u64 little-endian) || ChaCha20-Poly1305 ciphertext || tag.

#include <cstdint>
#include <span>

#include "telvano/core/crypto/secret.hpp"
#include "telvano/core/error.hpp"
#include "telvano/core/wire/codec.hpp"

namespace telvano::core {

class SessionCipher;

namespace session {

inline constexpr std::size_t kRecordHeader = 8;  // the counter
inline constexpr std::size_t kRecordTag = 16;
inline constexpr std::size_t kRecordOverhead = kRecordHeader + kRecordTag;
// Plaintexts of this size or more are refused (the IETF construction's 32-bit block counter).
inline constexpr std::uint64_t kMaxRecordPlaintext = (std::uint64_t{1} << 38) - 64;

// Uses up the sending counter (also when the plaintext is refused for its size). Counter
// 2^64 - 1 is never used: sealing there fails with Crypto and leaves the cipher unchanged.
Result<Bytes> seal(SessionCipher& cipher, ByteView plaintext);
// As seal, writing the record into `out` (resized to fit; its capacity is reused).
Status seal_into(SessionCipher& cipher, ByteView plaintext, Bytes& out);
// As seal, where the plaintext already lies in the record's place: `record` holds
// kRecordHeader bytes (any), the plaintext, then kRecordTag bytes (any), and becomes the record
// (wire::encode_message with that room). Malformed when it is shorter than the two.
Status seal_in_place(SessionCipher& cipher, Bytes& record);
// Accepts any record numbered at or above the counter and moves the counter past it; every
// refusal (Malformed under 24 bytes, Crypto otherwise) leaves the cipher unchanged.
Result<Bytes> open(SessionCipher& cipher, ByteView record);
// As open, writing the plaintext into `out` (resized to fit; its capacity is reused). On a
// refusal `out` holds no plaintext.
Status open_into(SessionCipher& cipher, ByteView record, Bytes& out);

}  // namespace session

// One direction of the encrypted channel. Move-only; the key is wiped when it is dropped. A
// default-constructed or moved-from cipher has no key and refuses every seal and open.
class SessionCipher {
public:
    SessionCipher() noexcept = default;
    explicit SessionCipher(std::span<const std::uint8_t, 32> key, std::uint64_t counter = 0) noexcept;
    SessionCipher(SessionCipher&& o) noexcept : key_(std::move(o.key_)), counter_(o.counter_) {
        o.counter_ = kSpent;
    }
    SessionCipher& operator=(SessionCipher&& o) noexcept {
        if (this != &o) {
            key_ = std::move(o.key_);
            counter_ = o.counter_;
            o.counter_ = kSpent;
        }
        return *this;
    }

    // Sending: the number of the next record. Receiving: the lowest number still accepted.
    std::uint64_t counter() const noexcept { return counter_; }

private:
    friend Status session::seal_into(SessionCipher&, ByteView, Bytes&);
    friend Status session::seal_in_place(SessionCipher&, Bytes&);
    friend Status session::open_into(SessionCipher&, ByteView, Bytes&);

    // The one number never used: sealing refuses it, and opening refuses every record below
    // it and the record numbered with it.
    static constexpr std::uint64_t kSpent = ~std::uint64_t{0};

    Secret<32> key_;
    std::uint64_t counter_ = kSpent;
};

}  // namespace telvano::core
