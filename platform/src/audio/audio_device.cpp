/*
 * Opens the speaker or the microphone on a worker thread of its own and keeps it running until the
 * handle asks for a stop. The worker tries PulseAudio first and ALSA only when no server answers,
 * starts the stream, replies once with success or the error, then sleeps until stopped. The stream
 * is created and destroyed on that same thread. WorkerControl links the threads: one mutex guards
 * the stop flag and an event counter that sound library callbacks raise.
 */
#include <pthread.h>

#include <chrono>
#include <optional>
#include <system_error>

#include "audio/audio_stream.hpp"
#include "telvano/platform/audio.hpp"

namespace telvano::platform::audio {

void WorkerControl::notify() {
    {
        std::lock_guard lock(mutex);
        ++events;
    }
    changed.notify_all();
}

void WorkerControl::request_stop() {
    {
        std::lock_guard lock(mutex);
        stop = true;
    }
    changed.notify_all();
}

bool WorkerControl::stopped() {
    std::lock_guard lock(mutex);
    return stop;
}

// Take this number before testing a condition and pass it to wait_change. An event that arrives
// between the test and the wait has then already changed the counter, so the wait returns at once
// instead of missing it.
std::uint64_t WorkerControl::seen() {
    std::lock_guard lock(mutex);
    return events;
}

bool WorkerControl::wait_change(std::uint64_t seen) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return stop || events != seen; });
    return !stop;
}

void WorkerControl::wait_stop() {
    std::unique_lock lock(mutex);
    // Woken at once by the handle; the time-out only bounds a lost wake-up.
    while (!stop) changed.wait_for(lock, std::chrono::milliseconds(200));
}

namespace {

constexpr auto kReplyWait = std::chrono::seconds(10);

// pulse_open takes the callback by reference and leaves it unmoved when it reports no server, so
// it can still be handed to ALSA. An error from a server that did answer is final.
core::Result<StreamBox> open_stream(DeviceCallback callback, WorkerControl& control) {
    auto pulse = pulse_open(callback, control);
    if (auto* result = std::get_if<core::Result<StreamBox>>(&pulse)) return std::move(*result);
    return alsa_open(std::move(callback), control);
}

void worker(Direction direction, DeviceCallback callback, WorkerControl& control, DeviceReply& reply) {
    ::pthread_setname_np(::pthread_self(), std::string(texts(direction).thread_name).c_str());
    auto stream = open_stream(std::move(callback), control);
    if (!stream) {
        reply.send(core::fail(std::move(stream.error())));
    } else if (auto started = (*stream)->start(); !started) {
        // The stream is destroyed before the reply, so the device is already released when the
        // opener learns of the failure.
        stream->reset();
        reply.send(core::fail(core::CoreError::capture("iniciando o fluxo de áudio: " + started.error())));
    } else {
        reply.send({});
        control.wait_stop();
        stream->reset();
    }
}

core::Result<AudioHandle> open_device(Direction direction, DeviceCallback callback) {
    // Shared by the worker and the stop function, so it lives until the later of the two is gone.
    auto control = std::make_shared<WorkerControl>();
    return start_device_thread(
        [direction, callback = std::move(callback), control](DeviceReply& reply) mutable {
            worker(direction, std::move(callback), *control, reply);
        },
        [control] { control->request_stop(); }, kReplyWait, "o dispositivo de áudio não respondeu");
}

}  // namespace

core::Result<AudioHandle> open_speaker(SpeakerCallback callback) {
    return open_device(Direction::Speaker,
                       DeviceCallback(std::in_place_type<SpeakerCallback>, std::move(callback)));
}

core::Result<AudioHandle> open_microphone(MicrophoneCallback callback) {
    return open_device(Direction::Microphone,
                       DeviceCallback(std::in_place_type<MicrophoneCallback>, std::move(callback)));
}

}  // namespace telvano::platform::audio
