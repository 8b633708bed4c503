#pragma once
// The choice among a camera's frame types.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace telvano::platform::camera {

// Frame types looked at, in enumeration order.
inline constexpr std::size_t kMaxFrameTypes = 256;

struct FrameType {
    std::uint32_t pixelformat = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The type nearest 640 wide, wider ones preferred: score width - 640 from 640 up, else
// 10,640 - width; the lowest wins and the earlier one keeps a tie. None for no types.
std::optional<std::size_t> choose_frame_type(std::span<const FrameType> types);

}  // namespace telvano::platform::camera
