#pragma once
// Which call devices a run of the program gets: none without the window (the console host and
// the service's agent show no call), the synthetic test devices with --fake-media, else this
// machine's speaker, microphone and camera.

#include <memory>

#include "call/call.hpp"
#include "base/cli.hpp"

namespace telvano::app::call {

// The process's one call state, always on the customer's side.
std::shared_ptr<CallState> state_for_run(const cli::Host& host);

}  // namespace telvano::app::call
