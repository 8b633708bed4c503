#pragma once
// The service manager's readiness protocol (sd_notify).

#include <string>

#include "telvano/core/error.hpp"

namespace telvano::platform::notify {

// True when the service manager gave this process a notification socket (NOTIFY_SOCKET).
bool available();

// Sends one state text ("READY=1", "STOPPING=1", "STATUS=..."). No socket is an error: a
// Type=notify service that cannot report would be killed for never starting.
core::Status send(const std::string& state);

}  // namespace telvano::platform::notify
