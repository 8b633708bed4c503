#pragma once
// Comparing two pictures outside the parts they say changed.

#include <cstdint>
#include <cstring>
#include <vector>

#include "telvano/core/screen/frame.hpp"

namespace telvano::test {

// Every pixel outside `changed` equal in both pictures, by its first `bytes` bytes: all four,
// or three for the colour alone.
inline bool same_outside(const core::screen::Frame& a, const core::screen::Frame& b,
                         const std::vector<core::Rect>& changed, std::size_t bytes = 4) {
    for (std::uint32_t y = 0; y < a.height; ++y)
        for (std::uint32_t x = 0; x < a.width; ++x) {
            bool inside = false;
            for (const auto& r : changed)
                inside = inside || (x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h);
            if (!inside && std::memcmp(&a.data[(std::size_t{y} * a.width + x) * 4],
                                       &b.data[(std::size_t{y} * b.width + x) * 4], bytes) != 0)
                return false;
        }
    return true;
}

}  // namespace telvano::test
