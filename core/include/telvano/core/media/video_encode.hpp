#pragma once
// Camera pictures on their way out: the area-average downscale to the call's width and the
// paced JPEG encoding of one picture into a `VideoFrame`.

#include <chrono>
#include <cstdint>
#include <optional>

#include "telvano/core/screen/frame.hpp"
#include "telvano/core/wire/messages.hpp"

namespace telvano::core::video {

// Pictures go out at most this wide.
inline constexpr std::uint32_t kMaxWidth = 320;
inline constexpr std::uint8_t kJpegQuality = 60;

// What the encoder keeps between pictures of one camera: the pace and the numbering.
struct VideoPacing {
    std::chrono::steady_clock::duration min_interval = std::chrono::milliseconds(100);
    // When the last picture went out; none before the first.
    std::optional<std::chrono::steady_clock::time_point> last;
    // The number of the last picture sent; the first carries 1.
    std::uint32_t seq = 0;
};

struct EncodedPicture {
    VideoFrame frame;
    // The picture as sent (before JPEG), for the local preview.
    screen::Frame picture;
};

// The frame scaled to w x h (each at least 1) by averaging every byte over the source box of
// each output pixel.
screen::Frame downscale(const screen::Frame& frame, std::uint32_t w, std::uint32_t h);

// The next picture to send, or none when it comes less than min_interval after the last one or
// the encoder refuses it (the pace is then unchanged). Pictures wider than kMaxWidth are scaled
// down to it, the height kept in proportion and even (at least 2).
std::optional<EncodedPicture> encode_frame(VideoPacing& pacing, const screen::Frame& frame,
                                           std::chrono::steady_clock::time_point now);

}  // namespace telvano::core::video
