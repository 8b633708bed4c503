/*
 * Supplies media devices for a mode without hardware: each open fails with a capture error.
 * placeholder_handle instead gives a valid handle with nothing behind it.
 */
#include "telvano/core/media/devices.hpp"

namespace telvano::core::media {

namespace {

class Placeholder final : public DeviceHandle {};

class Deviceless final : public MediaDevices {
public:
    // Moving the callback into a local that ends at once destroys it, with what it captured,
    // before the error is returned; the other opens do the same.
    Result<DeviceHandlePtr> open_microphone(MicrophoneCallback callback) override {
        { auto drop = std::move(callback); }
        return fail(CoreError::capture("sem microfone neste modo"));
    }
    Result<DeviceHandlePtr> open_speaker(SpeakerCallback callback) override {
        { auto drop = std::move(callback); }
        return fail(CoreError::capture("sem alto-falante neste modo"));
    }
    Result<DeviceHandlePtr> open_camera(CameraCallback callback) override {
        { auto drop = std::move(callback); }
        return fail(CoreError::capture("sem câmera neste modo"));
    }
};

}  // namespace

DeviceHandlePtr placeholder_handle() {
    return std::make_unique<Placeholder>();
}

std::shared_ptr<MediaDevices> deviceless_devices() {
    return std::make_shared<Deviceless>();
}

}  // namespace telvano::core::media
