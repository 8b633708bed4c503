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

// The worker's one answer, kept until the opener takes it; `gone` once the worker has ended.
struct ReplyBox {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<core::Status> value;
    bool gone = false;

    void send(core::Status s) {
        {
            std::lock_guard lock(mutex);
            if (!value) value = std::move(s);
        }
        ready.notify_all();
    }
    void close() {
        {
            std::lock_guard lock(mutex);
            gone = true;
        }
        ready.notify_all();
    }
};

core::Result<StreamBox> open_stream(DeviceCallback callback, WorkerControl& control) {
    auto pulse = pulse_open(callback, control);
    if (auto* result = std::get_if<core::Result<StreamBox>>(&pulse)) return std::move(*result);
    return alsa_open(std::move(callback), control);
}

void worker(Direction direction, DeviceCallback callback, std::shared_ptr<WorkerControl> control,
            std::shared_ptr<ReplyBox> reply) {
    ::pthread_setname_np(::pthread_self(), std::string(texts(direction).thread_name).c_str());
    try {
        auto stream = open_stream(std::move(callback), *control);
        if (!stream) {
            reply->send(core::fail(std::move(stream.error())));
        } else if (auto started = (*stream)->start(); !started) {
            stream->reset();
            reply->send(
                core::fail(core::CoreError::capture("iniciando o fluxo de áudio: " + started.error())));
        } else {
            reply->send({});
            control->wait_stop();
            stream->reset();
        }
    } catch (...) {
        // Nothing escapes the thread; an opener still waiting sees the worker gone.
    }
    reply->close();
}

core::Result<AudioHandle> open_device(Direction direction, DeviceCallback callback) {
    auto control = std::make_shared<WorkerControl>();
    auto reply = std::make_shared<ReplyBox>();
    std::thread thread;
    try {
        thread = std::thread(worker, direction, std::move(callback), control, reply);
    } catch (const std::system_error& e) {
        return core::fail(core::CoreError::io_code(e.code()));
    }

    std::optional<core::Status> answer;
    {
        std::unique_lock lock(reply->mutex);
        reply->ready.wait_until(lock, std::chrono::steady_clock::now() + kReplyWait,
                                [&] { return reply->value.has_value() || reply->gone; });
        answer = std::move(reply->value);
    }
    if (!answer) {
        control->request_stop();
        thread.detach();
        return core::fail(core::CoreError::capture("o dispositivo de áudio não respondeu"));
    }
    if (!*answer) {
        thread.join();
        return core::fail(std::move(answer->error()));
    }
    return AudioHandle([control] { control->request_stop(); }, std::move(thread));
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
