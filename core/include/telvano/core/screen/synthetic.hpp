#pragma once
// A capture source without a screen: a red square moving over a blue-green gradient whose red
// part steps from picture to picture, for tests and --fake-screen.

#include <chrono>
#include <cstdint>
#include <optional>

#include "telvano/core/screen/frame.hpp"

namespace telvano::core::screen {

struct SyntheticScreen final : CaptureBackend {
    // Pictures after which the source stops (without closing the slot); absent = no limit.
    std::optional<std::uint32_t> max_frames;
    std::chrono::nanoseconds interval{std::chrono::milliseconds(100)};
    std::uint32_t width = 640;
    std::uint32_t height = 400;

    SyntheticScreen() = default;
    SyntheticScreen(std::optional<std::uint32_t> max, std::chrono::nanoseconds every, std::uint32_t w,
                    std::uint32_t h)
        : max_frames(max), interval(every), width(w), height(h) {}

    // Publishes from a detached thread; fails only when no thread can be created.
    Result<CaptureHandle> start(SlotRef slot) && override;
};

namespace synthetic {

// Picture number n.
Frame frame(std::uint32_t width, std::uint32_t height, std::uint32_t n);
// The source's loop: publish, sleep, until the stop flag or the slot's closed flag is seen or
// max_frames pictures are out.
void capture_thread(SyntheticScreen screen, SlotRef slot, StopFlag stop);

}  // namespace synthetic

}  // namespace telvano::core::screen
