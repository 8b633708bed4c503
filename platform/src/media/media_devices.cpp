/*
 * Adapts the platform's microphone, speaker and camera openers to the core media device interface.
 * The callback is moved on to the platform function, and the handle that comes back is boxed
 * behind one common pointer type, which the caller then owns.
 */
#include "telvano/platform/media_devices.hpp"

#include "telvano/platform/audio.hpp"
#include "telvano/platform/camera.hpp"

namespace telvano::platform {

namespace {

template <class Handle>
class Held final : public core::media::DeviceHandle {
public:
    explicit Held(Handle h) : handle_(std::move(h)) {}

private:
    Handle handle_;  // its release stops the device and waits for it
};

// A failed open keeps its error and makes no box. On success the concrete handle moves into a
// heap-allocated Held, so the caller need not know its type.
template <class Handle>
core::Result<core::media::DeviceHandlePtr> boxed(core::Result<Handle> r) {
    if (!r) return core::fail(std::move(r.error()));
    return core::media::DeviceHandlePtr(std::make_unique<Held<Handle>>(std::move(*r)));
}

class SystemDevices final : public core::media::MediaDevices {
public:
    core::Result<core::media::DeviceHandlePtr> open_microphone(
        core::media::MicrophoneCallback callback) override {
        return boxed(audio::open_microphone(std::move(callback)));
    }
    core::Result<core::media::DeviceHandlePtr> open_speaker(core::media::SpeakerCallback callback) override {
        return boxed(audio::open_speaker(std::move(callback)));
    }
    core::Result<core::media::DeviceHandlePtr> open_camera(core::media::CameraCallback callback) override {
        return boxed(camera::open(std::move(callback)));
    }
};

}  // namespace

std::shared_ptr<core::media::MediaDevices> system_media_devices() {
    return std::make_shared<SystemDevices>();
}

}  // namespace telvano::platform
