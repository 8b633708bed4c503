/*
 * Carries out the `service` and `unattended` command lines by joining a secrets vault to the code
 * that does the work. The `service` actions that need secrets open the machine vault, while
 * `unattended` opens the user's, and both hand the password dialogue to the same
 * unattended_command. Installing has a fixed order: machine folder, vault, device key, then the
 * unit. Failures travel back as a Status to the caller.
 */
#include "service/service_commands.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "service/agent.hpp"
#include "service/service.hpp"
#include "service/unattended.hpp"
#include "startup/host_mode.hpp"
#include "telvano/core/crypto/identity.hpp"
#include "telvano/platform/vault.hpp"

namespace telvano::app::commands {
namespace {

// Turns the platform layer's error into the application's Error, so callers can pass it on as it
// is.
Result<core::SharedSecretStore> machine_store() {
    auto store = platform::secrets::machine_store();
    if (!store) return fail(Error(std::move(store.error())));
    return std::move(*store);
}

Status install(const cli::Cli& cli) {
    // Before the machine vault is made inside it.
    if (auto r = service::prepare_machine_dir(config::machine_dir()); !r) return r;
    auto store = machine_store();
    if (!store) return fail(std::move(store.error()));
    // The key is loaded or made before the unit is installed, so a failure here leaves no unit
    // behind and the ID printed below is the one kept in the machine vault.
    auto identity = core::identity::load_or_create_device_key(**store);
    if (!identity) return fail(Error(std::move(identity.error())));
    const config::ServiceConfig config{cli.server, cli.server_key, cli.no_p2p};
    if (auto r = service::install(config, service::Settings::from_env()); !r) return r;
    const std::string out = fmt::format(
        "Serviço instalado. ID da máquina (não supervisionado): {}\n"
        "Defina a senha fixa da máquina com: telvano service set-password\n",
        core::id::fmt_device_id((*identity)->device_id()));
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    return {};
}

}  // namespace

Status unattended(const cli::Unattended& command) {
    auto store = platform::secrets::user_store();
    if (!store) return fail(Error(std::move(store.error())));
    return unattended_command(command.action, **store, console_prompt(), stdout);
}

Status service(const cli::Cli& cli, cli::ServiceAction action) {
    switch (action) {
        case cli::ServiceAction::Install: return install(cli);
        case cli::ServiceAction::Uninstall: return service::uninstall(service::Settings::from_env());
        case cli::ServiceAction::Status: return service::status(service::Settings::from_env(), stdout);
        case cli::ServiceAction::Run: {
            service::RunSettings settings;
            settings.time_scale = main::durations_from_env().scale;
            // The vault is read afresh for every agent, so a new fixed password takes effect at
            // the next start of the agent.
            settings.agent_secrets = []() -> Result<core::SecretBytes> {
                // Opened inside the callback, not captured from outside: a vault that fails to
                // open fails that one call, and the next call tries again.
                auto store = machine_store();
                if (!store) return fail(std::move(store.error()));
                return agent::load_payload(**store);
            };
            return service::run(settings);
        }
        case cli::ServiceAction::SetPassword: {
            auto store = machine_store();
            if (!store) return fail(std::move(store.error()));
            // Same dialogue as `unattended`, but on the machine vault, which is where
            // agent_secrets above reads from.
            return unattended_command(cli::UnattendedAction::Set, **store, console_prompt(), stdout);
        }
    }
    return {};
}

}  // namespace telvano::app::commands
