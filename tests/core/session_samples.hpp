/*
 * Builds a fresh vector on each call, so a test can alter its own copy without touching another's.
 * Values that need a loop or nested structure are prepared first as locals and then copied into
 * the returned list. The data leans on edges: integer limits, empty lists, absent optionals,
 * non-ASCII text, and escapes such as quotes and backslashes.
 */
#pragma once
// One or more non-trivial values of every session message variant, nested alternative and
// optional shape: the corpus of the round-trip and robustness tests.

#include <vector>

#include "telvano/core/wire/messages.hpp"

namespace telvano::test {

inline std::vector<core::SessionMessage> session_samples() {
    using namespace telvano::core;
    // The digest starts zeroed and is then filled with distinct bytes, 1, 8, 15 up to 218 for
    // index 31, so a shifted or swapped byte changes the value.
    msg::FileEnd end{.id = 4, .sha256 = {}};
    for (std::size_t i = 0; i < end.sha256.size(); ++i) end.sha256[i] = static_cast<std::uint8_t>(i * 7 + 1);
    // The second entry's size, 5,000,000,000, is above the 32-bit maximum of 4,294,967,295, so a
    // size narrowed to 32 bits would not survive.
    DirListing listing{
        .path = "C:\\Users\\ana",
        .parent = "C:\\Users",
        .entries = {{"Documentos", true, 0, 1'700'000'000'123},
                    {"relatório final.pdf", false, 5'000'000'000, 0}},
    };
    // With 300 bytes the pattern wraps: index 255 holds 255, index 256 holds 0 and the last holds
    // 43. Each byte value occurs, and the length itself does not fit in one byte.
    Bytes pixels(300);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i);
    // FrameAck adds a 64-bit 1 so the sum is 4,294,967,296; in 32-bit unsigned arithmetic it would
    // wrap to 0. The Zstd tile is a cut-off corner of a 1920 by 1080 screen: 1024 + 56 = 1080.
    return {
        msg::Ping{1, 1'700'000'000'000},
        msg::Pong{UINT64_MAX, 0},
        msg::Bye{},
        msg::SessionInfo{true},
        ScreenInfo{1920, 1080, 64},
        msg::TileBatch{7,
                       {EncodedTile{{0, 0, 64, 64}, TileEncoding::Raw, pixels},
                        EncodedTile{{1856, 1024, 64, 56}, TileEncoding::Zstd, {1, 2, 3}},
                        EncodedTile{{64, 0, 64, 64}, TileEncoding::Jpeg, {}}}},
        msg::TileBatch{8, {}},
        msg::FrameEnd{7},
        msg::FrameAck{UINT32_MAX + std::uint64_t{1}},
        msg::RequestFull{},
        InputEvent{input::MouseMove{UINT32_MAX, 0}},
        InputEvent{input::MouseButton{MouseButton::Middle, true}},
        InputEvent{input::MouseWheel{INT32_MIN, INT32_MAX}},
        InputEvent{input::Key{Key::named(Key::Code::Enter), {true, true, true, true}}},
        InputEvent{input::Key{Key::named(Key::Code::Space), {}}},
        InputEvent{input::Key{Key::function(255), {false, false, true, false}}},
        InputEvent{input::Key{Key::character("\xF0\x9F\x98\x80"), {false, true, false, false}}},
        InputEvent{input::Text{"olá\nmundo"}},
        InputEvent{input::SecureAttention{}},
        Notice::InputBlocked,
        msg::DirRequest{3, std::nullopt},
        msg::DirRequest{4, "C:\\"},
        msg::DirReply{5, listing, std::nullopt},
        msg::DirReply{6, DirListing{"/", std::nullopt, {}}, "acesso negado"},
        msg::FileStart{1, "foto.png", 123'456, std::nullopt},
        msg::FileStart{2, "a.txt", 0, "D:\\Recebidos"},
        msg::FileChunk{1, pixels},
        end,
        msg::FileAck{2, 65'536},
        msg::FileCancel{3, "cancelado pelo usuário"},
        msg::FileGet{9, "C:\\log.txt"},
        msg::FileOpRequest{1, file_op::MkDir{"C:\\", "nova pasta"}},
        msg::FileOpRequest{2, file_op::Rename{"C:\\a.txt", "b.txt"}},
        msg::FileOpRequest{3, file_op::Delete{"C:\\a", DeleteMode::Permanent}},
        msg::FileOpRequest{4, file_op::Copy{"C:\\a", "D:\\"}},
        msg::FileOpRequest{5, file_op::Move{"C:\\b", "E:\\x"}},
        msg::FileOpResult{1, std::nullopt},
        msg::FileOpResult{2, "caminho longo demais"},
        msg::Chat{"bom dia \"técnico\"", 1'700'000'000'000},
        msg::MediaState{true, false},
        msg::CallInvite{false, true},
        AudioChunk{42, AudioCodec::ImaAdpcm16k, {0x00, 0x7F, 0x80, 0xFF}},
        VideoFrame{5, 320, 240, {0xFF, 0xD8, 0xFF}},
        msg::Recording{true, RecordingMode::CallOnly},
        msg::Recording{false, RecordingMode::Full},
    };
}

}  // namespace telvano::test
