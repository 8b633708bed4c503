#pragma once
// The camera: the first video capture device (/dev/videoN, lowest N) through libv4l2, read on a
// thread "camera" near 640 pixels wide and delivered as packed BGRA frames.

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "telvano/core/error.hpp"
#include "telvano/core/media/devices.hpp"
#include "telvano/core/screen/frame.hpp"
#include "telvano/platform/device_thread.hpp"

namespace telvano::platform::camera {

using core::media::CameraCallback;

// The program's timings; tests shorten them.
struct CameraSettings {
    // How long the opener waits for the thread's set-up.
    std::chrono::milliseconds reply_wait{15'000};
    // Longest wait for a picture before the stop flag is checked again.
    std::chrono::milliseconds poll{200};
    // Pause after a failed read.
    std::chrono::milliseconds failure_pause{50};
};

struct CameraControl;
class V4l2Device;

// A running camera. Releasing it stops the thread and waits for it: no callback after that.
using CameraHandle = DeviceThread;

// Opens the camera through libv4l2. Failures are Capture texts: "nenhuma câmera encontrada",
// "a câmera não respondeu", "câmera ({step}): {text} (errno N)".
core::Result<CameraHandle> open(CameraCallback callback);
// The same over any device layer.
core::Result<CameraHandle> start_thread(std::shared_ptr<V4l2Device> device, CameraCallback callback,
                                        CameraSettings settings = {});

}  // namespace telvano::platform::camera
