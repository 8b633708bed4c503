#pragma once
// The window host: the runtime with the host task, then the host window on the calling thread
// with the first renderer that starts.

#include <string>
#include <vector>

#include "base/config.hpp"
#include "base/error.hpp"
#include "host/host.hpp"
#include "telvano/core/crypto/secrets.hpp"
#include "telvano/platform/single_instance.hpp"

namespace telvano::app::render {

// "Velmora — " and the device ID.
std::string window_title(core::DeviceId id);

// Runs the host task on a new runtime and the window until it closes, then shuts the runtime
// down. Errors carry "janela: ". A request on `instance` brings the window forward.
Status run_window(host::HostConfig host, core::SharedSecretStore vault, config::DeviceConfig config,
                  platform::instance::Lock* instance = nullptr);

}  // namespace telvano::app::render
