#pragma once
// device.toml (per user) and service.toml (per machine).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace telvano::app::config {

struct DeviceConfig {
    bool allow_control = true;
    std::optional<std::string> renderer;

    bool operator==(const DeviceConfig&) const = default;
};

struct ServiceConfig {
    std::string server;
    std::optional<std::string> server_key;
    bool no_p2p = false;

    bool operator==(const ServiceConfig&) const = default;
};

// $XDG_CONFIG_HOME/telvano/device.toml.
Result<std::filesystem::path> device_config_path();
// A missing file gives the defaults; loading creates nothing.
Result<DeviceConfig> load_device_config();
// Writes the whole record, creating the folder first.
Status save_device_config(const DeviceConfig& config);

// The machine folder: $ProgramData (else /var/lib) joined with "Telvano".
std::filesystem::path machine_dir();
std::filesystem::path service_config_path();
// A missing file is an error: service.toml has no defaults.
Result<ServiceConfig> load_service_config();
// Writes the whole record, creating the machine folder first; an existing file is replaced.
Status save_service_config(const ServiceConfig& config);

// The written forms: one "key = value" line per key in the record's order, absent keys left out.
std::string device_config_text(const DeviceConfig& config);
std::string service_config_text(const ServiceConfig& config);

}  // namespace telvano::app::config
