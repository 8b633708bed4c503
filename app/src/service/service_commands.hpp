#pragma once
// The `unattended` and `service` branches of the start-up dispatch.

#include "base/cli.hpp"
#include "base/error.hpp"

namespace telvano::app::commands {

Status unattended(const cli::Unattended& command);
// `cli.server_key` holds the effective key text by now.
Status service(const cli::Cli& cli, cli::ServiceAction action);

}  // namespace telvano::app::commands
