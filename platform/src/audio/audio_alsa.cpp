// The ALSA back-end, for machines without a PulseAudio server: the `default` device at 48 kHz,
// two channels out and one in, in the first of FLOAT, S16 and S32 it takes. The stream thread
// moves one 10 ms period at a time and waits at most 200 ms for the device, so a release never
// waits longer than that.

#include <alsa/asoundlib.h>
#include <pthread.h>

#include <atomic>
#include <thread>
#include <vector>

#include "audio/audio_stream.hpp"
#include "telvano/core/log.hpp"

namespace telvano::platform::audio {

namespace {

// At 48 kHz the 10 ms period is 480 frames and the 40 ms buffer is 1920, four periods. These are
// wishes passed to the "near" setters; alsa_open reads back the rate and the period size the
// device settled on.
constexpr unsigned kRate = 48'000;
constexpr unsigned kPeriodUs = 10'000;
constexpr unsigned kBufferUs = 40'000;
// In milliseconds. It bounds how long the stream thread can sit in snd_pcm_wait without looking at
// stop_.
constexpr int kPollMs = 200;

const auto& log() {
    static const auto logger = core::log::get("telvano_platform::audio");
    return logger;
}

struct AlsaFormat {
    snd_pcm_format_t alsa;
    SampleFormat format;
};
// The order is the preference: alsa_open takes the first entry the device accepts. FLOAT comes
// first because the callbacks work in f32, so it needs no conversion.
constexpr AlsaFormat kFormats[] = {
    {SND_PCM_FORMAT_FLOAT, SampleFormat::F32},
    {SND_PCM_FORMAT_S16, SampleFormat::I16},
    {SND_PCM_FORMAT_S32, SampleFormat::I32},
};

// Owns an open, configured pcm handle. Once start() has launched the thread, only that thread uses
// the handle until the destructor has joined it.
class AlsaStream final : public DeviceStream {
public:
    AlsaStream(Direction direction, snd_pcm_t* pcm, SampleAdapter adapter, snd_pcm_uframes_t period)
        : direction_(direction), pcm_(pcm), adapter_(std::move(adapter)), period_(period) {}
    AlsaStream(const AlsaStream&) = delete;
    AlsaStream& operator=(const AlsaStream&) = delete;

    // The order matters: run() uses pcm_ until the join returns, so the handle may only be closed
    // after it. A stream that never started has no thread to join and is just closed.
    ~AlsaStream() override {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        snd_pcm_close(pcm_);
    }

    std::expected<void, std::string> start() override {
        if (const int rc = snd_pcm_prepare(pcm_); rc < 0)
            return std::unexpected(std::string(snd_strerror(rc)));
        // A thread that cannot be created throws; the caller gets the text as an error, and the
        // destructor still closes the handle.
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error& e) {
            return std::unexpected(std::string(e.what()));
        }
        return {};
    }

private:
    void run() {
        ::pthread_setname_np(::pthread_self(), "alsa");
        // Room for one period: 480 frames of stereo FLOAT take 480 * 8 = 3840 bytes.
        buffer_.assign(period_ * adapter_.frame_bytes(), 0);
        // The loop waits before it reads, and a capture that is only prepared would never become
        // ready. Playback needs no such call, since the writes set it going.
        if (direction_ == Direction::Microphone) snd_pcm_start(pcm_);
        while (!stop_) {
            const int ready = snd_pcm_wait(pcm_, kPollMs);
            // Timed out: go back to the loop condition so that a stop request is noticed.
            if (ready == 0) continue;
            if (ready < 0 && !recover(ready)) return;
            if (direction_ == Direction::Speaker) {
                // The adapter counts samples and ALSA counts frames: 480 stereo frames are 960
                // samples here but 480 in snd_pcm_writei.
                adapter_.play(buffer_.data(), period_ * adapter_.channels());
                const snd_pcm_sframes_t n = snd_pcm_writei(pcm_, buffer_.data(), period_);
                if (n < 0 && !recover(static_cast<int>(n))) return;
            } else {
                const snd_pcm_sframes_t n = snd_pcm_readi(pcm_, buffer_.data(), period_);
                if (n < 0) {
                    if (!recover(static_cast<int>(n))) return;
                    // Nothing was read, so buffer_ still holds old samples that must not reach the
                    // callback.
                    continue;
                }
                // A read may return fewer frames than a period; only the n frames received are
                // passed on.
                adapter_.capture(buffer_.data(), static_cast<std::size_t>(n) * adapter_.channels());
            }
        }
    }

    // An under- or overrun is recovered silently; anything else is reported once and ends the
    // stream (the handle stays valid).
    bool recover(int err) {
        if (snd_pcm_recover(pcm_, err, 1) == 0) {
            // Recovering from an overrun leaves the device prepared but not running, so capture
            // has to be started again as in run().
            if (direction_ == Direction::Microphone) snd_pcm_start(pcm_);
            return true;
        }
        log()->warn("{}{}", texts(direction_).failed, snd_strerror(err));
        return false;
    }

    const Direction direction_;
    snd_pcm_t* pcm_;
    SampleAdapter adapter_;
    const snd_pcm_uframes_t period_;
    std::vector<unsigned char> buffer_;
    // Set by the destroying thread and read by the stream thread, hence atomic.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

core::CoreError config_error(const DeviceTexts& t, int rc) {
    return core::CoreError::capture(fmt::format("{}: {}", t.noun, snd_strerror(rc)));
}

}  // namespace

// The worker control goes unused, since no step here waits on it. The direction follows from which
// callback the variant holds.
core::Result<StreamBox> alsa_open(DeviceCallback callback, WorkerControl&) {
    const Direction direction =
        std::holds_alternative<SpeakerCallback>(callback) ? Direction::Speaker : Direction::Microphone;
    const DeviceTexts& t = texts(direction);
    snd_pcm_t* pcm = nullptr;
    const auto stream = direction == Direction::Speaker ? SND_PCM_STREAM_PLAYBACK : SND_PCM_STREAM_CAPTURE;
    if (snd_pcm_open(&pcm, "default", stream, 0) < 0)
        return core::fail(core::CoreError::capture(std::string(t.none)));
    // Holds a reference to pcm, so each early return below closes the handle until the pointer is
    // set to null at the end.
    struct Closer {
        snd_pcm_t*& pcm;
        ~Closer() {
            if (pcm != nullptr) snd_pcm_close(pcm);
        }
    } closer{pcm};

    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    // Starts from everything the device can do; each setter below narrows that space, and
    // snd_pcm_hw_params finally applies it.
    if (int rc = snd_pcm_hw_params_any(pcm, hw); rc < 0) return core::fail(config_error(t, rc));
    if (int rc = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED); rc < 0)
        return core::fail(config_error(t, rc));
    const AlsaFormat* chosen = nullptr;
    for (const auto& f : kFormats) {
        if (snd_pcm_hw_params_test_format(pcm, hw, f.alsa) == 0) {
            chosen = &f;
            break;
        }
    }
    if (chosen == nullptr) return core::fail(config_error(t, -EINVAL));
    if (int rc = snd_pcm_hw_params_set_format(pcm, hw, chosen->alsa); rc < 0)
        return core::fail(config_error(t, rc));
    const unsigned channels = direction == Direction::Speaker ? 2 : 1;
    if (int rc = snd_pcm_hw_params_set_channels(pcm, hw, channels); rc < 0)
        return core::fail(config_error(t, rc));
    // In and out: afterwards it holds the rate the device really offers, which is what the adapter
    // passes to the callback.
    unsigned rate = kRate;
    if (int rc = snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, nullptr); rc < 0)
        return core::fail(config_error(t, rc));
    // Results are ignored on purpose of the fallback below: a device that refuses these times
    // keeps its own, and the period is read back after the configuration is applied.
    unsigned period_us = kPeriodUs, buffer_us = kBufferUs;
    snd_pcm_hw_params_set_period_time_near(pcm, hw, &period_us, nullptr);
    snd_pcm_hw_params_set_buffer_time_near(pcm, hw, &buffer_us, nullptr);
    if (int rc = snd_pcm_hw_params(pcm, hw); rc < 0) return core::fail(config_error(t, rc));
    snd_pcm_uframes_t period = 0;
    snd_pcm_hw_params_get_period_size(hw, &period, nullptr);
    // A hundredth of the rate is 10 ms: 480 frames at 48000 Hz.
    if (period == 0) period = rate / 100;

    auto adapter =
        SampleAdapter::make(std::move(callback), chosen->format, rate, static_cast<std::uint16_t>(channels));
    if (!adapter) return core::fail(std::move(adapter.error()));
    // Ownership passes to the stream; the null left in pcm keeps closer from closing the handle as
    // well.
    snd_pcm_t* owned = std::exchange(pcm, nullptr);
    return StreamBox(std::make_unique<AlsaStream>(direction, owned, std::move(*adapter), period));
}

}  // namespace telvano::platform::audio
