/*
 * Packs 16-bit samples into 4-bit codes and back, each code giving a sign and a size relative to
 * an adaptive step. A block starts with its sample count, predictor and step index, so it decodes
 * without the blocks before it. The encoder carries AdpcmState from block to block and updates it
 * from the codes with the same arithmetic as the decoder; the two must change together or their
 * predictors drift apart.
 */
#include "telvano/core/media/adpcm.hpp"

#include <algorithm>
#include <array>

namespace telvano::core::adpcm {

namespace {

constexpr std::array<std::int32_t, 89> kStepTable = {
    7,    8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,   28,
    31,   34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,  118,
    130,  143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,  494,
    544,  598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878, 2066,
    2272, 2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845, 8630,
    9493, 10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};

constexpr std::array<std::int32_t, 8> kIndexTable = {-1, -1, -1, -1, 2, 4, 6, 8};

std::int32_t clamp_predictor(std::int32_t p) {
    return std::clamp(p, -32'768, 32'767);
}
std::int32_t next_index(std::int32_t index, std::uint8_t code) {
    // The mask drops the sign bit. Small codes (0 to 3) shrink the step by one entry, large ones
    // (4 to 7) grow it by 2 to 8.
    return std::clamp(index + kIndexTable[code & 7], 0, kMaxIndex);
}

}  // namespace

Bytes encode(AdpcmState& state, std::span<const std::int16_t> samples) {
    // Samples past kMaxBlockSamples are not encoded; the count in the header tells how many were.
    const std::size_t n = std::min(samples.size(), kMaxBlockSamples);
    // A state handed in from outside is kept in range, so the table lookups stay inside.
    std::int32_t predictor = clamp_predictor(state.predictor);
    std::int32_t index = std::clamp(state.index, 0, kMaxIndex);

    Bytes out(block_size(n), 0);
    out[0] = static_cast<std::uint8_t>(n & 0xFF);
    out[1] = static_cast<std::uint8_t>(n >> 8);
    const auto p16 = static_cast<std::uint16_t>(static_cast<std::int16_t>(predictor));
    out[2] = static_cast<std::uint8_t>(p16 & 0xFF);
    out[3] = static_cast<std::uint8_t>(p16 >> 8);
    // The header holds the state before the first sample, which is where the decoder has to start.
    out[4] = static_cast<std::uint8_t>(index);

    for (std::size_t i = 0; i < n; ++i) {
        const std::int32_t step = kStepTable[static_cast<std::size_t>(index)];
        std::int32_t diff = std::int32_t{samples[i]} - predictor;
        const bool negative = diff < 0;
        if (negative) diff = -diff;
        std::uint8_t code = 0;
        // Example with index 0 (step 7), predictor 0 and sample 10: the step fits, leaving 3, then
        // its half (3) fits, leaving 0, so the code is 4 + 2 = 6. The predictor moves by 0 + 7 + 3
        // to 10 and the index rises by 6. The step >> 3 added to each move centres the rounding
        // error.
        std::int32_t vpdiff = step >> 3;
        if (diff >= step) {
            code |= 4;
            diff -= step;
            vpdiff += step;
        }
        if (diff >= step >> 1) {
            code |= 2;
            diff -= step >> 1;
            vpdiff += step >> 1;
        }
        if (diff >= step >> 2) {
            code |= 1;
            vpdiff += step >> 2;
        }
        if (negative) {
            code |= 8;
            predictor -= vpdiff;
        } else {
            predictor += vpdiff;
        }
        predictor = clamp_predictor(predictor);
        index = next_index(index, code);
        // Even samples take the low half of a byte and odd ones the high half. The OR relies on
        // the buffer starting at zero, and an odd count leaves the last high half zero.
        out[kHeaderSize + i / 2] |= (i % 2 == 0) ? code : static_cast<std::uint8_t>(code << 4);
    }
    state.predictor = predictor;
    state.index = index;
    return out;
}

Status decode_into(ByteView block, std::size_t max_samples, std::vector<std::int16_t>& out) {
    if (block.size() < kHeaderSize) return fail(CoreError::malformed());
    const std::size_t n = std::size_t{block[0]} | (std::size_t{block[1]} << 8);
    // The narrowing to 16 bits restores the sign: bytes FF FF become -1, not 65,535.
    std::int32_t predictor =
        static_cast<std::int16_t>(static_cast<std::uint16_t>(block[2] | (block[3] << 8)));
    std::int32_t index = block[4];
    // Checked before the loop, which relies on it: the index bounds the table lookup, the count
    // bounds the allocation, and the exact size bounds the reads. A refused block leaves out
    // untouched.
    if (index > kMaxIndex || n > max_samples || block.size() != block_size(n))
        return fail(CoreError::malformed());

    out.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t byte = block[kHeaderSize + i / 2];
        const auto code = static_cast<std::uint8_t>(i % 2 == 0 ? byte & 0x0F : byte >> 4);
        const std::int32_t step = kStepTable[static_cast<std::size_t>(index)];
        std::int32_t diff = step >> 3;
        if (code & 4) diff += step;
        if (code & 2) diff += step >> 1;
        if (code & 1) diff += step >> 2;
        predictor = clamp_predictor((code & 8) ? predictor - diff : predictor + diff);
        index = next_index(index, code);
        out[i] = static_cast<std::int16_t>(predictor);
    }
    return {};
}

Result<std::vector<std::int16_t>> decode(ByteView block, std::size_t max_samples) {
    std::vector<std::int16_t> out;
    if (auto st = decode_into(block, max_samples, out); !st) return fail(std::move(st.error()));
    return out;
}

}  // namespace telvano::core::adpcm
