/*
 * Picks the devices behind a run's call state; the windowless modes are tested first, so headless
 * or agent wins even with fake_media set.
 */
#include "call/call_devices.hpp"

#include "telvano/core/media/synthetic_media.hpp"
#include "telvano/platform/media_devices.hpp"

namespace telvano::app::call {

std::shared_ptr<CallState> state_for_run(const cli::Host& host) {
    if (host.headless || host.agent) return new_state_without_devices(true);
    if (host.fake_media) return new_state(core::media::synthetic::synthetic_devices(), true);
    return new_state(platform::system_media_devices(), true);
}

}  // namespace telvano::app::call
