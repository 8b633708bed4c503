/*
 * Reads and writes the choice as a varint tag that must be 0, then one byte of 0 or 1: 00 01 means
 * direct.
 */
#include <cstdint>

#include "telvano/core/p2p/choice.hpp"

namespace telvano::core::p2p {

Result<P2pChoice> decode_choice(ByteView payload) {
    constexpr std::size_t kMaxTagBytes = 5;
    std::size_t i = 0;
    std::uint64_t tag = 0;
    for (;; ++i) {
        if (i == payload.size() || i == kMaxTagBytes) return fail(CoreError::malformed());
        const std::uint8_t b = payload[i];
        // A fifth byte carries the top 4 bits of a 32-bit number and cannot continue.
        if (i == kMaxTagBytes - 1 && b > 15) return fail(CoreError::malformed());
        tag |= std::uint64_t{b & 0x7Fu} << (7 * i);
        if ((b & 0x80) == 0) break;
    }
    ++i;
    if (tag != 0) return fail(CoreError::malformed());
    // i stands just past the tag, and exactly one byte must be left. A padded tag passes too: 80
    // 00 01 reads as direct.
    if (payload.size() != i + 1 || payload[i] > 1) return fail(CoreError::malformed());
    return P2pChoice{payload[i] == 1};
}

Bytes encode_choice(P2pChoice choice) {
    return Bytes{0, static_cast<std::uint8_t>(choice.direct ? 1 : 0)};
}

}  // namespace telvano::core::p2p
