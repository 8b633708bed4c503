#include "startup/startup.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <array>
#include <clocale>
#include <cstdio>
#include <exception>

#include "base/config.hpp"
#include "base/logging.hpp"
#include "host/host.hpp"
#include "service/agent.hpp"
#include "service/service_commands.hpp"
#include "startup/host_mode.hpp"
#include "telvano/core/crypto/id.hpp"
#include "telvano/core/crypto/identity.hpp"
#include "telvano/core/files/operations.hpp"
#include "telvano/core/log.hpp"
#include "telvano/core/text/unicode.hpp"
#include "telvano/platform/error_box.hpp"
#include "telvano/platform/process.hpp"
#include "telvano/platform/single_instance.hpp"
#include "telvano/platform/trash.hpp"
#include "telvano/platform/vault.hpp"
#include "ui/renderer.hpp"
#include "ui/window_start.hpp"

namespace telvano::app::startup {
namespace fs = std::filesystem;
namespace {

// The fatal-error handler's own copy of the log path; set once, before other threads exist.
const std::optional<fs::path>* hook_log_path = nullptr;

std::string with_details(std::string text, const std::optional<fs::path>& log_path) {
    if (log_path) text += "\n\nDetalhes em: " + log_path->string();
    return text;
}

std::string thread_name() {
    std::array<char, 32> name{};
    if (pthread_getname_np(pthread_self(), name.data(), name.size()) != 0) return "?";
    return name.data();
}

[[noreturn]] void on_terminate() {
    std::string what = "término anormal";
    if (std::exception_ptr e = std::current_exception()) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            what = fmt::format("exceção não tratada: {}", x.what());
        } catch (...) {
            what = "exceção não tratada de tipo desconhecido";
        }
    }
    fatal_error_hook(fmt::format("{} (na thread \"{}\")", what, thread_name()));
    std::abort();
}

void write_out(std::FILE* f, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fflush(f);
}

std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// `id`: the per-user identity, made and stored on first use.
Status id_command() {
    auto store = platform::secrets::user_store();
    if (!store) return fail(std::move(store.error()));
    auto identity = core::identity::load_or_create_device_key(**store);
    if (!identity) return fail(std::move(identity.error()));
    write_out(stdout, id_line("ID deste dispositivo:", core::id::fmt_device_id((*identity)->device_id())));
    write_out(stdout, id_line("Chave pública:", hex((*identity)->public_key())));
    auto path = config::device_config_path();
    if (!path) return fail(std::move(path.error()));
    write_out(stdout, id_line("Configuração em:", path->string()));
    return {};
}

Status dispatch(const cli::Cli& cli, const host::ServerKey& key, platform::instance::Lock* instance) {
    if (!cli.command) return main::run_window_host(cli::Host{}, cli, key, instance);
    return std::visit(
        [&cli, &key, instance](const auto& command) -> Status {
            using T = std::decay_t<decltype(command)>;
            if constexpr (std::is_same_v<T, cli::Host>) {
                if (!main::console_mode(command)) return main::run_window_host(command, cli, key, instance);
                return main::run_host(command, cli, key);
            } else if constexpr (std::is_same_v<T, cli::Unattended>) {
                return commands::unattended(command);
            } else if constexpr (std::is_same_v<T, cli::Service>) {
                return commands::service(cli, command.action);
            } else {
                return id_command();
            }
        },
        *cli.command);
}

bool opens_window(const cli::Cli& cli) {
    if (!cli.command) return true;
    const auto* host = std::get_if<cli::Host>(&*cli.command);
    return host && !main::console_mode(*host);
}

}  // namespace

void report_startup_error(const Error& error, const std::optional<fs::path>& log_path, bool window_mode) {
    const std::string text = error.text();
    core::log::get("telvano")->error("{}", text);
    if (window_mode) {
        platform::error_box(startup_failure_title, with_details(text, log_path));
    } else {
        write_out(stderr, "Error: " + text + "\n");
    }
}

void install_fatal_error_hook(std::optional<fs::path> log_path) {
    if (!hook_log_path) hook_log_path = new std::optional<fs::path>(std::move(log_path));  // lives to exit
    std::set_terminate(on_terminate);
}

void fatal_error_hook(std::string_view description) {
    core::log::get("telvano")->error("pânico: {}", description);
    static const std::optional<fs::path> none;
    platform::error_box(internal_error_title,
                        with_details(std::string(description), hook_log_path ? *hook_log_path : none));
}

std::string id_line(std::string_view label, std::string_view value) {
    std::string line(label);
    for (std::size_t n = core::unicode::char_count(label); n < 22; ++n) line += ' ';
    line += value;
    line += '\n';
    return line;
}

Status start(cli::Cli& cli, platform::instance::Lock* instance) {
    // A device.toml that cannot be read here only loses its renderer; the host mode reads it again
    // strictly.
    auto device = config::load_device_config();
    const std::optional<std::string> file_renderer = device ? device->renderer : std::nullopt;
    if (auto choice = render::choose_renderer(cli.renderer, file_renderer); !choice) {
        return fail(std::move(choice.error()));
    }
    cli.server_key = host::effective_server_key(cli.server_key);
    auto key = host::parse_server_key(*cli.server_key);
    if (!key) return fail(std::move(key.error()));
    return dispatch(cli, *key, instance);
}

void use_environment_locale() {
    // Translated messages come in the character type's encoding: without it, UTF-8 accents
    // would be lost to "?".
    std::setlocale(LC_CTYPE, "");
    std::setlocale(LC_MESSAGES, "");
}

int run(std::span<char* const> argv) {
    auto parsed = cli::parse(argv);
    const auto* requested = std::get_if<cli::Cli>(&parsed);
    const auto* agent =
        requested && requested->command ? std::get_if<cli::Host>(&*requested->command) : nullptr;
    // The service hands the agent the machine's device key and fixed-password key on a
    // descriptor, and the agent runs as the session's user: no other process of that user may
    // open the descriptor or read the keys from memory afterwards.
    core::Status guarded;
    if (agent && agent->agent) guarded = platform::process::forbid_inspection();
    const logging::LogSetup logs = logging::setup();
    core::files::set_recycle_handler(&platform::send_to_recycle_bin);
    if (auto* exit = std::get_if<cli::Exit>(&parsed)) {
        write_out(stdout, exit->out);
        write_out(stderr, exit->err);
        return exit->status;
    }
    cli::Cli cli = std::move(std::get<cli::Cli>(parsed));
    if (!guarded) {
        report_startup_error(
            Error(std::move(guarded.error())).context("protegendo o agente de outros processos"),
            logs.log_path, false);
        return 1;
    }
    // A second window of this user would register the same device and end the first one's
    // session: it shows the first one's window instead, before anything reaches the server.
    std::unique_ptr<platform::instance::Lock> instance;
    if (opens_window(cli)) {
        auto claimed = platform::instance::claim("janela");
        if (!claimed) {
            core::log::get("telvano")->warn("sem trava de instância única: {}", claimed.error().message());
        } else if (auto* running = std::get_if<platform::instance::Running>(&*claimed)) {
            write_out(stdout,
                      running->answered
                          ? "O Velmora já está aberto nesta conta; a janela dele foi trazida para a frente.\n"
                          : "O Velmora já está aberto nesta conta.\n");
            return 0;
        } else if (auto* held = std::get_if<std::unique_ptr<platform::instance::Lock>>(&*claimed)) {
            instance = std::move(*held);
        }
    }
    const bool window_mode = !cli.command;
    if (window_mode) {
        // The window and the log file tell the user everything from here on.
        platform::leave_terminal();
        install_fatal_error_hook(logs.log_path);
    }
    if (auto r = start(cli, instance.get()); !r) {
        report_startup_error(r.error(), logs.log_path, window_mode);
        // The service must not start an agent again at once that lost its ID to another instance.
        const auto* host = cli.command ? std::get_if<cli::Host>(&*cli.command) : nullptr;
        if (host && host->agent && host::is_takeover(r.error())) return agent::kTakeoverExitStatus;
        return 1;
    }
    return 0;
}

}  // namespace telvano::app::startup
