/*
 * Reports service state to systemd through sd_notify and turns its three-way return code into a
 * status.
 */
#include <systemd/sd-daemon.h>

#include <cerrno>
#include <cstdlib>

#include "telvano/platform/notify.hpp"

namespace telvano::platform::notify {

bool available() {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    return socket && *socket;
}

core::Status send(const std::string& state) {
    const int rc = sd_notify(0, state.c_str());
    if (rc > 0) return {};
    // Zero means NOTIFY_SOCKET was not set, reported here as ENOTCONN; a negative value is a
    // negated errno.
    return core::fail(core::CoreError::io_errno(rc < 0 ? -rc : ENOTCONN));
}

}  // namespace telvano::platform::notify
