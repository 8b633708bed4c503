/*
 * Switches this side's camera and microphone on and off and carries what they capture to the
 * session. Switching on opens the device with a callback that owns its sender, and stores the
 * handle in the call state only if the session is still the one it started with. The callbacks,
 * camera_frame and microphone_samples, encode, offer the result to the recorder and then queue it
 * without waiting. The call state's mutex guards the handles, preview, invitation and error; it is
 * not held while a device opens or closes.
 */
#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <utility>

#include "call/senders.hpp"
#include "telvano/core/log.hpp"

namespace telvano::app::call {

namespace {

namespace rec = core::recording;

// Rates a microphone may report and still be resampled; outside them one callback would append
// millions of samples (or divide by nothing).
constexpr std::uint32_t kMinRate = 8'000;
constexpr std::uint32_t kMaxRate = 384'000;

const auto& logger() {
    static const auto l = core::log::get("telvano_app::call");
    return l;
}

// Offers the event to the recorder, built (and its bytes copied) only when one runs.
template <class MakeEvent>
void offer(rec::RecorderSlot& slot, MakeEvent make) {
    std::lock_guard lk(slot.mutex);
    if (slot.recorder) rec::push(*slot.recorder, make());
}

// Queues one media message without waiting; a full or closed queue drops it and counts it.
void send_media(const MediaSender& out, core::SessionMessage message) {
    if (out.media.try_send(std::move(message)) != core::TrySend::Sent) out.drops->fetch_add(1);
}

// What differs between the two devices, so that switch_on and switch_off serve both. The member
// pointer names the handle's place in CallState and also tells camera from microphone; failure
// must keep its one {} for the cause.
struct Device {
    core::media::DeviceHandlePtr CallState::*slot;
    const char* on_notice;
    const char* off_notice;
    const char* failure;
};
constexpr Device kCamera{&CallState::camera, "câmera ligada", "câmera desligada",
                         "não foi possível ligar a câmera: {}"};
constexpr Device kMicrophone{&CallState::microphone, "microfone ligado", "microfone desligado",
                             "não foi possível ligar o microfone: {}"};

// Gets the feature check and a sender before opening, opens without the lock, then checks the
// session again before storing the handle. A device that is already on counts as success, with no
// second notice.
template <class Open>
std::expected<void, std::string> switch_on(CallState& state, const Device& device, Open open) {
    std::uint64_t generation = 0;
    {
        std::lock_guard lk(state.mutex);
        if (state.*device.slot) return {};
        generation = state.generation;
    }
    if (auto ok = check_feature(state, kFeatureCall); !ok) return ok;
    std::optional<MediaSender> sender = media_sender(state);
    if (!sender) return std::unexpected(std::string("sem sessão ativa"));

    core::Result<core::media::DeviceHandlePtr> opened = open(std::move(*sender));
    if (!opened) {
        std::string text = fmt::format(fmt::runtime(device.failure), device_error_text(opened.error()));
        {
            std::lock_guard lk(state.mutex);
            state.error = text;
        }
        request_repaint(state);
        return std::unexpected(std::move(text));
    }
    core::media::DeviceHandlePtr released;
    bool stored = false;
    {
        std::lock_guard lk(state.mutex);
        // A session that ended (or was replaced) while the device opened does not get it.
        if (state.generation != generation || !state.queues) {
            // Moved out so that the handle closes at the reset below, after the lock is gone:
            // camera_frame takes the same mutex, and a close that waited for a running callback
            // would never end.
            released = std::move(*opened);
        } else {
            released = std::exchange(state.*device.slot, std::move(*opened));
            if (state.invitation) {
                // Takes only this device off the invitation: after one for both, switching the
                // camera on leaves audio, and switching the microphone on then clears it.
                Invitation left = *state.invitation;
                if (device.slot == &CallState::camera)
                    left.video = false;
                else
                    left.audio = false;
                state.invitation = left.audio || left.video ? std::optional(left) : std::nullopt;
            }
            stored = true;
        }
    }
    released.reset();
    if (!stored) return std::unexpected(std::string("sem sessão ativa"));
    send_media_state(state);
    push_notice_text(state, device.on_notice);
    return {};
}

void switch_off(CallState& state, const Device& device) {
    core::media::DeviceHandlePtr released;
    {
        std::lock_guard lk(state.mutex);
        if (device.slot == &CallState::camera) state.local_preview.reset();
        released = std::move(state.*device.slot);
    }
    released.reset();
    // The level cell holds a float's bits in an integer atomic. Without this the last chunk's peak
    // would stay in it.
    if (device.slot == &CallState::microphone) state.mic_level->store(std::bit_cast<std::uint32_t>(0.0f));
    send_media_state(state);
    push_notice_text(state, device.off_notice);
}

}  // namespace

std::expected<void, std::string> toggle_camera(CallState& state, bool on) {
    if (!on) {
        switch_off(state, kCamera);
        return {};
    }
    return switch_on(state, kCamera, [&](MediaSender out) {
        // The state owns the device handle and the callback owns the sender, so a shared pointer
        // back to the state would keep both alive in a circle.
        VideoSender sender{core::video::VideoPacing{}, std::move(out), state.weak_from_this(),
                           state.customer};
        return state.devices->open_camera([sender = std::move(sender)](core::screen::Frame frame) mutable {
            camera_frame(sender, std::move(frame));
        });
    });
}

std::expected<void, std::string> toggle_microphone(CallState& state, bool on) {
    if (!on) {
        switch_off(state, kMicrophone);
        return {};
    }
    return switch_on(state, kMicrophone, [&](MediaSender out) {
        AudioSender sender(std::move(out), state.mic_level, state.customer);
        return state.devices->open_microphone([sender = std::move(sender)](std::span<const float> samples,
                                                                           std::uint32_t rate,
                                                                           std::uint16_t channels) mutable {
            microphone_samples(sender, samples, rate, channels);
        });
    });
}

void camera_frame(VideoSender& sender, core::screen::Frame frame) {
    const auto now = std::chrono::steady_clock::now();
    std::optional<core::video::EncodedPicture> encoded = core::video::encode_frame(sender.pacing, frame, now);
    if (!encoded) return;
    // The recorder copies the frame first, as the send below moves it away.
    offer(*sender.out.recorder_slot, [&] { return rec::event::Video{encoded->frame, sender.customer}; });
    send_media(sender.out, std::move(encoded->frame));

    std::shared_ptr<CallState> state = sender.state.lock();
    if (!state) return;
    {
        std::lock_guard lk(state->mutex);
        state->local_preview =
            Picture{std::move(encoded->picture.data), encoded->picture.width, encoded->picture.height};
    }
    state->local_counter->fetch_add(1);
    request_repaint(*state);
}

void microphone_samples(AudioSender& sender, std::span<const float> samples, std::uint32_t rate,
                        std::uint16_t channels) {
    if (!sender.resampler) {
        // Checked only until a resampler exists; the rate and channel count of the first accepted
        // callback then hold for the sender's life.
        if (rate < kMinRate || rate > kMaxRate) {
            if (!std::exchange(sender.rate_refused, true))
                logger()->warn(
                    "taxa de amostragem do microfone fora do intervalo: {} Hz; amostras descartadas", rate);
            return;
        }
        sender.resampler = core::audio::resampler_new(rate, channels);
    }
    core::audio::Resampler& r = *sender.resampler;

    // Downmix; a sample that is not finite counts as silence.
    r.mono.clear();
    const std::size_t ch = r.channels;
    // Averages each group of ch samples: 0.5 and NaN in stereo give 0.25. A short last group is
    // divided by the samples it has, not by ch.
    for (std::size_t i = 0; i < samples.size(); i += ch) {
        const std::size_t n = std::min(ch, samples.size() - i);
        float sum = 0.0f;
        for (std::size_t c = 0; c < n; ++c) {
            const float v = samples[i + c];
            sum += std::isfinite(v) ? v : 0.0f;
        }
        r.mono.push_back(sum / static_cast<float>(n));
    }
    core::audio::resample_to_16k(r, r.mono, r.out);

    std::size_t taken = 0;
    bool chunked = false;
    // Sends whole chunks only; the rest waits in r.out for the next callback. With 1,500 samples
    // there, two chunks take 1,280 and 220 stay.
    while (r.out.size() - taken >= kChunkSamples) {
        sender.chunk.resize(kChunkSamples);
        int max_abs = 0;
        for (std::size_t i = 0; i < kChunkSamples; ++i) {
            const float v = std::clamp(r.out[taken + i], -1.0f, 1.0f);
            // The clamp above keeps the product inside the 16-bit range, without which this cast
            // would be undefined. 0.5 becomes 16383, which as the loudest sample gives a peak just
            // under 0.5.
            const auto s = static_cast<std::int16_t>(v * 32767.0f);
            sender.chunk[i] = s;
            max_abs = std::max(max_abs, std::abs(static_cast<int>(s)));
        }
        taken += kChunkSamples;
        sender.peak = static_cast<float>(max_abs) / 32768.0f;
        core::Bytes data = core::adpcm::encode(sender.adpcm, sender.chunk);
        // Counted before the send, so a chunk the queue drops leaves a gap in the numbers. The
        // first chunk is 1.
        sender.seq += 1;
        core::AudioChunk chunk{sender.seq, core::AudioCodec::ImaAdpcm16k, std::move(data)};
        offer(*sender.out.recorder_slot, [&] { return rec::event::Audio{chunk, sender.customer}; });
        send_media(sender.out, std::move(chunk));
        chunked = true;
    }
    if (taken > 0) r.out.erase(r.out.begin(), r.out.begin() + static_cast<std::ptrdiff_t>(taken));
    if (chunked) sender.level->store(std::bit_cast<std::uint32_t>(sender.peak));
}

}  // namespace telvano::app::call
