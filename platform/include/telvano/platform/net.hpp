#pragma once
// Socket settings that Asio has no portable option for.

#include <chrono>
#include <expected>

#include "telvano/core/error.hpp"

namespace telvano::platform::net {

// Switches TCP keep-alive on for a connected socket with these timings: the idle time before
// the first probe and the time between probes, rounded down to whole seconds (at least one),
// which is the kernel's resolution. The number of probes stays the system's.
std::expected<void, core::IoError> set_keepalive(int fd, std::chrono::milliseconds idle,
                                                 std::chrono::milliseconds interval);

}  // namespace telvano::platform::net
