/*
 * Turns the text items of a script into steps for the technician's side of a session, and prints
 * the chat and media messages that come back. parse() splits an item at its colons, checks the
 * fields and appends sends, waits or Heard steps to the caller's list. Tones and pictures are
 * generated in full while parsing, so running the script later just sends and waits. The text in a
 * Heard step and the line built by print() must stay identical, because both describe the same
 * host message.
 */
#include "call_steps.hpp"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "telvano/core/media/adpcm.hpp"
#include "telvano/core/screen/synthetic.hpp"
#include "telvano/core/screen/tiles.hpp"

namespace telvano::technician::call_steps {

namespace {

namespace msg = core::msg;
using namespace std::chrono_literals;

constexpr std::size_t kChunkSamples = 640;  // 40 ms at 16 kHz
// The length of one audio chunk, 640 / 16'000 s. tone() also has it as the literals 39 and 40, so
// a new chunk length has to change in all these places.
constexpr auto kChunkInterval = 40ms;
constexpr auto kPictureInterval = 100ms;
constexpr std::uint32_t kPictureWidth = 320, kPictureHeight = 240;

// Accepts a decimal number that fills the whole text. Empty text, a sign, an overflow or trailing
// characters give nothing: "12x" stops at the x, before the end, and is refused.
std::optional<std::uint64_t> number(std::string_view s) {
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// Empty fields are kept, so "a::b" gives "a", "" and "b". The result has at least one element even
// for empty text, which lets parse() read f[0] unchecked. The views point into the caller's text.
std::vector<std::string_view> fields(std::string_view s) {
    std::vector<std::string_view> out;
    for (;;) {
        const std::size_t i = s.find(':');
        out.push_back(s.substr(0, i));
        if (i == std::string_view::npos) return out;
        s.remove_prefix(i + 1);
    }
}

std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

void send(std::vector<Step>& steps, core::SessionMessage m) {
    steps.push_back(step::Send{std::move(m)});
}

void tone(std::vector<Step>& steps, std::uint64_t ms, std::uint64_t hz) {
    core::adpcm::AdpcmState state;
    // Rounded up to whole chunks: 100 ms gives (100 + 39) / 40 = 3 chunks, which is 120 ms of
    // sound.
    const std::uint64_t chunks = (ms + 39) / 40;
    // Counts samples across chunks, so the sine continues where the last chunk stopped; restarting
    // at 0 would put a jump in the wave at chunk borders. The ADPCM state is kept across chunks as
    // well.
    std::uint64_t n = 0;
    for (std::uint32_t seq = 1; seq <= chunks; ++seq) {
        std::vector<std::int16_t> samples(kChunkSamples);
        for (auto& s : samples) {
            const double t = static_cast<double>(n++) / 16'000.0;
            // A peak of 10'000 leaves the value well inside the 16-bit range, so the cast cannot
            // overflow.
            s = static_cast<std::int16_t>(10'000.0 *
                                          std::sin(2.0 * std::numbers::pi * static_cast<double>(hz) * t));
        }
        send(steps,
             core::AudioChunk{seq, core::AudioCodec::ImaAdpcm16k, core::adpcm::encode(state, samples)});
        steps.push_back(step::Wait{kChunkInterval});
    }
}

// Used by print() and by until-media, so that the line waited for has exactly the wording of the
// line printed.
std::string media_line(bool mic, bool cam) {
    return fmt::format("mídia do host: microfone {}, câmera {}", mic ? "ligado" : "desligado",
                       cam ? "ligada" : "desligada");
}

// The declared size is separate from the real one so that a frame can contradict its own JPEG.
// `seq` also selects the synthetic image; nothing is returned when the encoder fails.
std::optional<core::VideoFrame> picture(std::uint32_t seq, std::uint16_t declared_w, std::uint16_t declared_h,
                                        std::uint32_t w = kPictureWidth, std::uint32_t h = kPictureHeight) {
    auto jpeg = core::screen::encode_jpeg(core::screen::synthetic::frame(w, h, seq), 60);
    if (!jpeg) return std::nullopt;
    return core::VideoFrame{seq, declared_w, declared_h, std::move(*jpeg)};
}

}  // namespace

std::optional<std::string> parse(std::string_view item, std::vector<Step>& steps) {
    const std::vector<std::string_view> f = fields(item);
    const std::string_view name = f[0];
    const std::string bad = "passo inválido no roteiro: " + std::string(item);
    if (name == "chat") {
        if (f.size() < 2) return bad;
        // The text is cut from the item itself, after the 5 characters of "chat:", so colons in it
        // survive: "chat:a:b" sends "a:b". The timestamp is taken here, at parsing, not when the
        // step runs.
        send(steps, msg::Chat{text_of(item.substr(5)), now_ms()});
    } else if (name == "invite") {
        if (f.size() != 2) return bad;
        const bool audio = f[1] == "audio" || f[1] == "both";
        const bool video = f[1] == "video" || f[1] == "both";
        if (!audio && !video) return bad;
        send(steps, msg::CallInvite{audio, video});
    } else if (name == "media") {
        // The field count is tested before f[1] and f[2] are read; a wrong count leaves both
        // numbers empty and is refused below.
        const auto mic = f.size() == 3 ? number(f[1]) : std::nullopt;
        const auto cam = f.size() == 3 ? number(f[2]) : std::nullopt;
        if (!mic || !cam || *mic > 1 || *cam > 1) return bad;
        send(steps, msg::MediaState{*mic == 1, *cam == 1});
    } else if (name == "until-chat") {
        if (f.size() < 2) return bad;
        // 11 is the length of "until-chat:". The prefix has to match the one in print().
        steps.push_back(step::Heard{"conversa do host: " + text_of(item.substr(11))});
    } else if (name == "until-media") {
        const auto mic = f.size() == 3 ? number(f[1]) : std::nullopt;
        const auto cam = f.size() == 3 ? number(f[2]) : std::nullopt;
        if (!mic || !cam || *mic > 1 || *cam > 1) return bad;
        steps.push_back(step::Heard{media_line(*mic == 1, *cam == 1)});
    } else if (name == "record") {
        if (f.size() != 2) return bad;
        if (f[1] == "full") {
            send(steps, msg::Recording{true, core::RecordingMode::Full});
        } else if (f[1] == "call") {
            send(steps, msg::Recording{true, core::RecordingMode::CallOnly});
        } else if (f[1] == "off") {
            send(steps, msg::Recording{false, core::RecordingMode::Full});
        } else {
            return bad;
        }
    } else if (name == "audio") {
        // "audio:1000" has two fields and gets 440 Hz. The 8'000 Hz limit is half the sample rate,
        // the highest tone 16 kHz samples can represent.
        const auto ms = f.size() >= 2 && f.size() <= 3 ? number(f[1]) : std::nullopt;
        const auto hz = f.size() == 3 ? number(f[2]) : std::optional<std::uint64_t>(440);
        if (!ms || !hz || *ms == 0 || *ms > 600'000 || *hz == 0 || *hz > 8'000) return bad;
        tone(steps, *ms, *hz);
    } else if (name == "video") {
        const auto n = f.size() == 2 ? number(f[1]) : std::nullopt;
        if (!n || *n == 0 || *n > 10'000) return bad;
        for (std::uint32_t seq = 1; seq <= *n; ++seq) {
            // Pictures are encoded now and held in the step list until sent, so a large N costs
            // time and memory before the script starts.
            auto p = picture(seq, kPictureWidth, kPictureHeight);
            if (!p) return "JPEG não gerado";
            send(steps, std::move(*p));
            steps.push_back(step::Wait{kPictureInterval});
        }
    } else if (name == "bad-audio" && f.size() == 1) {
        // Claims 640 samples in a 5-byte block.
        send(steps, core::AudioChunk{1, core::AudioCodec::ImaAdpcm16k, core::Bytes{0x80, 0x02, 0, 0, 0}});
    } else if (name == "bad-video" && f.size() == 1) {
        // Declares 160x120 over a JPEG that is really 320x240.
        auto p = picture(1, kPictureWidth / 2, kPictureHeight / 2);
        if (!p) return "JPEG não gerado";
        send(steps, std::move(*p));
    } else {
        // Reached by unknown names, and by bad-audio or bad-video with extra fields, so the caller
        // may try the item as another kind of step.
        return std::nullopt;
    }
    return std::string();
}

std::optional<std::string> print(const core::SessionMessage& message) {
    std::string line;
    if (const auto* chat = std::get_if<msg::Chat>(&message)) {
        line = "conversa do host: " + chat->text;
    } else if (const auto* ms = std::get_if<msg::MediaState>(&message)) {
        line = media_line(ms->mic, ms->cam);
    } else {
        return std::nullopt;
    }
    fmt::print("{}\n", line);
    // Flushed at once, since output to a pipe is otherwise held back in a buffer.
    std::fflush(stdout);
    return line;
}

}  // namespace telvano::technician::call_steps
