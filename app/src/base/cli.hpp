#pragma once
// The command line: one declarative definition on CLI11, parsed once into plain records.

#include <optional>
#include <span>
#include <string>
#include <variant>

namespace telvano::app::cli {

enum class UnattendedAction { Set, Off, Status };
enum class ServiceAction { Install, Uninstall, Run, Status, SetPassword };

// The options of `host`.
struct Host {
    std::optional<std::string> password;
    bool lossless = false;
    bool view_only = false;
    bool fake_screen = false;
    bool fake_media = false;
    bool dxgi = false;
    bool gdi = false;
    bool headless = false;
    bool agent = false;
    std::optional<std::string> agent_desktop;

    bool operator==(const Host&) const = default;
};

struct Unattended {
    UnattendedAction action = UnattendedAction::Status;
    bool operator==(const Unattended&) const = default;
};

struct Service {
    ServiceAction action = ServiceAction::Status;
    bool operator==(const Service&) const = default;
};

struct Id {
    bool operator==(const Id&) const = default;
};

// The subcommand; the alternative index follows the order host, unattended, service, id.
using Command = std::variant<Host, Unattended, Service, Id>;

struct Cli {
    std::string server;
    std::optional<std::string> server_key;
    bool no_p2p = false;
    std::optional<std::string> renderer;
    // Empty without a subcommand: the window host with default arguments.
    std::optional<Command> command;

    bool operator==(const Cli&) const = default;
};

// A run that ends at the parse: help or version (status 0, text for standard output) or a
// command-line error (status 2, text for standard error).
struct Exit {
    int status = 0;
    std::string out;
    std::string err;
};

inline constexpr int exit_ok = 0;
inline constexpr int exit_usage = 2;

// The built-in rendezvous server address, the default of --server.
const char* default_server();

// Parses the process arguments (argv[0] is the program path, not an argument). The values of
// --password are wiped from the argument memory before returning, whatever the outcome, so that
// other local users cannot read them from the process list.
std::variant<Cli, Exit> parse(std::span<char* const> argv);

}  // namespace telvano::app::cli
