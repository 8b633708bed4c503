#pragma once
// The call devices of this machine: the default speaker and microphone (PulseAudio, else ALSA)
// and the first V4L2 camera.

#include <memory>

#include "telvano/core/media/devices.hpp"

namespace telvano::platform {

std::shared_ptr<core::media::MediaDevices> system_media_devices();

}  // namespace telvano::platform
