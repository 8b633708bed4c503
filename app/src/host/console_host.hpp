#pragma once
// The host without a window (host --headless, host --agent): the runtime, the host task on its
// workers, and the console main task on the calling thread.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "base/error.hpp"
#include "host/host.hpp"

namespace telvano::app::main {

// The line printed while the server link is down.
std::string link_down_line(const host::status::Stopped& stopped);

// Builds the runtime, runs the console main task until it ends, shuts the runtime down (which
// drops whatever the host still runs) and returns the task's result.
Status run_console_host(host::HostConfig settings);

// The console main task: starts host::run on `runtime` and ends at the first of these: the host
// ends (its error is the result), the status channel closes (the host's error, which follows at
// once, is the result), or Ctrl-C or a shutdown signal arrives ("encerrando", success).
asio::awaitable<Status> async_main(host::HostConfig settings, asio::any_io_executor runtime);

}  // namespace telvano::app::main
