#pragma once
// What the audio worker needs of a sound back-end (PulseAudio, ALSA): build a stream for the
// default device, start it, release it.

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "audio/audio_formats.hpp"

namespace telvano::platform::audio {

// Shared by an open's worker, its handle and the back-end's callbacks: the stop flag and a
// wake-up for every event the worker may wait on.
struct WorkerControl {
    std::mutex mutex;
    std::condition_variable changed;
    bool stop = false;
    std::uint64_t events = 0;

    void notify();
    void request_stop();
    bool stopped();
    std::uint64_t seen();
    // Waits until an event after `seen` or the stop flag; false once stopped.
    bool wait_change(std::uint64_t seen);
    // Returns once the stop flag is set.
    void wait_stop();
};

class DeviceStream {
public:
    virtual ~DeviceStream() = default;
    // Starts the flow of samples; the sound library's error text on failure.
    virtual std::expected<void, std::string> start() = 0;
};
using StreamBox = std::unique_ptr<DeviceStream>;

// No PulseAudio server answered; the callback was not touched.
struct NoServer {};

// The stream of PulseAudio's default sink or source for the callback's direction.
std::variant<NoServer, core::Result<StreamBox>> pulse_open(DeviceCallback& callback, WorkerControl& control);
// The stream of ALSA's `default` device.
core::Result<StreamBox> alsa_open(DeviceCallback callback, WorkerControl& control);

}  // namespace telvano::platform::audio
