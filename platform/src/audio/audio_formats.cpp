/*
 * Converts between the sample format of a sound device and the f32 values the callbacks work with.
 * SampleAdapter::make checks the format and rate once; after that a stream calls play() to fill a
 * device buffer or capture() to hand one over. Formats other than F32 pass through a scratch
 * buffer that is reused from call to call. A bad rate or a callback that has thrown does not end
 * the stream: playback turns to silence and captured samples are dropped.
 */
#include "audio/audio_formats.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>

#include "telvano/core/log.hpp"
#include "telvano/core/log_fields.hpp"

namespace telvano::platform::audio {

namespace {

const auto& log() {
    static const auto logger = core::log::get("telvano_platform::audio");
    return logger;
}

// Values follow the field order of DeviceTexts. The last one names the worker thread; Linux allows
// 15 bytes there, and "alto-falante" takes 12.
constexpr DeviceTexts kSpeaker{"nenhum alto-falante encontrado",
                               "alto-falante",
                               "alto-falante aberto",
                               "formato de alto-falante não suportado: ",
                               "abrindo o alto-falante",
                               "erro no alto-falante: ",
                               "alto-falante"};
constexpr DeviceTexts kMicrophone{"nenhum microfone encontrado",
                                  "microfone",
                                  "microfone aberto",
                                  "formato de microfone não suportado: ",
                                  "abrindo o microfone",
                                  "erro no microfone: ",
                                  "microfone"};

// U16 is taken for the microphone only, because capture() can convert from it while play() has no
// conversion to it. A format added here also needs its case in those methods and in
// sample_bytes().
bool accepted(Direction d, SampleFormat f) {
    switch (f) {
        case SampleFormat::F32:
        case SampleFormat::I16:
        case SampleFormat::I32: return true;
        case SampleFormat::U16: return d == Direction::Microphone;
        default: return false;
    }
}

}  // namespace

std::string_view format_name(SampleFormat f) {
    switch (f) {
        case SampleFormat::I8: return "I8";
        case SampleFormat::I16: return "I16";
        case SampleFormat::I24: return "I24";
        case SampleFormat::I32: return "I32";
        case SampleFormat::I64: return "I64";
        case SampleFormat::U8: return "U8";
        case SampleFormat::U16: return "U16";
        case SampleFormat::U24: return "U24";
        case SampleFormat::U32: return "U32";
        case SampleFormat::U64: return "U64";
        case SampleFormat::F32: return "F32";
        case SampleFormat::F64: return "F64";
    }
    // Reached only by a value outside the enumeration, since the switch names all its members.
    return "?";
}

const DeviceTexts& texts(Direction d) {
    return d == Direction::Speaker ? kSpeaker : kMicrophone;
}

void f32_to_i16(std::span<const float> in, std::int16_t* out) {
    for (std::size_t i = 0; i < in.size(); ++i) {
        const float v = in[i];
        out[i] = std::isnan(v) ? 0 : static_cast<std::int16_t>(std::clamp(v, -1.0f, 1.0f) * 32767.0f);
    }
}

// The product is computed in double because float cannot hold 2147483647: it would round to
// 2147483648, one past the largest i32.
void f32_to_i32(std::span<const float> in, std::int32_t* out) {
    for (std::size_t i = 0; i < in.size(); ++i) {
        const float v = in[i];
        // Within [-1, 1] the product stays inside the i32 range, so the cast cannot overflow.
        out[i] =
            std::isnan(v)
                ? 0
                : static_cast<std::int32_t>(static_cast<double>(std::clamp(v, -1.0f, 1.0f)) * 2147483647.0);
    }
}

// Dividing by 32768 maps -32768 to exactly -1.0 and 32767 to about 0.99997. The resize keeps the
// vector's capacity, so buffers of a steady size stop allocating.
void i16_to_f32(const std::int16_t* in, std::size_t n, std::vector<float>& out) {
    out.resize(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(in[i]) * (1.0f / 32768.0f);
}

// float keeps 24 significant bits, so large values are rounded: 2147483647 becomes exactly 1.0.
void i32_to_f32(const std::int32_t* in, std::size_t n, std::vector<float>& out) {
    out.resize(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(in[i]) * (1.0f / 2147483648.0f);
}

// Unsigned samples have their silence at 32768: 0 becomes -1.0, 32768 becomes 0.0 and 65535 about
// 0.99997.
void u16_to_f32(const std::uint16_t* in, std::size_t n, std::vector<float>& out) {
    out.resize(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = (static_cast<float>(in[i]) - 32768.0f) * (1.0f / 32768.0f);
}

core::Result<SampleAdapter> SampleAdapter::make(DeviceCallback callback, SampleFormat format,
                                                std::uint32_t rate, std::uint16_t channels) {
    const Direction d =
        std::holds_alternative<SpeakerCallback>(callback) ? Direction::Speaker : Direction::Microphone;
    const DeviceTexts& t = texts(d);
    log()->info("{}{}{}{}", t.opened, core::log::field("rate", rate), core::log::field("channels", channels),
                core::log::field("format", format_name(format)));
    if (!accepted(d, format))
        return core::fail(core::CoreError::capture(fmt::format("{}{}", t.unsupported, format_name(format))));
    SampleAdapter a;
    a.callback_ = std::move(callback);
    a.format_ = format;
    a.rate_ = rate;
    // At least one channel, so that frame_bytes() is never zero; the PulseAudio callbacks divide
    // by it.
    a.channels_ = std::max<std::uint16_t>(channels, 1);
    // A rate out of range is not an error: the adapter is still returned, and play() and capture()
    // check this flag on each buffer.
    a.usable_rate_ = rate >= kMinRate && rate <= kMaxRate;
    if (!a.usable_rate_) {
        if (d == Direction::Speaker)
            log()->warn("taxa de amostragem inválida no alto-falante: {} Hz; tocando silêncio", rate);
        else
            log()->warn("taxa de amostragem inválida no microfone: {} Hz; amostras descartadas", rate);
    }
    return a;
}

// The default covers I32 and F32, the only other formats that make() lets through.
std::size_t SampleAdapter::sample_bytes() const {
    switch (format_) {
        case SampleFormat::I16:
        case SampleFormat::U16: return 2;
        default: return 4;
    }
}

void SampleAdapter::play(void* dst, std::size_t samples) {
    auto* speaker = std::get_if<SpeakerCallback>(&callback_);
    // All bytes zero is silence in F32, I16 and I32 alike, so one memset serves every playback
    // format.
    if (speaker == nullptr || !usable_rate_ || failed_) {
        std::memset(dst, 0, samples * sample_bytes());
        return;
    }
    try {
        // An F32 device buffer is filled by the callback directly, without the scratch copy.
        if (format_ == SampleFormat::F32) {
            (*speaker)(std::span<float>(static_cast<float*>(dst), samples), rate_, channels_);
            return;
        }
        // Entries left from the last buffer keep their values; new ones start at 0.
        scratch_.resize(samples, 0.0f);
        (*speaker)(std::span<float>(scratch_), rate_, channels_);
    } catch (const std::exception& e) {
        // Exceptions stop here, as the caller may be a C library's callback or a bare thread
        // function. The flag also keeps the warning from repeating with each buffer.
        failed_ = true;
        log()->warn("{}{}", texts(Direction::Speaker).failed, e.what());
    } catch (...) {
        failed_ = true;
        log()->warn("{}{}", texts(Direction::Speaker).failed, "exceção desconhecida");
    }
    // Overwrites the whole buffer, since an F32 callback may have written part of it before it
    // threw.
    if (failed_) {
        std::memset(dst, 0, samples * sample_bytes());
        return;
    }
    if (format_ == SampleFormat::I16)
        f32_to_i16(scratch_, static_cast<std::int16_t*>(dst));
    else if (format_ == SampleFormat::I32)
        f32_to_i32(scratch_, static_cast<std::int32_t*>(dst));
}

// Drops the samples silently once the adapter is unusable. The span given to the callback points
// at the device buffer or at scratch_, so it is valid only during the call.
void SampleAdapter::capture(const void* src, std::size_t samples) {
    auto* microphone = std::get_if<MicrophoneCallback>(&callback_);
    if (microphone == nullptr || !usable_rate_ || failed_ || samples == 0) return;
    std::span<const float> values;
    switch (format_) {
        case SampleFormat::F32:
            values = std::span<const float>(static_cast<const float*>(src), samples);
            break;
        case SampleFormat::I16:
            i16_to_f32(static_cast<const std::int16_t*>(src), samples, scratch_);
            values = scratch_;
            break;
        case SampleFormat::I32:
            i32_to_f32(static_cast<const std::int32_t*>(src), samples, scratch_);
            values = scratch_;
            break;
        case SampleFormat::U16:
            u16_to_f32(static_cast<const std::uint16_t*>(src), samples, scratch_);
            values = scratch_;
            break;
        default: return;
    }
    try {
        (*microphone)(values, rate_, channels_);
    } catch (const std::exception& e) {
        failed_ = true;
        log()->warn("{}{}", texts(Direction::Microphone).failed, e.what());
    } catch (...) {
        failed_ = true;
        log()->warn("{}{}", texts(Direction::Microphone).failed, "exceção desconhecida");
    }
}

}  // namespace telvano::platform::audio
