#pragma once
// The wait for poll() until an sd-bus deadline (sd_bus_get_timeout's CLOCK_MONOTONIC
// microseconds): -1 for none, a minute at most.

#include <time.h>

#include <algorithm>
#include <cstdint>

namespace telvano::platform::wayland {

inline int poll_timeout_ms(std::uint64_t until_us) {
    if (until_us == UINT64_MAX) return -1;
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const std::uint64_t now_us = std::uint64_t(ts.tv_sec) * 1'000'000 + std::uint64_t(ts.tv_nsec) / 1000;
    return until_us <= now_us
               ? 0
               : static_cast<int>(std::min<std::uint64_t>((until_us - now_us + 999) / 1000, 60'000));
}

}  // namespace telvano::platform::wayland
