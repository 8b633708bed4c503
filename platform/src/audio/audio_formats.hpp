#pragma once
// Sample formats of the sound devices and the adapters between a device's buffer and the call's
// f32 callbacks.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "telvano/core/error.hpp"
#include "telvano/platform/audio.hpp"

namespace telvano::platform::audio {

enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U24, U32, U64, F32, F64 };

std::string_view format_name(SampleFormat f);

// Rates a device may report and still be fed; outside them a callback would be asked for
// millions of samples per buffer (or none at all).
inline constexpr std::uint32_t kMinRate = 8'000;
inline constexpr std::uint32_t kMaxRate = 384'000;

// One value per sample, in the device's format.
void f32_to_i16(std::span<const float> in, std::int16_t* out);
void f32_to_i32(std::span<const float> in, std::int32_t* out);
void i16_to_f32(const std::int16_t* in, std::size_t n, std::vector<float>& out);
void i32_to_f32(const std::int32_t* in, std::size_t n, std::vector<float>& out);
void u16_to_f32(const std::uint16_t* in, std::size_t n, std::vector<float>& out);

enum class Direction { Speaker, Microphone };

// The Portuguese texts of one direction.
struct DeviceTexts {
    std::string_view none;         // no default device
    std::string_view noun;         // prefix of a configuration error
    std::string_view opened;       // INFO once the configuration is known
    std::string_view unsupported;  // prefix of a refused format
    std::string_view building;     // prefix of a stream that cannot be built
    std::string_view failed;       // prefix of the WARN for a failing running stream
    std::string_view thread_name;
};
const DeviceTexts& texts(Direction d);

using DeviceCallback = std::variant<SpeakerCallback, MicrophoneCallback>;

// Converts between one device buffer and the caller's callback. Lives in the running stream and
// is called on the sound library's thread, one call at a time; reuses its scratch buffer.
class SampleAdapter {
public:
    // The adapter for the device's configuration, or the Capture error for a format this
    // direction does not take. Logs the "aberto" line first and, for a rate outside
    // kMinRate..kMaxRate, one WARN (the device then plays silence or its samples are dropped).
    static core::Result<SampleAdapter> make(DeviceCallback callback, SampleFormat format, std::uint32_t rate,
                                            std::uint16_t channels);

    // Speaker: writes `samples` values in the device format at `dst`.
    void play(void* dst, std::size_t samples);
    // Microphone: hands `samples` device values at `src` to the callback.
    void capture(const void* src, std::size_t samples);

    SampleFormat format() const { return format_; }
    std::uint32_t rate() const { return rate_; }
    std::uint16_t channels() const { return channels_; }
    std::size_t sample_bytes() const;
    std::size_t frame_bytes() const { return sample_bytes() * channels_; }

private:
    SampleAdapter() = default;

    DeviceCallback callback_;
    SampleFormat format_ = SampleFormat::F32;
    std::uint32_t rate_ = 0;
    std::uint16_t channels_ = 1;
    bool usable_rate_ = true;
    bool failed_ = false;  // the callback threw once; it is not called again
    std::vector<float> scratch_;
};

}  // namespace telvano::platform::audio
