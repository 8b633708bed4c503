/*
 * Turns the parsed host flags into one settings record and passes it to the console or the window
 * runner. Both entry points go through build_host_settings, which returns at its first error, so
 * neither runner starts with half a configuration. The credentials are loaded first because the
 * later steps draw on them: deriving a command-line password needs the device ID, and a null store
 * tells those steps that the secrets came from the service. Settings, vault and device
 * configuration then leave together, moved out of the locals.
 */
#include "startup/host_mode.hpp"

#include <charconv>
#include <cstdlib>

#include "base/config.hpp"
#include "call/call_devices.hpp"
#include "host/console_host.hpp"
#include "p2p/p2p.hpp"
#include "service/agent.hpp"
#include "telvano/core/crypto/crypto.hpp"
#include "telvano/core/crypto/identity.hpp"
#include "telvano/core/log.hpp"
#include "telvano/core/log_fields.hpp"
#include "telvano/core/screen/synthetic.hpp"
#include "telvano/platform/input.hpp"
#include "telvano/platform/vault.hpp"
#include "ui/window_start.hpp"

namespace telvano::app::main {
namespace {

std::shared_ptr<spdlog::logger> logger() {
    // Looked up at the first use and kept from then on, so the log setup in startup::run comes
    // before it.
    static const auto l = core::log::get("telvano");
    return l;
}

// From the vault, `store` is set and both optionals are empty, since the fixed password is read
// from the store later. From the service, `store` is null and the key comes along in `unattended`.
struct Credentials {
    std::shared_ptr<const core::DeviceIdentity> identity;
    std::shared_ptr<const core::SecretStore> store;  // none when the service handed them over
    std::optional<core::PasswordKey> unattended;     // from the service only
    std::optional<host::AttemptCounts> attempts;     // from the service only
};

// Steps 2 and 3: the vault and the identity in it.
Result<Credentials> load_credentials(const cli::Host& host) {
    if (host.agent) {
        // An empty handover is no error: the agent goes on to the machine vault below.
        if (auto handed = agent::take_handover()) {
            return Credentials{std::move(handed->secrets.identity), nullptr,
                               std::move(handed->secrets.unattended), handed->attempts};
        }
    }
    auto store = host.agent ? platform::secrets::machine_store() : platform::secrets::user_store();
    if (!store) return fail(Error(std::move(store.error())));
    auto identity = core::identity::load_or_create_device_key(**store);
    if (!identity)
        return fail(Error(std::move(identity.error())).context("carregando a identidade do dispositivo"));
    return Credentials{std::move(*identity), std::move(*store), std::nullopt, std::nullopt};
}

// Step 5: the verifier of --password, else the stored fixed password's.
Result<std::shared_ptr<const core::PasswordKey>> unattended_verifier(const cli::Host& host,
                                                                     Credentials& creds) {
    // This wins over both other sources, and the stored password is then not even read.
    if (host.password) {
        logger()->warn("senha fixa na linha de comando: só para testes; prefira `unattended set`");
        // The device ID is an input of the derivation, so the identity must be loaded by now.
        auto key = core::crypto::hash_password(*host.password, creds.identity->device_id());
        if (!key)
            return fail(Error(std::move(key.error())).context("derivando a senha fixa da linha de comando"));
        return std::make_shared<const core::PasswordKey>(std::move(*key));
    }
    if (!creds.store) {
        // A null pointer in a successful result means that there is no fixed password; callers
        // must keep it apart from an error.
        if (!creds.unattended) return std::shared_ptr<const core::PasswordKey>();
        // Moves the key out of `creds`, so this function may run only once for each Credentials.
        return std::make_shared<const core::PasswordKey>(std::move(*creds.unattended));
    }
    auto stored = core::identity::load_unattended(*creds.store);
    if (!stored) return fail(Error(std::move(stored.error())));
    // Two layers: the outer result tells a failed read, the inner optional a vault without a fixed
    // password.
    if (!*stored) return std::shared_ptr<const core::PasswordKey>();
    return std::make_shared<const core::PasswordKey>(std::move(**stored));
}

}  // namespace

platform::capture::CaptureChoice capture_choice(const cli::Host& host) {
    using platform::capture::CaptureChoice;
    if (host.agent || host.dxgi) return CaptureChoice::Dxgi;
    if (host.gdi) return CaptureChoice::Gdi;
    return CaptureChoice::Auto;
}

std::unique_ptr<core::screen::CaptureBackend> synthetic_screen_factory() {
    return std::make_unique<core::screen::SyntheticScreen>(std::nullopt, std::chrono::milliseconds(100), 640,
                                                           400);
}

host::Durations durations_from_env() {
    host::Durations d;
    const char* text = std::getenv("TELVANO_TEST_TIME_SCALE");
    if (!text) return d;
    const std::string_view s(text);
    double scale = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), scale);
    // The whole text must be a number in range: "0.5" sets the scale to 0.5, while "0.5x" stops
    // before its end, and "0", "1.5" and "nan" fail the comparisons, so the default stays.
    if (ec == std::errc() && end == s.data() + s.size() && scale > 0 && scale <= 1) d.scale = scale;
    return d;
}

Result<BuiltHost> build_host_settings(const cli::Host& host, const cli::Cli& cli,
                                      const host::ServerKey& server_key) {
    if (host.agent_desktop) {
        logger()->info("modo agente do serviço{}", core::log::field("desktop", *host.agent_desktop));
    }
    auto creds = load_credentials(host);
    if (!creds) return fail(std::move(creds.error()));
    auto device = config::load_device_config();
    if (!device) return fail(std::move(device.error()).context("carregando configuração do dispositivo"));
    auto unattended = unattended_verifier(host, *creds);
    if (!unattended) return fail(std::move(unattended.error()));

    HostSettings settings;
    settings.server = cli.server;
    settings.server_key = server_key;
    settings.no_p2p = cli.no_p2p;
    settings.identity = creds->identity;
    settings.unattended = std::move(*unattended);
    // On a Wayland session the capture and the injector of each technician session share one
    // remote-desktop session of the compositor.
    const auto choice = capture_choice(host);
    // Stays null outside Wayland, and the input factory takes that null as the sign to make the
    // ordinary injector.
    std::shared_ptr<platform::remote_desktop::SessionShare> desktop;
    if (platform::remote_desktop::wayland_session())
        desktop = platform::capture::remote_desktop_share(choice);
    // Said at the start, not only when a technician has come and found no picture.
    if (desktop && !host.fake_screen) {
        // A reason here does not stop the start: it is logged and kept in the settings, and the
        // host still runs.
        settings.no_screen = platform::remote_desktop::sharing_unavailable(desktop->options());
        if (settings.no_screen) logger()->warn("{}", *settings.no_screen);
    }
    if (host.fake_screen) {
        settings.capture_factory = []() -> core::Result<std::unique_ptr<core::screen::CaptureBackend>> {
            return synthetic_screen_factory();
        };
    } else {
        // Captured by value because the factory outlives this function; its copy of the pointer
        // keeps the share alive.
        settings.capture_factory = [choice, desktop] {
            platform::capture::CaptureSettings capture;
            capture.remote_desktop = desktop;
            return platform::capture::create_backend(choice, capture);
        };
    }
    settings.input_factory = [desktop] {
        return desktop ? platform::new_wayland_input_injector(desktop) : platform::new_input_injector();
    };
    // One call state per process: without devices in the console; in the window the synthetic
    // ones for --fake-media, else this machine's.
    settings.call = call::state_for_run(host);
    // Either side can refuse and neither can override the other: allow_control = false holds
    // without --view-only too.
    settings.control_allowed = !host.view_only && device->allow_control;
    settings.lossy = !host.lossless;
    settings.setup = p2p::establish_session;
    settings.durations = durations_from_env();
    // The service keeps the counts of its agents, so that an agent's end does not start them over.
    if (creds->attempts) {
        settings.attempts = *creds->attempts;
        settings.report_attempts = agent::report_attempts;
    }
    return BuiltHost{std::move(settings), std::move(creds->store), std::move(*device)};
}

Status run_host(const cli::Host& host, const cli::Cli& cli, const host::ServerKey& server_key) {
    auto built = build_host_settings(host, cli, server_key);
    if (!built) return fail(std::move(built.error()));
    // The vault and the device configuration stay in `built`, alive until the console host
    // returns.
    return run_console_host(std::move(built->settings));
}

Status run_window_host(const cli::Host& host, const cli::Cli& cli, const host::ServerKey& server_key,
                       platform::instance::Lock* instance) {
    auto built = build_host_settings(host, cli, server_key);
    if (!built) return fail(std::move(built.error()));
    // The lock is only borrowed: startup::run owns it, and it is null when claiming it failed.
    return render::run_window(std::move(built->settings), std::move(built->vault), std::move(built->device),
                              instance);
}

}  // namespace telvano::app::main
