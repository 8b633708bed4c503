#pragma once
// This side's camera and microphone in a call: the toggles the window calls, and the device
// callbacks that turn pictures into paced JPEG frames and sound into 16 kHz ADPCM chunks, all
// sent on the session's media queue without waiting.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "call/call.hpp"
#include "telvano/core/media/adpcm.hpp"
#include "telvano/core/media/resample.hpp"
#include "telvano/core/media/video_encode.hpp"
#include "telvano/core/screen/frame.hpp"

namespace telvano::app::call {

// Samples of one chunk: 40 ms at 16 kHz.
inline constexpr std::size_t kChunkSamples = 640;

// The camera callback's state, owned by the camera device.
struct VideoSender {
    core::video::VideoPacing pacing;
    MediaSender out;
    std::weak_ptr<CallState> state;  // for the local preview; does not keep the state alive
    bool customer = true;
};

// The microphone callback's state, owned by the microphone device.
struct AudioSender {
    AudioSender(MediaSender sender, std::shared_ptr<std::atomic<std::uint32_t>> level_cell,
                bool customer_side)
        : out(std::move(sender)), level(std::move(level_cell)), customer(customer_side) {}

    std::optional<core::audio::Resampler> resampler;  // made on the first callback
    core::adpcm::AdpcmState adpcm;
    std::uint32_t seq = 0;
    float peak = 0.0f;
    MediaSender out;
    std::shared_ptr<std::atomic<std::uint32_t>> level;
    bool customer = true;
    bool rate_refused = false;        // warned once about a rate it cannot take
    std::vector<std::int16_t> chunk;  // scratch for one chunk's samples
};

std::expected<void, std::string> toggle_camera(CallState& state, bool on);
std::expected<void, std::string> toggle_microphone(CallState& state, bool on);

// The camera callback: at most ten pictures a second, 320 pixels wide at most.
void camera_frame(VideoSender& sender, core::screen::Frame frame);
// The microphone callback: downmix, resample to 16 kHz, one ADPCM chunk per 640 samples.
void microphone_samples(AudioSender& sender, std::span<const float> samples, std::uint32_t rate,
                        std::uint16_t channels);

}  // namespace telvano::app::call
