// The PulseAudio back-end: one threaded main loop and context per open; the default sink's or
// source's sample format, rate and channels are the stream's. The buffers are set here, not left
// to the server: with the server's defaults a playback stream on a null sink stalled after its
// first 250 ms request.

#include <pulse/pulseaudio.h>

#include <atomic>
#include <cstring>
#include <functional>

#include "audio/audio_stream.hpp"
#include "telvano/core/log.hpp"

namespace telvano::platform::audio {

namespace {

// In microseconds; start() turns them into bytes for the stream's format. For 48 kHz stereo F32,
// at 384000 bytes per second, they come to 15360, 3840 and 7680 bytes.
constexpr pa_usec_t kPlaybackTarget = 40'000;
constexpr pa_usec_t kPlaybackRequest = 10'000;
constexpr pa_usec_t kCaptureFragment = 20'000;

const auto& log() {
    static const auto logger = core::log::get("telvano_platform::audio");
    return logger;
}

struct PulseFormat {
    SampleFormat format;
    pa_sample_format_t native;  // what the stream asks for (host byte order)
};

// Both byte orders of a format map to the host's order, and the server converts where the device
// differs. The 24-bit and 8-bit formats are mapped only so that SampleAdapter::make can refuse
// them by name.
PulseFormat pulse_format(pa_sample_format_t f) {
    switch (f) {
        case PA_SAMPLE_S16LE:
        case PA_SAMPLE_S16BE: return {SampleFormat::I16, PA_SAMPLE_S16NE};
        case PA_SAMPLE_S32LE:
        case PA_SAMPLE_S32BE: return {SampleFormat::I32, PA_SAMPLE_S32NE};
        case PA_SAMPLE_FLOAT32LE:
        case PA_SAMPLE_FLOAT32BE: return {SampleFormat::F32, PA_SAMPLE_FLOAT32NE};
        case PA_SAMPLE_S24LE:
        case PA_SAMPLE_S24BE:
        case PA_SAMPLE_S24_32LE:
        case PA_SAMPLE_S24_32BE: return {SampleFormat::I24, f};
        default: return {SampleFormat::U8, f};  // U8 and the 8-bit companded formats
    }
}

// Two threads meet here. The worker opens, starts and destroys the stream, taking the loop's lock
// for PulseAudio calls once the loop runs; the loop's own thread runs the static callbacks with
// that lock held. Callbacks wake the worker through WorkerControl rather than the loop's signal,
// so a stop request can end the same wait. The calls go in order: connect, device_spec, build,
// start.
class PulseStream final : public DeviceStream {
public:
    PulseStream(Direction direction, WorkerControl& control) : direction_(direction), control_(control) {}
    PulseStream(const PulseStream&) = delete;
    PulseStream& operator=(const PulseStream&) = delete;

    // Copes with an opening that failed at any step, hence the null checks. The callbacks are
    // detached first, so that the disconnects below are not reported as a failure. A stream that
    // was built but never connected does not count as good and is only released.
    ~PulseStream() override {
        if (loop_ == nullptr) return;
        pa_threaded_mainloop_lock(loop_);
        if (stream_ != nullptr) {
            pa_stream_set_write_callback(stream_, nullptr, nullptr);
            pa_stream_set_read_callback(stream_, nullptr, nullptr);
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
        }
        if (context_ != nullptr) {
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        // The lock must be free before the stop, which waits for the loop thread, and that thread
        // needs the lock to finish.
        pa_threaded_mainloop_unlock(loop_);
        // After the loop thread has stopped no callback of this stream can run.
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
    }

    // Connects to the server. False when none answers (or the stop flag was set meanwhile, then
    // `stopped` is true).
    bool connect(bool& stopped) {
        loop_ = pa_threaded_mainloop_new();
        if (loop_ == nullptr) return false;
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Telvano");
        if (context_ == nullptr) return false;
        // Set before connecting so that no state change is missed. No lock is needed up to the
        // start of the loop, since its thread does not exist yet.
        pa_context_set_state_callback(context_, &PulseStream::context_state, this);
        // Without autospawn a machine with no running server fails here or in the wait below,
        // which sends the caller on to ALSA instead of launching a server.
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
        if (pa_threaded_mainloop_start(loop_) < 0) return false;
        pa_context_state_t state = PA_CONTEXT_UNCONNECTED;
        if (!wait([&] {
                state = pa_context_get_state(context_);
                // A state that is no longer good (failed or terminated) ends the wait too, or a
                // refused connection would wait until the stop flag.
                return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
            })) {
            stopped = true;
            return false;
        }
        return state == PA_CONTEXT_READY;
    }

    // The default sink's or source's name and sample format.
    core::Result<pa_sample_spec> device_spec() {
        const DeviceTexts& t = texts(direction_);
        std::string name;
        bool answered = false;
        auto server_op = [&](pa_context* c) {
            return pa_context_get_server_info(
                c,
                [](pa_context*, const pa_server_info* info, void* user) {
                    auto* self = static_cast<PulseStream*>(user);
                    if (info != nullptr) {
                        const char* n = self->direction_ == Direction::Speaker ? info->default_sink_name
                                                                               : info->default_source_name;
                        // Copied, because the server information is valid only during the
                        // callback. A missing name becomes empty and is reported below as no
                        // device found.
                        self->found_name_ = n != nullptr ? n : "";
                    }
                    // Set even when info is null, to tell a reply without data from a connection
                    // lost before any reply.
                    self->answered_ = true;
                    self->control_.notify();
                },
                this);
        };
        answered_ = false;
        found_name_.clear();
        if (auto s = run(server_op); !s) return core::fail(std::move(s.error()));
        answered = answered_;
        name = found_name_;
        if (!answered)
            return core::fail(core::CoreError::capture(fmt::format("{}: {}", t.noun, error_text())));
        if (name.empty()) return core::fail(core::CoreError::capture(std::string(t.none)));

        found_spec_.reset();
        auto info_op = [&](pa_context* c) {
            if (direction_ == Direction::Speaker)
                return pa_context_get_sink_info_by_name(
                    c, name.c_str(),
                    [](pa_context*, const pa_sink_info* info, int eol, void* user) {
                        auto* self = static_cast<PulseStream*>(user);
                        // The callback comes once for the entry and once more with eol set and no
                        // entry; only the first may store the format. If the lookup fails,
                        // found_spec_ stays empty.
                        if (eol == 0 && info != nullptr) self->found_spec_ = info->sample_spec;
                        self->control_.notify();
                    },
                    this);
            return pa_context_get_source_info_by_name(
                c, name.c_str(),
                [](pa_context*, const pa_source_info* info, int eol, void* user) {
                    auto* self = static_cast<PulseStream*>(user);
                    if (eol == 0 && info != nullptr) self->found_spec_ = info->sample_spec;
                    self->control_.notify();
                },
                this);
        };
        if (auto s = run(info_op); !s) return core::fail(std::move(s.error()));
        if (!found_spec_) return core::fail(core::CoreError::capture(std::string(t.none)));
        // Kept for start(), so the stream connects to the very device whose format was read, even
        // if the default changes meanwhile.
        device_ = name;
        return *found_spec_;
    }

    // Creates the (unconnected) stream for the adapter's format.
    core::Status build(SampleAdapter adapter, pa_sample_format_t native) {
        // The adapter must be in place before the callbacks are set, because write_ready and
        // read_ready use it unchecked.
        adapter_.emplace(std::move(adapter));
        spec_.format = native;
        spec_.rate = adapter_->rate();
        spec_.channels = static_cast<std::uint8_t>(adapter_->channels());
        pa_threaded_mainloop_lock(loop_);
        stream_ = pa_stream_new(context_, "chamada", &spec_, nullptr);
        if (stream_ != nullptr) {
            pa_stream_set_state_callback(stream_, &PulseStream::stream_state, this);
            if (direction_ == Direction::Speaker)
                pa_stream_set_write_callback(stream_, &PulseStream::write_ready, this);
            else
                pa_stream_set_read_callback(stream_, &PulseStream::read_ready, this);
        }
        // Read while the lock is still held, before other work on the context can replace the
        // error.
        const std::string err = stream_ == nullptr ? pa_strerror(pa_context_errno(context_)) : "";
        pa_threaded_mainloop_unlock(loop_);
        if (stream_ == nullptr)
            return core::fail(
                core::CoreError::capture(fmt::format("{}: {}", texts(direction_).building, err)));
        return {};
    }

    std::expected<void, std::string> start() override {
        pa_buffer_attr attr;
        // The all-ones value leaves a field to the server. Only the fields that matter for the
        // direction are set below: tlength and minreq for playback, fragsize for capture.
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = static_cast<std::uint32_t>(-1);
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.minreq = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(-1);
        // Makes the requested latency count for the whole path, the device's own buffer included,
        // so the server may adjust the device to meet it.
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY);
        pa_threaded_mainloop_lock(loop_);
        int rc = 0;
        if (direction_ == Direction::Speaker) {
            attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kPlaybackTarget, &spec_));
            attr.minreq = static_cast<std::uint32_t>(pa_usec_to_bytes(kPlaybackRequest, &spec_));
            rc = pa_stream_connect_playback(stream_, device_.c_str(), &attr, flags, nullptr, nullptr);
        } else {
            attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kCaptureFragment, &spec_));
            rc = pa_stream_connect_record(stream_, device_.c_str(), &attr, flags);
        }
        const std::string err = rc < 0 ? pa_strerror(pa_context_errno(context_)) : "";
        pa_threaded_mainloop_unlock(loop_);
        if (rc < 0) return std::unexpected(err);

        pa_stream_state_t state = PA_STREAM_UNCONNECTED;
        if (!wait([&] {
                state = pa_stream_get_state(stream_);
                // Set with the loop locked, as the callbacks read it. Until then report_failure
                // stays quiet, so a failure while opening is returned to the caller and not logged
                // as a running stream's.
                if (state == PA_STREAM_READY) running_ = true;
                return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
            }))
            return std::unexpected(std::string("interrompido"));
        if (state != PA_STREAM_READY) return std::unexpected(error_text());
        return {};
    }

private:
    // Waits, the loop unlocked, until `done` (run with the loop locked) holds; false when the stop
    // flag came first.
    bool wait(const std::function<bool()>& done) {
        for (;;) {
            // The counter is read before the test. If it is 4, the test fails and a callback then
            // raises it to 5, wait_change(4) returns at once and the test runs again. The loop is
            // unlocked during the wait, or no callback could run to end it.
            const std::uint64_t seen = control_.seen();
            pa_threaded_mainloop_lock(loop_);
            const bool ok = done();
            pa_threaded_mainloop_unlock(loop_);
            if (ok) return true;
            if (!control_.wait_change(seen)) return false;
        }
    }

    // Runs one introspection request to its end.
    core::Status run(const std::function<pa_operation*(pa_context*)>& start_op) {
        pa_threaded_mainloop_lock(loop_);
        pa_operation* op = start_op(context_);
        pa_threaded_mainloop_unlock(loop_);
        if (op == nullptr)
            return core::fail(
                core::CoreError::capture(fmt::format("{}: {}", texts(direction_).noun, error_text())));
        // The callback's notify comes while the operation may still count as running. The test
        // needs the loop's lock, which the loop thread holds until it has finished dispatching, so
        // it then sees the final state.
        const bool finished = wait([&] {
            return pa_operation_get_state(op) != PA_OPERATION_RUNNING ||
                   !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_));
        });
        pa_threaded_mainloop_lock(loop_);
        // After a stop request the operation is cancelled so that its callback no longer runs; the
        // lambdas point at this object. The reference is released in either case.
        if (!finished) pa_operation_cancel(op);
        pa_operation_unref(op);
        pa_threaded_mainloop_unlock(loop_);
        if (!finished) return core::fail(core::CoreError::capture("o dispositivo de áudio não respondeu"));
        return {};
    }

    // For the worker, which does not hold the lock at this point; report_failure runs on the loop
    // thread, already under it, and reads the error directly.
    std::string error_text() {
        pa_threaded_mainloop_lock(loop_);
        std::string text = pa_strerror(pa_context_errno(context_));
        pa_threaded_mainloop_unlock(loop_);
        return text;
    }

    // A running stream failed (the server went away, the device was removed): one WARN.
    void report_failure() {
        // A lost server fails both the context and the stream, so this can be called twice; the
        // exchange lets just the first call log.
        if (!running_ || reported_.exchange(true)) return;
        log()->warn("{}{}", texts(direction_).failed, pa_strerror(pa_context_errno(context_)));
    }

    static void context_state(pa_context* c, void* user) {
        auto* self = static_cast<PulseStream*>(user);
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(c))) self->report_failure();
        // Wakes whichever wait is pending: connect() for the ready state, run() for a context that
        // died.
        self->control_.notify();
    }

    static void stream_state(pa_stream* s, void* user) {
        auto* self = static_cast<PulseStream*>(user);
        // Only a failed stream is reported; one that ended in the terminated state is not.
        if (pa_stream_get_state(s) == PA_STREAM_FAILED) self->report_failure();
        self->control_.notify();
    }

    // The server asks for nbytes, and the library may offer a smaller buffer, so the loop fills as
    // many as it takes. With 8-byte frames and a request of 3844 bytes, a large enough buffer gets
    // 3840 bytes, or 960 F32 samples; the 4 bytes left are less than a frame and end the loop.
    static void write_ready(pa_stream* s, std::size_t nbytes, void* user) {
        auto* self = static_cast<PulseStream*>(user);
        const std::size_t frame = self->adapter_->frame_bytes();
        while (nbytes >= frame) {
            void* data = nullptr;
            std::size_t len = nbytes;
            if (pa_stream_begin_write(s, &data, &len) < 0 || data == nullptr) return;
            // The buffer offered may also be larger than the request; it is cut to the request and
            // then to whole frames.
            len = std::min(len, nbytes);
            len -= len % frame;
            if (len == 0) {
                // A buffer obtained from pa_stream_begin_write has to be either written or
                // cancelled.
                pa_stream_cancel_write(s);
                return;
            }
            self->adapter_->play(data, len / self->adapter_->sample_bytes());
            if (pa_stream_write(s, data, len, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
            nbytes -= len;
        }
    }

    static void read_ready(pa_stream* s, std::size_t, void* user) {
        auto* self = static_cast<PulseStream*>(user);
        const std::size_t frame = self->adapter_->frame_bytes();
        // Drains everything queued. A length of 0 from the peek means an empty queue, where
        // nothing may be dropped; otherwise each peek is paired with a drop, holes included, or
        // the next peek would return the same fragment.
        while (pa_stream_readable_size(s) > 0) {
            const void* data = nullptr;
            std::size_t len = 0;
            if (pa_stream_peek(s, &data, &len) < 0 || len == 0) return;
            // A hole (no data) is dropped like the samples it stands for.
            if (data != nullptr)
                self->adapter_->capture(data, (len - len % frame) / self->adapter_->sample_bytes());
            pa_stream_drop(s);
        }
    }

    const Direction direction_;
    // Borrowed: the worker's control must outlive the stream, since callbacks notify it until the
    // destructor has detached them.
    WorkerControl& control_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    // Empty until build(), because the adapter needs the device's format, known only after
    // connecting.
    std::optional<SampleAdapter> adapter_;
    pa_sample_spec spec_{};
    std::string device_;
    bool running_ = false;  // under the loop's lock
    std::atomic<bool> reported_{false};
    // Answers of the introspection callbacks, under the loop's lock.
    bool answered_ = false;
    std::string found_name_;
    std::optional<pa_sample_spec> found_spec_;
};

}  // namespace

// NoServer tells the caller to try another back-end, while a Result, even a failed one, is final.
// The callback is moved from only after the server has answered and the device is known, so with
// NoServer the caller still holds it intact.
std::variant<NoServer, core::Result<StreamBox>> pulse_open(DeviceCallback& callback, WorkerControl& control) {
    const Direction direction =
        std::holds_alternative<SpeakerCallback>(callback) ? Direction::Speaker : Direction::Microphone;
    // Each early return below destroys this object, which closes the connection and ends the loop
    // thread.
    auto stream = std::make_unique<PulseStream>(direction, control);
    bool stopped = false;
    if (!stream->connect(stopped)) {
        if (stopped)
            return core::Result<StreamBox>(
                core::fail(core::CoreError::capture("o dispositivo de áudio não respondeu")));
        return NoServer{};
    }
    auto device = stream->device_spec();
    if (!device) return core::Result<StreamBox>(core::fail(std::move(device.error())));
    const PulseFormat format = pulse_format(device->format);
    auto adapter = SampleAdapter::make(std::move(callback), format.format, device->rate, device->channels);
    if (!adapter) return core::Result<StreamBox>(core::fail(std::move(adapter.error())));
    if (auto built = stream->build(std::move(*adapter), format.native); !built)
        return core::Result<StreamBox>(core::fail(std::move(built.error())));
    // The stream is returned unconnected; audio flows only after the worker calls start().
    return core::Result<StreamBox>(std::move(stream));
}

}  // namespace telvano::platform::audio
