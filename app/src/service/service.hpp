#pragma once
// The service on systemd: the unit that `service install` writes and `service uninstall`
// removes, `service status`, and `service run`, the process systemd starts.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/config.hpp"
#include "base/error.hpp"
#include "telvano/core/crypto/secrets.hpp"

namespace telvano::app::service {

inline constexpr std::string_view kServiceName = "Telvano";
inline constexpr std::string_view kDisplayName = "Velmora (acesso não supervisionado)";
inline constexpr std::string_view kDescription =
    "Permite telvano não supervisionado, inclusive na tela de login.";

// Where the service manager is reached. Both are settings so that tests (and unusual systems)
// can point them elsewhere: TELVANO_SYSTEMCTL and TELVANO_UNIT_DIR.
struct Settings {
    std::string systemctl = "/usr/bin/systemctl";
    std::filesystem::path unit_dir = "/etc/systemd/system";

    static Settings from_env();
    std::string unit_name() const { return std::string(kServiceName) + ".service"; }
    std::filesystem::path unit_path() const { return unit_dir / unit_name(); }
};

// One word of an Exec= command line by systemd's rules: in double quotes, with '\' and '"'
// escaped, control characters as C escapes and '%' doubled (specifiers); '$' is doubled in
// arguments only, since systemd expands variables there but not in the executable's name.
std::string exec_word(std::string_view word, bool executable);

// The unit that runs "<program> service run" as a notify service started at boot, with
// ProgramData set to `program_data` when given. A program path that systemd refuses to execute
// (not absolute, not UTF-8, or holding quotes, a backslash or control characters) is an error,
// as is a `program_data` that is not absolute, not UTF-8 or holds control characters.
Result<std::string> unit_text(const std::filesystem::path& program,
                              const std::optional<std::filesystem::path>& program_data = std::nullopt);

// Whether root may run the program at every boot: it and every folder above it belong to root
// and no one else can write to them, a sticky folder (as /tmp) excepted, whose entries only
// their owners can rename. Otherwise an error that names the first step at fault and why.
Status root_only_program(const std::filesystem::path& program);

// The state name that `service status` shows for a unit's ActiveState.
Result<std::string_view> state_name(std::string_view active_state);

// Whether root may take its server settings and secrets from the machine folder: the same rule
// as for the program, for every step of it that exists (this account stands for root when it
// is another). Otherwise an error that names the first step at fault and why.
Status root_only_machine_dir(const std::filesystem::path& dir);

// Refuses a machine folder that root_only_machine_dir refuses, or that is a symbolic link,
// not owned by this (root) account or writable by group or others; creates it when missing.
Status prepare_machine_dir(const std::filesystem::path& dir);

Status install(const config::ServiceConfig& config, const Settings& settings);
Status uninstall(const Settings& settings);
// Prints "Serviço Telvano: <state>" or "Serviço Telvano: não instalado".
Status status(const Settings& settings, std::FILE* out);

struct RunSettings {
    std::chrono::milliseconds period{1000};
    std::chrono::milliseconds grace{3000};
    // The secrets payload each agent is handed (from the machine vault).
    std::function<Result<core::SecretBytes>()> agent_secrets;
    // TELVANO_TEST_TIME_SCALE's: shortens the supervisor's waits.
    double time_scale = 1.0;
};

// `service run`: reports ready and stopping to systemd, turns SIGTERM and SIGINT into the
// stop request and supervises the agent until then. Without a notification socket (run by
// hand, not by systemd) it fails at once.
Status run(const RunSettings& settings);

}  // namespace telvano::app::service
