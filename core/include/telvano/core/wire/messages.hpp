/*
 * Plain values that carry everything the two ends of a peer session say to each other, with
 * memberwise equality and no checks of their own. Small types nest into larger ones: a Key with
 * its Modifiers becomes an InputEvent, tiles fill a TileBatch, directory entries a DirListing
 * inside a DirReply, and SessionMessage closes the set. Messages about one matter are tied
 * together by a number they repeat (`seq`, `req` or `id`). Ranges and sensible combinations of
 * fields are left to whoever builds or reads a value.
 */
#pragma once
// The messages of the encrypted peer session. The order of the alternatives of every variant
// is its wire tag.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "telvano/core/wire/codec.hpp"

namespace telvano::core {

// Widen before adding an offset to a size: in 32 bits x = 4294967295 with w = 2 wraps to 1 and
// would pass a bounds check.
struct Rect {
    std::uint32_t x = 0, y = 0, w = 0, h = 0;
    bool operator==(const Rect&) const = default;
};

enum class TileEncoding : std::uint8_t { Raw, Zstd, Jpeg };

// `data` has meaning only together with `encoding`, which is set per tile, so one batch may mix
// encodings. Equality compares the encoded bytes, not the picture they give.
struct EncodedTile {
    Rect rect;
    TileEncoding encoding = TileEncoding::Raw;
    Bytes data;
    bool operator==(const EncodedTile&) const = default;
};

// A default value has `tile_size` 0, so rule out zero before dividing by it.
struct ScreenInfo {
    std::uint32_t width = 0, height = 0, tile_size = 0;
    bool operator==(const ScreenInfo&) const = default;
};

struct Modifiers {
    bool ctrl = false, alt = false, shift = false, win = false;
    bool operator==(const Modifiers&) const = default;
};

enum class MouseButton : std::uint8_t { Left, Right, Middle };

// `code` decides which other field counts. Equality compares all three, so the unused ones must
// stay 0 and empty: an Enter with a stray f = 5 differs from named(Code::Enter).
struct Key {
    enum class Code : std::uint8_t {
        Enter, Tab, Backspace, Delete, Escape, Insert, Home, End, PageUp, PageDown,
        ArrowLeft, ArrowRight, ArrowUp, ArrowDown, Space, F, Char,
    };
    Code code = Code::Enter;
    std::uint8_t f = 0;  // function-key number, for Code::F
    std::string ch;      // one character as UTF-8, for Code::Char

    // These helpers fill the fields by position, so they depend on the order code, f, ch.
    // function(5) gives {F, 5, ""}; named(Code::F) would leave the key number 0.
    static Key named(Code c) { return Key{c, 0, {}}; }
    static Key function(std::uint8_t n) { return Key{Code::F, n, {}}; }
    static Key character(std::string utf8) { return Key{Code::Char, 0, std::move(utf8)}; }
    bool operator==(const Key&) const = default;
};

namespace input {
struct MouseMove {
    std::uint32_t x = 0, y = 0;
    bool operator==(const MouseMove&) const = default;
};
struct MouseButton {
    // Qualified because inside this struct the plain name means input::MouseButton itself, not the
    // enum.
    core::MouseButton button = core::MouseButton::Left;
    bool down = false;
    bool operator==(const MouseButton&) const = default;
};
// Signed, unlike the coordinates of MouseMove, so each axis can go either way.
struct MouseWheel {
    std::int32_t dx = 0, dy = 0;
    bool operator==(const MouseWheel&) const = default;
};
struct Key {
    core::Key key;
    Modifiers modifiers;
    bool operator==(const Key&) const = default;
};
struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
};
// Ctrl+Alt+Del.
struct SecureAttention {
    bool operator==(const SecureAttention&) const = default;
};
}  // namespace input

using InputEvent = std::variant<input::MouseMove, input::MouseButton, input::MouseWheel, input::Key,
                                input::Text, input::SecureAttention>;

enum class Notice : std::uint8_t { InputBlocked };

struct FileEntry {
    std::string name;
    bool is_dir = false;
    std::uint64_t size = 0;
    std::uint64_t modified_ms = 0;
    bool operator==(const FileEntry&) const = default;
};

struct DirListing {
    std::string path;
    std::optional<std::string> parent;
    std::vector<FileEntry> entries;
    bool operator==(const DirListing&) const = default;
};

enum class DeleteMode : std::uint8_t { Recycle, Permanent };

namespace file_op {
struct MkDir {
    std::string parent, name;
    bool operator==(const MkDir&) const = default;
};
struct Rename {
    std::string path, new_name;
    bool operator==(const Rename&) const = default;
};
struct Delete {
    std::string path;
    // A Delete built without a mode asks for Recycle; Permanent has to be set explicitly.
    DeleteMode mode = DeleteMode::Recycle;
    bool operator==(const Delete&) const = default;
};
struct Copy {
    std::string from, to_dir;
    bool operator==(const Copy&) const = default;
};
// Same fields as Copy: only the tag in FileOp, 3 for Copy and 4 for Move, tells them apart.
struct Move {
    std::string from, to_dir;
    bool operator==(const Move&) const = default;
};
}  // namespace file_op

using FileOp = std::variant<file_op::MkDir, file_op::Rename, file_op::Delete, file_op::Copy, file_op::Move>;

enum class AudioCodec : std::uint8_t { ImaAdpcm16k };

struct AudioChunk {
    std::uint32_t seq = 0;
    AudioCodec codec = AudioCodec::ImaAdpcm16k;
    Bytes data;
    bool operator==(const AudioChunk&) const = default;
};

struct VideoFrame {
    std::uint32_t seq = 0;
    // 16 bits, narrower than ScreenInfo: a width of 65536 assigned here becomes 0.
    std::uint16_t width = 0, height = 0;
    Bytes jpeg;
    bool operator==(const VideoFrame&) const = default;
};

enum class RecordingMode : std::uint8_t { Full, CallOnly };

namespace msg {
struct Ping {
    std::uint64_t seq = 0, sent_at_ms = 0;
    bool operator==(const Ping&) const = default;
};
struct Pong {
    std::uint64_t seq = 0, sent_at_ms = 0;
    bool operator==(const Pong&) const = default;
};
struct Bye {
    // With no fields, the tag is the whole message, and two of them compare equal.
    bool operator==(const Bye&) const = default;
};
struct SessionInfo {
    bool control_allowed = false;
    bool operator==(const SessionInfo&) const = default;
};
struct TileBatch {
    std::uint64_t seq = 0;
    std::vector<EncodedTile> tiles;
    bool operator==(const TileBatch&) const = default;
};
struct FrameEnd {
    std::uint64_t seq = 0;
    bool operator==(const FrameEnd&) const = default;
};
struct FrameAck {
    std::uint64_t seq = 0;
    bool operator==(const FrameAck&) const = default;
};
struct RequestFull {
    bool operator==(const RequestFull&) const = default;
};
struct DirRequest {
    std::uint32_t req = 0;
    // An absent path is distinct from an empty one.
    std::optional<std::string> path;
    bool operator==(const DirRequest&) const = default;
};
// The two optionals are independent, so the type also permits both or neither; test `listing`
// before using it.
struct DirReply {
    std::uint32_t req = 0;
    std::optional<DirListing> listing;
    std::optional<std::string> error;
    bool operator==(const DirReply&) const = default;
};
struct FileStart {
    std::uint32_t id = 0;
    std::string name;
    std::uint64_t size = 0;
    std::optional<std::string> dest_dir;
    bool operator==(const FileStart&) const = default;
};
// No offset is carried, so the place of the bytes follows only from the order of the chunks with
// the same `id`.
struct FileChunk {
    std::uint32_t id = 0;
    Bytes data;
    bool operator==(const FileChunk&) const = default;
};
struct FileEnd {
    std::uint32_t id = 0;
    // Coming after the data and not in FileStart, the digest can be computed while the chunks go
    // out, without a first pass over the file.
    std::array<std::uint8_t, 32> sha256{};
    bool operator==(const FileEnd&) const = default;
};
struct FileAck {
    std::uint32_t id = 0;
    std::uint64_t received = 0;
    bool operator==(const FileAck&) const = default;
};
struct FileCancel {
    std::uint32_t id = 0;
    std::string reason;
    bool operator==(const FileCancel&) const = default;
};
struct FileGet {
    std::uint32_t id = 0;
    std::string path;
    bool operator==(const FileGet&) const = default;
};
struct FileOpRequest {
    std::uint32_t id = 0;
    // Default-constructed, this holds the first alternative, a MkDir with empty strings.
    FileOp op;
    bool operator==(const FileOpRequest&) const = default;
};
struct FileOpResult {
    std::uint32_t id = 0;
    // The only field for the outcome, so success can be expressed only by leaving it empty.
    std::optional<std::string> error;
    bool operator==(const FileOpResult&) const = default;
};
struct Chat {
    std::string text;
    std::uint64_t sent_at_ms = 0;
    bool operator==(const Chat&) const = default;
};
struct MediaState {
    bool mic = false, cam = false;
    bool operator==(const MediaState&) const = default;
};
struct CallInvite {
    bool audio = false, video = false;
    bool operator==(const CallInvite&) const = default;
};
struct Recording {
    bool active = false;
    // Holds a value even while `active` is false, and equality still compares it.
    RecordingMode mode = RecordingMode::Full;
    bool operator==(const Recording&) const = default;
};
}  // namespace msg

// Alternatives in tag order: Ping(0) ... Recording(26). ScreenInfo, Input, Notice, Audio and
// Video carry their nested value directly.
using SessionMessage =
    std::variant<msg::Ping, msg::Pong, msg::Bye, msg::SessionInfo, ScreenInfo, msg::TileBatch, msg::FrameEnd,
                 msg::FrameAck, msg::RequestFull, InputEvent, Notice, msg::DirRequest, msg::DirReply,
                 msg::FileStart, msg::FileChunk, msg::FileEnd, msg::FileAck, msg::FileCancel, msg::FileGet,
                 msg::FileOpRequest, msg::FileOpResult, msg::Chat, msg::MediaState, msg::CallInvite,
                 AudioChunk, VideoFrame, msg::Recording>;
// Catches an alternative added or dropped, but not two swapped, which leaves the count at 27.
// Inserting one before Chat would move Chat from tag 21 to 22 and shift all after it; appending
// keeps the existing tags.
static_assert(std::variant_size_v<SessionMessage> == 27);

}  // namespace telvano::core
