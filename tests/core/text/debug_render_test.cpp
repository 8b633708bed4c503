/*
 * Fixes the exact debug text of protocol values, in a notation like Rust's Debug output: named
 * fields in braces, Some and None for optionals, lists in brackets. The tests go from whole
 * session messages to string and character escapes, then to shared types and the record helper.
 * The last test passes values through fmt and spdlog to show that log lines carry the same text.
 * Comparisons are exact, so a change in spacing, field order or escaping fails here.
 */
#include "telvano/core/text/debug_render.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

using namespace telvano::core;

namespace {

// Each message is paired with its full text. Payload types that exist on their own, such as
// ScreenInfo, input events, notices, audio and video, appear inside the parentheses of a variant
// name, while the others print as a plain record. A message without fields prints as its bare
// name.
TEST(Render, SessionMessages) {
    msg::FileEnd end{.id = 1, .sha256 = {}};
    end.sha256[0] = 255;
    // The digest has 32 bytes: the first is set to 255 and the loop adds ", 0" for the other 31,
    // giving the list that the FileEnd row expects.
    std::string zeros;
    for (int i = 1; i < 32; ++i) zeros += ", 0";
    // Adjacent string literals are joined by the compiler, so the places where a long expectation
    // is split add no characters to it. Backslashes are escaped twice, once for C++ and once by
    // the renderer: the path C:\Users is expected with two backslashes in the output, which takes
    // four in the source.
    const std::pair<SessionMessage, std::string> cases[] = {
        {msg::Ping{1, 2}, "Ping { seq: 1, sent_at_ms: 2 }"},
        {msg::Pong{UINT64_MAX, 0}, "Pong { seq: 18446744073709551615, sent_at_ms: 0 }"},
        {msg::Bye{}, "Bye"},
        {msg::SessionInfo{true}, "SessionInfo { control_allowed: true }"},
        {ScreenInfo{1920, 1080, 64}, "ScreenInfo(ScreenInfo { width: 1920, height: 1080, tile_size: 64 })"},
        {msg::TileBatch{3, {EncodedTile{{0, 64, 64, 32}, TileEncoding::Zstd, {9, 8}}}},
         "TileBatch { seq: 3, tiles: [EncodedTile { rect: Rect { x: 0, y: 64, w: 64, h: 32 }, encoding: "
         "Zstd, "
         "data: [9, 8] }] }"},
        {msg::TileBatch{4, {}}, "TileBatch { seq: 4, tiles: [] }"},
        {msg::FrameEnd{5}, "FrameEnd { seq: 5 }"},
        {msg::FrameAck{6}, "FrameAck { seq: 6 }"},
        {msg::RequestFull{}, "RequestFull"},
        {InputEvent{input::MouseMove{10, 20}}, "Input(MouseMove { x: 10, y: 20 })"},
        {InputEvent{input::MouseButton{MouseButton::Middle, false}},
         "Input(MouseButton { button: Middle, down: false })"},
        {InputEvent{input::MouseWheel{-3, 0}}, "Input(MouseWheel { dx: -3, dy: 0 })"},
        {InputEvent{input::Key{Key::function(5), {.ctrl = true}}},
         "Input(Key { key: F(5), modifiers: Modifiers { ctrl: true, alt: false, shift: false, win: false } "
         "})"},
        {InputEvent{input::Key{Key::named(Key::Code::ArrowDown), {.win = true}}},
         "Input(Key { key: ArrowDown, modifiers: Modifiers { ctrl: false, alt: false, shift: false, win: "
         "true } })"},
        {InputEvent{input::Key{Key::character("'"), {}}},
         "Input(Key { key: Char('\\''), modifiers: Modifiers { ctrl: false, alt: false, shift: false, win: "
         "false } "
         "})"},
        {InputEvent{input::Text{"a\"b"}}, "Input(Text(\"a\\\"b\"))"},
        {InputEvent{input::SecureAttention{}}, "Input(SecureAttention)"},
        {Notice::InputBlocked, "Notice(InputBlocked)"},
        {msg::DirRequest{3, std::nullopt}, "DirRequest { req: 3, path: None }"},
        {msg::DirRequest{3, "C:\\Users"}, "DirRequest { req: 3, path: Some(\"C:\\\\Users\") }"},
        {msg::DirReply{7, DirListing{"/", std::nullopt, {{"a", true, 0, 12}}}, std::nullopt},
         "DirReply { req: 7, listing: Some(DirListing { path: \"/\", parent: None, entries: [FileEntry { "
         "name: "
         "\"a\", is_dir: true, size: 0, modified_ms: 12 }] }), error: None }"},
        {msg::FileStart{1, "f", 10, "D:\\"},
         "FileStart { id: 1, name: \"f\", size: 10, dest_dir: Some(\"D:\\\\\") }"},
        {msg::FileChunk{2, {}}, "FileChunk { id: 2, data: [] }"},
        {msg::FileChunk{2, {1, 2, 255}}, "FileChunk { id: 2, data: [1, 2, 255] }"},
        {end, "FileEnd { id: 1, sha256: [255" + zeros + "] }"},
        {msg::FileAck{2, 65'536}, "FileAck { id: 2, received: 65536 }"},
        {msg::FileCancel{3, "não"}, "FileCancel { id: 3, reason: \"não\" }"},
        {msg::FileGet{4, "x"}, "FileGet { id: 4, path: \"x\" }"},
        {msg::FileOpRequest{1, file_op::MkDir{"p", "n"}},
         "FileOpRequest { id: 1, op: MkDir { parent: \"p\", name: \"n\" } }"},
        {msg::FileOpRequest{2, file_op::Rename{"p", "n"}},
         "FileOpRequest { id: 2, op: Rename { path: \"p\", new_name: \"n\" } }"},
        {msg::FileOpRequest{3, file_op::Delete{"p", DeleteMode::Recycle}},
         "FileOpRequest { id: 3, op: Delete { path: \"p\", mode: Recycle } }"},
        {msg::FileOpRequest{4, file_op::Copy{"a", "b"}},
         "FileOpRequest { id: 4, op: Copy { from: \"a\", to_dir: \"b\" } }"},
        {msg::FileOpRequest{5, file_op::Move{"a", "b"}},
         "FileOpRequest { id: 5, op: Move { from: \"a\", to_dir: \"b\" } }"},
        {msg::FileOpResult{6, "falhou"}, "FileOpResult { id: 6, error: Some(\"falhou\") }"},
        {msg::Chat{"oi\ntudo bem?", 9}, "Chat { text: \"oi\\ntudo bem?\", sent_at_ms: 9 }"},
        {msg::MediaState{true, false}, "MediaState { mic: true, cam: false }"},
        {msg::CallInvite{false, true}, "CallInvite { audio: false, video: true }"},
        {AudioChunk{1, AudioCodec::ImaAdpcm16k, {0, 128}},
         "Audio(AudioChunk { seq: 1, codec: ImaAdpcm16k, data: [0, 128] })"},
        {VideoFrame{5, 320, 240, {255, 216}},
         "Video(VideoFrame { seq: 5, width: 320, height: 240, jpeg: [255, 216] })"},
        {msg::Recording{true, RecordingMode::CallOnly}, "Recording { active: true, mode: CallOnly }"},
        {msg::Recording{false, RecordingMode::Full}, "Recording { active: false, mode: Full }"},
    };
    // The pair's first member is a SessionMessage, so each row goes through the rendering of the
    // variant and not directly through that of its alternative.
    for (const auto& [message, text] : cases) EXPECT_EQ(debug_string(message), text);
}

TEST(Render, TextEscapes) {
    const std::pair<std::string, std::string> texts[] = {
        {"", "\"\""},
        {"plain olá", "\"plain olá\""},
        {"q\"b\\'", "\"q\\\"b\\\\'\""},
        {"\n\r\t", "\"\\n\\r\\t\""},
        {std::string("a\0b", 3), "\"a\\0b\""},
        {"\x1b[31m\x7f", "\"\\u{1b}[31m\\u{7f}\""},
        {"\xC2\x85", "\"\\u{85}\""},           // a C1 control
        {"\u200E\u202E", "\"\u200E\u202E\""},  // formatting characters pass as they are
        {"\xFF\"\n", "\"\\xff\\\"\\n\""},      // a stray byte cannot swallow what follows
        {"\xE2\x82", "\"\\xe2\\x82\""},
    };
    for (const auto& [text, expected] : texts) EXPECT_EQ(debug_string(text), expected);

    // Quoting is the reverse of that for strings: Char is delimited by single quotes, so the
    // single quote is escaped and the double quote is not.
    const std::pair<std::string, std::string> chars[] = {
        {"'", "Char('\\'')"},
        {"\"", "Char('\"')"},
        {"\n", "Char('\\n')"},
        {"é", "Char('é')"},
    };
    for (const auto& [ch, expected] : chars) EXPECT_EQ(debug_string(Key::character(ch)), expected);
}

// Covers values outside the message variant. An address prints bare, without a type name, whereas
// a DeviceId keeps its own, and both keep their form when nested in a list or an optional.
TEST(Render, SharedValues) {
    EXPECT_EQ(debug_string(DeviceId{123456789}), "DeviceId(123456789)");
    EXPECT_EQ(debug_string(SocketAddr::ipv4({203, 0, 113, 7}, 40000)), "203.0.113.7:40000");
    EXPECT_EQ(debug_string(std::optional<SocketAddr>{}), "None");
    EXPECT_EQ(debug_string(std::vector<SocketAddr>{SocketAddr::ipv4({10, 0, 0, 1}, 1),
                                                   SocketAddr::ipv4({10, 0, 0, 2}, 2)}),
              "[10.0.0.1:1, 10.0.0.2:2]");
    // Bytes must print as numbers, since a uint8_t is normally a character type and a stream would
    // write 200 as a raw byte.
    EXPECT_EQ(debug_string(std::array<std::uint8_t, 4>{0, 1, 2, 255}), "[0, 1, 2, 255]");
    EXPECT_EQ(debug_string(std::int32_t{INT32_MIN}), "-2147483648");
    EXPECT_EQ(debug_string(std::uint8_t{200}), "200");
    std::string record;
    // The record name and the fields come from the caller, so a log line can show a record without
    // a matching struct. Fields appear in argument order.
    render_record(record, "P2pTicket", field("udp_port", std::uint16_t{40000}),
                  field("id", std::optional<DeviceId>{DeviceId{7}}));
    EXPECT_EQ(record, "P2pTicket { udp_port: 40000, id: Some(DeviceId(7)) }");
    std::string bare;
    // With no fields the braces are left out as well, matching how messages like Bye are shown.
    render_record(bare, "PeerGone");
    EXPECT_EQ(bare, "PeerGone");
}

TEST(Render, LogCallsUseTheRendering) {
    // Declared as the variant type, so the log path is tested with the type that messages have
    // when passed around; a bare msg::FrameAck would be a different argument type.
    const SessionMessage m = msg::FrameAck{3};
    EXPECT_EQ(fmt::format("mensagem ignorada do suporte: {}", rendered(m)),
              "mensagem ignorada do suporte: FrameAck { seq: 3 }");
    EXPECT_EQ(fmt::format("{}", rendered(CoreError::frame_too_large(5))), "FrameTooLarge(5)");

    // The sink keeps a reference to this stream, so the stream is declared first and outlives the
    // logger.
    std::ostringstream lines;
    spdlog::logger logger("test", std::make_shared<spdlog::sinks::ostream_sink_st>(lines));
    // The pattern reduces a line to the message itself; the default one adds time and level, which
    // would make the comparison below depend on the moment of the run.
    logger.set_pattern("%v");
    // The temporary message lives until the end of this statement, and this logger formats within
    // the call, so the value is still there when its text is produced. The final line feed in the
    // expected text is added by spdlog.
    logger.info("esperava candidatos, veio {}", rendered(SessionMessage(msg::Bye{})));
    EXPECT_EQ(lines.str(), "esperava candidatos, veio Bye\n");
}

}  // namespace
