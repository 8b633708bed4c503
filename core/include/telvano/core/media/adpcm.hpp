#pragma once
// IMA ADPCM blocks of the call's 16 kHz mono audio: a header with the sample count and the coder
// state at the block's start, then two 4-bit codes per byte, so every block decodes on its own.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "telvano/core/error.hpp"
#include "telvano/core/wire/codec.hpp"

namespace telvano::core::adpcm {

inline constexpr std::size_t kHeaderSize = 6;
inline constexpr std::size_t kMaxBlockSamples = 65'535;
inline constexpr int kMaxIndex = 88;

// The coder state the sender carries from block to block; starts at (0, 0).
struct AdpcmState {
    std::int32_t predictor = 0;  // -32,768..32,767
    std::int32_t index = 0;      // 0..88
    bool operator==(const AdpcmState&) const = default;
};

// Bytes of a block of n samples.
constexpr std::size_t block_size(std::size_t n) {
    return kHeaderSize + n / 2 + n % 2;
}

// One block of the first 65,535 samples (the rest are ignored); the state moves on.
Bytes encode(AdpcmState& state, std::span<const std::int16_t> samples);
// The block's samples; Malformed for a short block, a step index above 88, more than
// max_samples samples or a length other than the count requires.
Result<std::vector<std::int16_t>> decode(ByteView block, std::size_t max_samples);
// The same into `out` (resized), for callers that reuse a buffer.
Status decode_into(ByteView block, std::size_t max_samples, std::vector<std::int16_t>& out);

}  // namespace telvano::core::adpcm
