/*
 * Collects what the host sends during a call and turns it into files at the end. Audio chunks are
 * decoded one by one as they arrive, and their samples pile up in memory; of the pictures only the
 * newest is kept. Nothing is written until finish, which prints the counts, builds the WAV from
 * the samples and draws the last picture on a canvas to save it as PNG.
 */
#include "media_out.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <fstream>

#include "telvano/core/media/adpcm.hpp"

namespace telvano::technician {

namespace {

// The receiver's bounds of one chunk: 4,000 samples.
constexpr std::size_t kMaxChunkBytes = 2'006;
constexpr std::size_t kMaxChunkSamples = 4'000;
constexpr std::uint32_t kRate = 16'000;

// Low byte first, as WAV requires, whatever the byte order of the machine: 16,000 is 0x3E80 and
// goes out as 80 3E.
void put16(std::string& out, std::uint16_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
}
void put32(std::string& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
    put16(out, static_cast<std::uint16_t>(v >> 16));
}

bool write_wav(const std::filesystem::path& path, const std::vector<std::int16_t>& samples) {
    const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
    std::string out;
    out += "RIFF";
    // The RIFF size leaves out its own first eight bytes: 44 bytes of header minus 8 is 36, plus
    // the samples.
    put32(out, 36 + data_bytes);
    out += "WAVEfmt ";
    put32(out, 16);
    put16(out, 1);  // PCM
    put16(out, 1);  // mono
    put32(out, kRate);
    // Bytes per second: 16,000 samples of two bytes make 32,000.
    put32(out, kRate * 2);
    put16(out, 2);
    put16(out, 16);
    out += "data";
    put32(out, data_bytes);
    for (std::int16_t s : samples) put16(out, static_cast<std::uint16_t>(s));
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(out.data(), static_cast<std::streamsize>(out.size()));
    return static_cast<bool>(f);
}

}  // namespace

void MediaOut::audio(const core::AudioChunk& chunk) {
    ++chunks_;
    auto decoded = chunk.data.size() > kMaxChunkBytes
                       ? core::Result<std::vector<std::int16_t>>(core::fail(core::CoreError::malformed()))
                       : core::adpcm::decode(core::ByteView(chunk.data), kMaxChunkSamples);
    if (!decoded) {
        ++invalid_;
        return;
    }
    // Every chunk is decoded so that the invalid ones are counted, but samples are kept only when
    // a file was asked for.
    if (audio_out_) samples_.insert(samples_.end(), decoded->begin(), decoded->end());
}

void MediaOut::video(const core::VideoFrame& frame) {
    ++pictures_;
    last_ = frame;
}

void MediaOut::finish() {
    if (chunks_ > 0 || audio_out_) fmt::print("áudio: {} pedaços, {} inválidos\n", chunks_, invalid_);
    if (pictures_ > 0 || camera_png_) {
        fmt::print("câmera: {} quadros {}x{}\n", pictures_, last_ ? last_->width : 0,
                   last_ ? last_->height : 0);
    }
    std::fflush(stdout);
    if (audio_out_ && !write_wav(*audio_out_, samples_))
        fmt::print("não foi possível salvar o áudio em {}\n", audio_out_->string());
    if (camera_png_ && last_) {
        // The JPEG is applied as a single tile that covers a canvas of the picture's own size,
        // which reuses the canvas for decoding and for writing the PNG.
        Canvas canvas;
        canvas.reset(core::ScreenInfo{last_->width, last_->height, 64});
        const core::EncodedTile tile{core::Rect{0, 0, last_->width, last_->height}, core::TileEncoding::Jpeg,
                                     last_->jpeg};
        core::Status st = canvas.apply(tile);
        if (st) st = canvas.save_png(*camera_png_);
        if (!st) fmt::print("não foi possível salvar a câmera: {}\n", st.error().message());
    }
    std::fflush(stdout);
}

}  // namespace telvano::technician
