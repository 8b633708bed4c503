#include "base/cli.hpp"

#include <sodium.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <sstream>
#include <string_view>
#include <vector>

#include "telvano/core/text/unicode.hpp"

namespace telvano::app::cli {
namespace {

constexpr std::string_view version_text = "telvano " TELVANO_VERSION;

// Every option of the definition that takes a value, and every flag, by its long name. The
// pre-scan below needs them to tell a value from an option: the argument after a value option
// is its value unless it starts with "--".
constexpr std::array value_options{std::string_view("--server"), std::string_view("--server-key"),
                                   std::string_view("--renderer"), std::string_view("--password"),
                                   std::string_view("--agent-desktop")};
constexpr std::array flag_options{
    std::string_view("--no-p2p"),      std::string_view("--lossless"),   std::string_view("--view-only"),
    std::string_view("--fake-screen"), std::string_view("--fake-media"), std::string_view("--dxgi"),
    std::string_view("--gdi"),         std::string_view("--headless"),   std::string_view("--agent"),
    std::string_view("--help"),        std::string_view("--version")};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The definition with the storage its options are bound to.
struct Definition {
    std::unique_ptr<CLI::App> app;
    Cli cli;
    Host host;
    std::vector<std::string> help_path;
    CLI::App* host_cmd = nullptr;
    CLI::App* unattended_cmd = nullptr;
    CLI::App* service_cmd = nullptr;
    CLI::App* id_cmd = nullptr;
    CLI::App* help_cmd = nullptr;
    std::vector<std::pair<CLI::App*, UnattendedAction>> unattended_actions;
    std::vector<std::pair<CLI::App*, ServiceAction>> service_actions;
};

// Flags take no value and may be given once.
CLI::Option* flag(CLI::App* app, const char* name, bool& target, const char* help) {
    return app->add_flag(name, target, help)
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
        ->disable_flag_override();
}

CLI::Option* value(CLI::App* app, const char* name, std::optional<std::string>& target, const char* type,
                   const char* help) {
    return app->add_option(name, target, help)
        ->type_name(type)
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

void subcommands(Definition& d) {
    CLI::App& app = *d.app;
    // At most one subcommand: a second name is an argument of the first, not a sibling command.
    app.require_subcommand(0, 1);
    // fallthrough() hands options a subcommand does not know to its parent, which makes the
    // global options valid after a subcommand and after its action.
    d.host_cmd =
        app.add_subcommand("host", "Lado cliente: fica disponível para receber suporte e compartilha a tela")
            ->fallthrough();
    Host& h = d.host;
    value(d.host_cmd, "--password", h.password, "PASSWORD",
          "Senha fixa passada na linha de comando (INSEGURO: fica no histórico; só para testes). "
          "Prefira `unattended set`");
    flag(d.host_cmd, "--lossless", h.lossless,
         "Transmite sem perda (mais nítido, mais banda). Padrão: automático");
    flag(d.host_cmd, "--view-only", h.view_only,
         "Só mostra a tela: o suporte não controla mouse nem teclado");
    flag(d.host_cmd, "--fake-screen", h.fake_screen,
         "Usa uma tela sintética em vez da captura real (testes)");
    flag(
        d.host_cmd, "--fake-media", h.fake_media,
        "Microfone e câmera sintéticos (tom de 440 Hz e faixas coloridas). Para testar a chamada com as duas "
        "pontas na mesma máquina");
    flag(d.host_cmd, "--dxgi", h.dxgi, "Captura por MIT-SHM com XDamage (X11) em vez do método automático");
    flag(d.host_cmd, "--gdi", h.gdi,
         "Captura por XGetImage (X11), universal e sem MIT-SHM. Use se a tela não aparece no suporte (placa "
         "de "
         "vídeo antiga)");
    flag(d.host_cmd, "--headless", h.headless, "Sem janela: imprime ID e senha no terminal");
    flag(d.host_cmd, "--agent", h.agent,
         "Modo agente do serviço: cofre de máquina, captura MIT-SHM, sem janela");
    value(d.host_cmd, "--agent-desktop", h.agent_desktop, "AGENT_DESKTOP",
          "Desktop em que o agente foi lançado (informativo; usado pelo serviço)");

    d.unattended_cmd =
        app.add_subcommand("unattended", "Acesso não supervisionado deste usuário (cofre por usuário)")
            ->fallthrough()
            ->require_subcommand(1);
    const std::pair<const char*, std::pair<UnattendedAction, const char*>> unattended[] = {
        {"set", {UnattendedAction::Set, "Define a senha fixa (pedida sem eco no terminal)"}},
        {"off", {UnattendedAction::Off, "Remove a senha fixa"}},
        {"status", {UnattendedAction::Status, "Mostra se está ativo"}},
    };
    for (const auto& [name, what] : unattended) {
        d.unattended_actions.emplace_back(d.unattended_cmd->add_subcommand(name, what.second)->fallthrough(),
                                          what.first);
    }

    d.service_cmd =
        app.add_subcommand("service",
                           "Serviço do systemd: acesso não supervisionado da máquina (tela de login, "
                           "polkit)")
            ->fallthrough()
            ->require_subcommand(1);
    const std::pair<const char*, std::pair<ServiceAction, const char*>> service[] = {
        {"install", {ServiceAction::Install, "Instala o serviço (início automático). Requer administrador"}},
        {"uninstall", {ServiceAction::Uninstall, "Remove o serviço. Requer administrador"}},
        {"run", {ServiceAction::Run, "Executado pelo systemd ao iniciar o serviço (não chame à mão)"}},
        {"status", {ServiceAction::Status, "Mostra o estado do serviço"}},
        {"set-password",
         {ServiceAction::SetPassword,
          "Define a senha fixa da MÁQUINA (cofre de máquina, usada pelo serviço)"}},
    };
    for (const auto& [name, what] : service) {
        d.service_actions.emplace_back(d.service_cmd->add_subcommand(name, what.second)->fallthrough(),
                                       what.first);
    }

    d.id_cmd = app.add_subcommand("id", "Mostra o ID deste dispositivo (por usuário)")->fallthrough();

    d.help_cmd = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)")
                     ->fallthrough();
    d.help_cmd->add_option("COMMAND", d.help_path, "The subcommand whose help to print");
}

std::unique_ptr<Definition> command() {
    auto d = std::make_unique<Definition>();
    d->app = std::make_unique<CLI::App>("Velmora — telvano (cliente e suporte)", "telvano");
    CLI::App& app = *d->app;
    d->cli.server = default_server();
    app.add_option("--server", d->cli.server, "Endereço do servidor de encontro")
        ->type_name("SERVER")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
        ->capture_default_str();
    value(&app, "--server-key", d->cli.server_key, "SERVER_KEY",
          "Chave pública do servidor (hex) para fixar sua identidade. Recomendado. Sem este parâmetro usa a "
          "chave embutida no build, se houver");
    flag(&app, "--no-p2p", d->cli.no_p2p,
         "Nunca tenta conexão direta entre as máquinas; sempre pelo servidor");
    value(&app, "--renderer", d->cli.renderer, "auto|wgpu|glow|software",
          "Motor de vídeo da janela: auto (padrão), wgpu, glow ou software. Use `software` (desenho na CPU, "
          "sem "
          "driver) se a janela abrir sem os textos. Também pode vir de VELMORA_RENDERER ou do device.toml");
    subcommands(*d);
    app.set_version_flag("-V,--version", std::string(version_text), "Print version information and exit");
    return d;
}

// What the pre-scan learnt about the arguments.
struct Scan {
    std::optional<std::string> error;
    std::vector<std::string> args;  // for CLI11, "--name=" split into "--name" and ""
    // Where --password values lie: argument index and the offset of the value inside it.
    std::vector<std::pair<std::size_t, std::size_t>> secrets;
};

// Checks what CLI11 does not: every argument is UTF-8, no flag carries a value and no value is
// an option; and marks the --password values for wiping.
Scan scan(std::span<char* const> argv) {
    Scan s;
    bool options_end = false;
    for (std::size_t i = 1; i < argv.size(); ++i) {
        std::string_view arg = argv[i] ? argv[i] : "";
        if (!core::unicode::valid_utf8(arg)) {
            if (!s.error) s.error = "argument " + std::to_string(i) + " is not valid UTF-8";
            continue;
        }
        if (options_end || !arg.starts_with("--")) {
            s.args.emplace_back(arg);
            continue;
        }
        if (arg == "--") {
            options_end = true;
            s.args.emplace_back(arg);
            continue;
        }
        if (const auto eq = arg.find('='); eq != std::string_view::npos) {
            const std::string_view name = arg.substr(0, eq);
            if (one_of(flag_options, name) && !s.error)
                s.error = std::string(name) + ": the flag takes no value";
            if (name == "--password") s.secrets.emplace_back(i, eq + 1);
            if (one_of(value_options, name) && eq + 1 == arg.size()) {
                // CLI11 reads "--name=" as "--name" and takes the next argument as the value.
                s.args.emplace_back(name);
                s.args.emplace_back();
                continue;
            }
            s.args.emplace_back(arg);
            continue;
        }
        s.args.emplace_back(arg);
        if (one_of(value_options, arg) && i + 1 < argv.size()) {
            std::string_view next = argv[i + 1] ? argv[i + 1] : "";
            // "--password --headless" would make the flag the password: a value that looks like
            // an option is a missing value (the "--name=VALUE" form still takes any value).
            if (next.starts_with("--")) {
                if (!s.error) s.error = std::string(arg) + ": value missing";
                continue;
            }
            if (arg == "--password") s.secrets.emplace_back(i + 1, 0);
            ++i;
            if (!core::unicode::valid_utf8(next)) {
                if (!s.error) s.error = "argument " + std::to_string(i) + " is not valid UTF-8";
                continue;
            }
            s.args.emplace_back(next);
        }
    }
    return s;
}

void wipe_secrets(std::span<char* const> argv, const Scan& s) {
    for (const auto& [index, offset] : s.secrets) {
        char* arg = argv[index];
        const std::size_t len = std::strlen(arg);
        if (offset < len) sodium_memzero(arg + offset, len - offset);
    }
}

// A command-line error in CLI11's own layout.
std::string usage_error(std::string_view message) {
    return std::string(message) + "\nRun with --help for more information.\n";
}

// A subcommand's help with its full usage line ("telvano unattended ...").
std::string help_of(const CLI::App& app) {
    std::string prefix;
    for (const CLI::App* p = app.get_parent(); p; p = p->get_parent()) {
        prefix = prefix.empty() ? p->get_name() : p->get_name() + " " + prefix;
    }
    return app.help(prefix);
}

// The help that `help NAME...` asks for, from a fresh definition: CLI11 shows the help of the
// parsed subcommand in place of the one asked for.
Exit help_for(const std::vector<std::string>& path) {
    const auto fresh = command();
    const CLI::App* target = fresh->app.get();
    for (const auto& name : path) {
        const CLI::App* next = nullptr;
        for (const CLI::App* sub : target->get_subcommands([](const CLI::App*) { return true; })) {
            if (sub->get_name() == name) next = sub;
        }
        if (!next) return Exit{exit_usage, "", usage_error("unrecognized subcommand '" + name + "'")};
        target = next;
    }
    return Exit{exit_ok, help_of(*target), ""};
}

Cli convert(const Definition& d) {
    Cli cli = d.cli;
    if (d.host_cmd->parsed()) {
        cli.command = d.host;
    } else if (d.unattended_cmd->parsed()) {
        for (const auto& [sub, action] : d.unattended_actions) {
            if (sub->parsed()) cli.command = Unattended{action};
        }
    } else if (d.service_cmd->parsed()) {
        for (const auto& [sub, action] : d.service_actions) {
            if (sub->parsed()) cli.command = Service{action};
        }
    } else if (d.id_cmd->parsed()) {
        cli.command = Id{};
    }
    return cli;
}

std::variant<Cli, Exit> parse_scanned(const Scan& s) {
    if (s.error) return Exit{exit_usage, "", usage_error(*s.error)};
    auto d = command();
    std::vector<std::string> reversed(s.args.rbegin(), s.args.rend());
    try {
        d->app->parse(reversed);
    } catch (const CLI::RequiredError& e) {
        // A subcommand given without its action shows that subcommand's help.
        for (CLI::App* sub : {d->unattended_cmd, d->service_cmd}) {
            if (sub->parsed() && sub->get_subcommands().empty()) return Exit{exit_usage, "", help_of(*sub)};
        }
        std::ostringstream out, err;
        d->app->exit(e, out, err);
        return Exit{exit_usage, out.str(), err.str()};
    } catch (const CLI::ParseError& e) {
        std::ostringstream out, err;
        const int code = d->app->exit(e, out, err);
        // CLI11 reports help and version requests as errors with status 0.
        return Exit{code == 0 ? exit_ok : exit_usage, out.str(), err.str()};
    } catch (const std::exception& e) {
        return Exit{exit_usage, "", usage_error(e.what())};
    }
    if (d->help_cmd->parsed()) return help_for(d->help_path);
    return convert(*d);
}

}  // namespace

const char* default_server() {
    return TELVANO_DEFAULT_SERVER;
}

std::variant<Cli, Exit> parse(std::span<char* const> argv) {
    const Scan s = scan(argv);
    wipe_secrets(argv, s);
    return parse_scanned(s);
}

}  // namespace telvano::app::cli
