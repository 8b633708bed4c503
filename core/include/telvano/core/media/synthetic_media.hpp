#pragma once
// Test devices without hardware (--fake-media): a 440 Hz tone as microphone, a sink that pulls
// the speaker's output at real-time pace, and scrolling colour bars as camera. Each runs on a
// detached thread paced on absolute deadlines.

#include <chrono>
#include <cstdint>
#include <memory>

#include "telvano/core/media/devices.hpp"
#include "telvano/core/screen/frame.hpp"

namespace telvano::core::media::synthetic {

inline constexpr std::uint32_t kToneRate = 48'000;
inline constexpr std::uint32_t kToneBlock = 960;     // 20 ms
inline constexpr std::uint32_t kTonePeriod = 1'200;  // 440 Hz repeats exactly every 1,200 samples
inline constexpr std::uint32_t kSinkValues = 1'920;  // 960 stereo frames
inline constexpr std::uint32_t kBarsWidth = 640;
inline constexpr std::uint32_t kBarsHeight = 480;

inline constexpr std::chrono::milliseconds kToneInterval{20};
inline constexpr std::chrono::milliseconds kSinkInterval{20};
inline constexpr std::chrono::milliseconds kBarsInterval{33};

// Sample j of the tone: 0.5 * sin(((j * 440) * 2pi) / 48,000) in f32, j taken modulo the period.
float tone_sample(std::uint64_t j);
// The camera picture at scroll offset d.
screen::Frame color_bars(std::uint32_t d);

// The deadline of the next block: one interval after the last deadline, so the work's own
// time does not slow the pace; after a stall of more than one interval beyond it, `now`, so the
// device skips ahead instead of catching up in a burst.
std::chrono::steady_clock::time_point next_deadline(std::chrono::steady_clock::time_point deadline,
                                                    std::chrono::nanoseconds interval,
                                                    std::chrono::steady_clock::time_point now);

// The intervals of the three threads; tests shorten them.
struct Pacing {
    std::chrono::nanoseconds tone = kToneInterval;
    std::chrono::nanoseconds sink = kSinkInterval;
    std::chrono::nanoseconds bars = kBarsInterval;
};
// The provider; each operation starts its thread and returns at once, or CoreError::Io when
// the thread cannot start.
std::shared_ptr<MediaDevices> synthetic_devices(Pacing pacing = {});

}  // namespace telvano::core::media::synthetic
