#pragma once
// What the technician keeps of the host's call media: the audio as a 16 kHz mono WAV file and
// the last camera picture as a PNG, with a count of each.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "canvas.hpp"
#include "telvano/core/wire/messages.hpp"

namespace telvano::technician {

class MediaOut {
public:
    MediaOut(std::optional<std::filesystem::path> audio_out, std::optional<std::filesystem::path> camera_png)
        : audio_out_(std::move(audio_out)), camera_png_(std::move(camera_png)) {}

    void audio(const core::AudioChunk& chunk);
    void video(const core::VideoFrame& frame);
    // Prints "áudio: N pedaços, M inválidos" and "câmera: N quadros WxH" (for what arrived or was
    // asked for) and writes the files.
    void finish();

private:
    std::optional<std::filesystem::path> audio_out_;
    std::optional<std::filesystem::path> camera_png_;
    std::uint64_t chunks_ = 0;
    std::uint64_t invalid_ = 0;
    std::vector<std::int16_t> samples_;
    std::uint64_t pictures_ = 0;
    std::optional<core::VideoFrame> last_;
};

}  // namespace telvano::technician
