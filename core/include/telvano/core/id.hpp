#pragma once
// The device ID.

#include <cstdint>

namespace telvano::core {

// The 32-bit device number derived from the device's public key.
struct DeviceId {
    std::uint32_t value = 0;
    bool operator==(const DeviceId&) const = default;
};

}  // namespace telvano::core
