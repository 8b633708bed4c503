#pragma once
// The default speaker and microphone: PulseAudio's default sink and source, or ALSA's `default`
// device where no PulseAudio server answers. Each open runs a worker thread ("alto-falante",
// "microfone") that sets the device up, answers the opener once and keeps the stream until the
// handle is released; samples reach the callback on the sound library's own thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <thread>

#include "telvano/core/error.hpp"
#include "telvano/core/media/devices.hpp"
#include "telvano/platform/device_thread.hpp"

namespace telvano::platform::audio {

// Fills the whole buffer (interleaved f32) for the device's rate and channel count.
using SpeakerCallback = std::move_only_function<void(std::span<float>, std::uint32_t, std::uint16_t)>;
// Receives captured samples (interleaved f32) with the device's rate and channel count.
using MicrophoneCallback =
    std::move_only_function<void(std::span<const float>, std::uint32_t, std::uint16_t)>;

struct WorkerControl;

// An open device. Releasing it stops the stream and returns once the worker has released it:
// no callback runs after that.
using AudioHandle = DeviceThread;

// Both block for the worker's reply, at most 10 s. Failures are Capture texts ("nenhum
// alto-falante encontrado", "formato de alto-falante não suportado: I24", ...), or Io when no
// thread can be made. The callback is released on every failure.
core::Result<AudioHandle> open_speaker(SpeakerCallback callback);
core::Result<AudioHandle> open_microphone(MicrophoneCallback callback);

}  // namespace telvano::platform::audio
