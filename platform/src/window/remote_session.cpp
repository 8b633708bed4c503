// Whether this process's login session is remote, as logind records it.

#include <systemd/sd-login.h>

#include <cstdlib>

#include "telvano/platform/window.hpp"

namespace telvano::platform {

bool is_remote_session() {
    char* session = nullptr;
    if (sd_pid_get_session(0, &session) < 0 || session == nullptr) return false;
    const int remote = sd_session_is_remote(session);
    std::free(session);
    return remote > 0;
}

}  // namespace telvano::platform
