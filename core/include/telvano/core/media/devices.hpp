#pragma once
// The call's microphone, speaker and camera as a provider of three operations, and the handle
// each successful open returns. Back-ends: the platform's devices, the synthetic test devices
// and the device-less provider.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "telvano/core/error.hpp"
#include "telvano/core/screen/frame.hpp"

namespace telvano::core::media {

// Interleaved f32 samples, nominally -1.0..1.0, with the device's rate (Hz) and channel count.
using MicrophoneCallback =
    std::move_only_function<void(std::span<const float>, std::uint32_t, std::uint16_t)>;
// A buffer to fill completely, interleaved, with the device's rate and channel count.
using SpeakerCallback = std::move_only_function<void(std::span<float>, std::uint32_t, std::uint16_t)>;
// One picture, owned by the callback from then on.
using CameraCallback = std::move_only_function<void(screen::Frame)>;

// A running device. Releasing it stops the device and releases its callback; once the
// destructor has returned, the callback is never called again. Never release a handle from
// inside its own callback.
class DeviceHandle {
public:
    DeviceHandle() = default;
    DeviceHandle(const DeviceHandle&) = delete;
    DeviceHandle& operator=(const DeviceHandle&) = delete;
    virtual ~DeviceHandle() = default;
};
using DeviceHandlePtr = std::unique_ptr<DeviceHandle>;

// Each operation owns the callback from the call on: on failure it is released before the
// operation returns. Opening may block (a real device answers within its start-up time), so
// callers on the asynchronous runtime run it on the blocking pool.
class MediaDevices {
public:
    virtual ~MediaDevices() = default;
    virtual Result<DeviceHandlePtr> open_microphone(MicrophoneCallback callback) = 0;
    virtual Result<DeviceHandlePtr> open_speaker(SpeakerCallback callback) = 0;
    virtual Result<DeviceHandlePtr> open_camera(CameraCallback callback) = 0;
};

// A handle whose release does nothing: it marks a device that failed to open, so that it is
// not retried until the handle is cleared.
DeviceHandlePtr placeholder_handle();

// The provider of the modes without call devices: every operation releases the callback and
// fails with CoreError::Capture("sem microfone neste modo") / ("sem alto-falante neste modo") /
// ("sem câmera neste modo").
std::shared_ptr<MediaDevices> deviceless_devices();

}  // namespace telvano::core::media
