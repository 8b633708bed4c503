#pragma once
// Comparing a saved picture with the synthetic screen's frames.

#include <cstdint>
#include <vector>

#include "telvano/core/screen/synthetic.hpp"

namespace telvano::test {

// Whether the BGR picture is exactly one of the synthetic screen's first `frames` frames.
inline bool matches_synthetic(const std::vector<std::uint8_t>& bgr, std::uint32_t w, std::uint32_t h,
                              std::uint32_t frames) {
    for (std::uint32_t n = 0; n < frames; ++n) {
        const core::screen::Frame f = core::screen::synthetic::frame(w, h, n);
        bool same = true;
        for (std::size_t i = 0, j = 0; same && i < f.data.size(); i += 4, j += 3) {
            same = f.data[i] == bgr[j] && f.data[i + 1] == bgr[j + 1] && f.data[i + 2] == bgr[j + 2];
        }
        if (same) return true;
    }
    return false;
}

}  // namespace telvano::test
