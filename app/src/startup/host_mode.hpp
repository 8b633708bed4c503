#pragma once
// The host mode: the host's whole configuration assembled from the command line, the vault
// and device.toml, then handed to the console runtime or to the window.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/cli.hpp"
#include "base/config.hpp"
#include "base/error.hpp"
#include "host/host.hpp"
#include "host/server_key.hpp"
#include "telvano/platform/capture.hpp"
#include "telvano/platform/single_instance.hpp"

namespace telvano::app::main {

// What start-up hands the host mode; the host's own record under the assembly's name.
using HostSettings = host::HostConfig;

// The capture back-end for the host flags: --agent or --dxgi give DXGI, then --gdi gives GDI,
// else the automatic choice.
platform::capture::CaptureChoice capture_choice(const cli::Host& host);

// The synthetic screen of --fake-screen: 640 x 400, one picture every 100 ms, no limit.
std::unique_ptr<core::screen::CaptureBackend> synthetic_screen_factory();

// TELVANO_TEST_TIME_SCALE, a number above 0 and at most 1 that shortens every wait of the host
// for tests; anything else leaves the waits as they are.
host::Durations durations_from_env();

// Whether these flags run the host without a window.
inline bool console_mode(const cli::Host& host) {
    return host.headless || host.agent;
}

// The host's configuration for the console and the window hosts alike, with the vault it came
// from (none when the service handed the secrets over) and device.toml.
struct BuiltHost {
    HostSettings settings;
    core::SharedSecretStore vault;
    config::DeviceConfig device;
};
Result<BuiltHost> build_host_settings(const cli::Host& host, const cli::Cli& cli,
                                      const host::ServerKey& server_key);

// Builds the host's configuration and runs the console host until it ends. In agent mode the
// identity and the fixed password's key come from the service over the inherited pipe when
// there is one, else from the machine vault.
Status run_host(const cli::Host& host, const cli::Cli& cli, const host::ServerKey& server_key);

// The window host of plain `telvano` and of `host` without --headless and --agent.
// `instance`: the single-instance lock it holds, whose requests bring the window forward.
Status run_window_host(const cli::Host& host, const cli::Cli& cli, const host::ServerKey& server_key,
                       platform::instance::Lock* instance);

}  // namespace telvano::app::main
