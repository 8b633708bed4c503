#pragma once
// Camera pictures received from the peer: a JPEG checked against its declared size before and
// after decoding.

#include <cstddef>
#include <cstdint>

#include "telvano/core/error.hpp"
#include "telvano/core/wire/messages.hpp"

namespace telvano::core::video {

inline constexpr std::size_t kMaxJpegBytes = 262'144;
inline constexpr std::uint32_t kMaxWidth = 1'920;
inline constexpr std::uint32_t kMaxHeight = 1'080;
// A camera sends one scan per picture, a progressive encoder about ten; each scan costs the
// decoder a pass over the whole picture.
inline constexpr std::size_t kMaxScans = 100;

// 32-bit BGRA, stride width * 4, alpha 255.
struct Picture {
    Bytes data;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const Picture&) const = default;
};

// Malformed when the JPEG is over 262,144 bytes, a declared side is 0 or over 1,920 x 1,080,
// it holds more than 100 scans, the JPEG's own header gives another size or the data does not
// decode.
Result<Picture> decode_frame(const VideoFrame& frame);

}  // namespace telvano::core::video
