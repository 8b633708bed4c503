/*
 * Builds debug text for the core's values by appending to a string the caller owns. Overload
 * resolution picks a render for the type: structs list named fields, enums look their name up in a
 * table, and variants pass on to the alternative they hold, so a message is rendered by recursion
 * down to its plain values. The name tables are tied to the order of enum values and variant
 * alternatives and must change together with those types.
 */
#include "telvano/core/text/debug_render.hpp"

#include "telvano/core/text/debug_text.hpp"

namespace telvano::core {
namespace {

// Merges several lambdas into one callable for std::visit: it inherits from them all and brings
// their call operators into one overload set. Without the using line a call would be ambiguous
// between the bases.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

// An enum's variant name; a value outside the enum (only a programming error makes one)
// shows its number rather than reading past the table.
template <class E, std::size_t N>
void render_enum(std::string& out, E v, const std::array<std::string_view, N>& names) {
    // The value is used directly as the index, so the table must follow the enum's numbering from
    // 0: TileEncoding value 1 prints Zstd, and value 7 has no entry and prints 7.
    const auto i = static_cast<std::size_t>(v);
    if (i < N) {
        out += names[i];
    } else {
        fmt::format_to(std::back_inserter(out), "{}", i);
    }
}

// Prints the held alternative without the variant's own name. An alternative from a nested
// namespace needs its render declared before this template: lookup by argument searches that
// nested namespace and not the enclosing core, so an overload first declared further down would
// not be found.
template <class... T>
void render_alternatives(std::string& out, const std::variant<T...>& v) {
    // std::visit throws std::bad_variant_access on a variant without a value, so that state is
    // printed before visiting.
    if (v.valueless_by_exception()) {
        out += "Valueless";
        return;
    }
    std::visit([&](const auto& alt) { render(out, alt); }, v);
}

}  // namespace

// Among the overloads here a string literal would pick this one, since pointer to bool is a
// built-in conversion and beats the one to string_view. Pass a std::string_view or std::string for
// text.
void render(std::string& out, bool v) {
    out += v ? "true" : "false";
}
void render(std::string& out, std::string_view text) {
    debug::append_quoted(out, text);
}
void render(std::string& out, const std::string& text) {
    debug::append_quoted(out, text);
}
// Has its own name because a string_view argument already means double-quoted text; here the one
// character goes in single quotes.
void render_char(std::string& out, std::string_view utf8) {
    debug::append_char(out, utf8);
}
// Bytes print as decimal numbers, so 1 and 255 give [1, 255]. With its separator a byte can take
// five characters, so the text of a large payload can be several times its size.
void render(std::string& out, ByteView bytes) {
    debug::append_bytes(out, bytes);
}
void render(std::string& out, const Bytes& bytes) {
    debug::append_bytes(out, bytes);
}
void render(std::string& out, const SocketAddr& addr) {
    out += addr.to_string();
}
void render(std::string& out, DeviceId id) {
    render_wrapped(out, "DeviceId", id.value);
}
void render(std::string& out, const CoreError& error) {
    out += error.debug();
}

void render(std::string& out, const Rect& v) {
    render_record(out, "Rect", field("x", v.x), field("y", v.y), field("w", v.w), field("h", v.h));
}

void render(std::string& out, TileEncoding v) {
    // The array size is written out, so a name left out would leave an empty entry at the end
    // instead of failing to compile.
    static constexpr std::array<std::string_view, 3> names{"Raw", "Zstd", "Jpeg"};
    render_enum(out, v, names);
}

void render(std::string& out, const EncodedTile& v) {
    render_record(out, "EncodedTile", field("rect", v.rect), field("encoding", v.encoding),
                  field("data", v.data));
}

void render(std::string& out, const ScreenInfo& v) {
    render_record(out, "ScreenInfo", field("width", v.width), field("height", v.height),
                  field("tile_size", v.tile_size));
}

void render(std::string& out, const Modifiers& v) {
    render_record(out, "Modifiers", field("ctrl", v.ctrl), field("alt", v.alt), field("shift", v.shift),
                  field("win", v.win));
}

void render(std::string& out, MouseButton v) {
    static constexpr std::array<std::string_view, 3> names{"Left", "Right", "Middle"};
    render_enum(out, v, names);
}

void render(std::string& out, const Key& v) {
    switch (v.code) {
        case Key::Code::F: render_wrapped(out, "F", v.f); return;
        case Key::Code::Char:
            // Written by hand so that ch goes through render_char and gets single quotes: the
            // letter a gives Char('a').
            out += "Char(";
            render_char(out, v.ch);
            out += ')';
            return;
        default: break;
    }
    static constexpr std::array<std::string_view, 15> names{
        "Enter",  "Tab",      "Backspace", "Delete",     "Escape",  "Insert",    "Home",  "End",
        "PageUp", "PageDown", "ArrowLeft", "ArrowRight", "ArrowUp", "ArrowDown", "Space",
    };
    // The remaining codes index the table directly, so Enter must be 0 and Space 14, and a code
    // added between them needs its name at the same place.
    render_enum(out, v.code, names);
}

void render(std::string& out, const input::MouseMove& v) {
    render_record(out, "MouseMove", field("x", v.x), field("y", v.y));
}
// Not the MouseButton enum above, which prints a bare name: this is the event, a record with the
// button and whether it is down.
void render(std::string& out, const input::MouseButton& v) {
    render_record(out, "MouseButton", field("button", v.button), field("down", v.down));
}
void render(std::string& out, const input::MouseWheel& v) {
    render_record(out, "MouseWheel", field("dx", v.dx), field("dy", v.dy));
}
void render(std::string& out, const input::Key& v) {
    render_record(out, "Key", field("key", v.key), field("modifiers", v.modifiers));
}
void render(std::string& out, const input::Text& v) {
    render_wrapped(out, "Text", v.text);
}
void render(std::string& out, const input::SecureAttention&) {
    out += "SecureAttention";
}
// The event's name comes from the alternative's own overload, so a mouse move prints as a
// MouseMove record; the word Input is added by the SessionMessage overload.
void render(std::string& out, const InputEvent& v) {
    render_alternatives(out, v);
}

void render(std::string& out, Notice v) {
    static constexpr std::array<std::string_view, 1> names{"InputBlocked"};
    render_enum(out, v, names);
}

void render(std::string& out, const FileEntry& v) {
    render_record(out, "FileEntry", field("name", v.name), field("is_dir", v.is_dir), field("size", v.size),
                  field("modified_ms", v.modified_ms));
}

void render(std::string& out, const DirListing& v) {
    render_record(out, "DirListing", field("path", v.path), field("parent", v.parent),
                  field("entries", v.entries));
}

void render(std::string& out, DeleteMode v) {
    static constexpr std::array<std::string_view, 2> names{"Recycle", "Permanent"};
    render_enum(out, v, names);
}

void render(std::string& out, const file_op::MkDir& v) {
    render_record(out, "MkDir", field("parent", v.parent), field("name", v.name));
}
void render(std::string& out, const file_op::Rename& v) {
    render_record(out, "Rename", field("path", v.path), field("new_name", v.new_name));
}
void render(std::string& out, const file_op::Delete& v) {
    render_record(out, "Delete", field("path", v.path), field("mode", v.mode));
}
void render(std::string& out, const file_op::Copy& v) {
    render_record(out, "Copy", field("from", v.from), field("to_dir", v.to_dir));
}
void render(std::string& out, const file_op::Move& v) {
    render_record(out, "Move", field("from", v.from), field("to_dir", v.to_dir));
}
// Like InputEvent, prints the operation itself with no FileOp around it; inside a FileOpRequest it
// shows up as the op field.
void render(std::string& out, const FileOp& v) {
    render_alternatives(out, v);
}

void render(std::string& out, AudioCodec v) {
    static constexpr std::array<std::string_view, 1> names{"ImaAdpcm16k"};
    render_enum(out, v, names);
}

void render(std::string& out, const AudioChunk& v) {
    render_record(out, "AudioChunk", field("seq", v.seq), field("codec", v.codec), field("data", v.data));
}

void render(std::string& out, const VideoFrame& v) {
    render_record(out, "VideoFrame", field("seq", v.seq), field("width", v.width), field("height", v.height),
                  field("jpeg", v.jpeg));
}

void render(std::string& out, RecordingMode v) {
    static constexpr std::array<std::string_view, 2> names{"Full", "CallOnly"};
    render_enum(out, v, names);
}

void render(std::string& out, const msg::Ping& v) {
    render_record(out, "Ping", field("seq", v.seq), field("sent_at_ms", v.sent_at_ms));
}
void render(std::string& out, const msg::Pong& v) {
    render_record(out, "Pong", field("seq", v.seq), field("sent_at_ms", v.sent_at_ms));
}
void render(std::string& out, const msg::Bye&) {
    out += "Bye";
}
void render(std::string& out, const msg::SessionInfo& v) {
    render_record(out, "SessionInfo", field("control_allowed", v.control_allowed));
}
// Shows the tiles in full, data included, so the text grows with the batch; message_kind gives
// just the name.
void render(std::string& out, const msg::TileBatch& v) {
    render_record(out, "TileBatch", field("seq", v.seq), field("tiles", v.tiles));
}
void render(std::string& out, const msg::FrameEnd& v) {
    render_record(out, "FrameEnd", field("seq", v.seq));
}
void render(std::string& out, const msg::FrameAck& v) {
    render_record(out, "FrameAck", field("seq", v.seq));
}
void render(std::string& out, const msg::RequestFull&) {
    out += "RequestFull";
}
void render(std::string& out, const msg::DirRequest& v) {
    render_record(out, "DirRequest", field("req", v.req), field("path", v.path));
}
void render(std::string& out, const msg::DirReply& v) {
    render_record(out, "DirReply", field("req", v.req), field("listing", v.listing), field("error", v.error));
}
void render(std::string& out, const msg::FileStart& v) {
    render_record(out, "FileStart", field("id", v.id), field("name", v.name), field("size", v.size),
                  field("dest_dir", v.dest_dir));
}
void render(std::string& out, const msg::FileChunk& v) {
    render_record(out, "FileChunk", field("id", v.id), field("data", v.data));
}
void render(std::string& out, const msg::FileEnd& v) {
    render_record(out, "FileEnd", field("id", v.id), field("sha256", v.sha256));
}
void render(std::string& out, const msg::FileAck& v) {
    render_record(out, "FileAck", field("id", v.id), field("received", v.received));
}
void render(std::string& out, const msg::FileCancel& v) {
    render_record(out, "FileCancel", field("id", v.id), field("reason", v.reason));
}
void render(std::string& out, const msg::FileGet& v) {
    render_record(out, "FileGet", field("id", v.id), field("path", v.path));
}
void render(std::string& out, const msg::FileOpRequest& v) {
    render_record(out, "FileOpRequest", field("id", v.id), field("op", v.op));
}
void render(std::string& out, const msg::FileOpResult& v) {
    render_record(out, "FileOpResult", field("id", v.id), field("error", v.error));
}
void render(std::string& out, const msg::Chat& v) {
    render_record(out, "Chat", field("text", v.text), field("sent_at_ms", v.sent_at_ms));
}
void render(std::string& out, const msg::MediaState& v) {
    render_record(out, "MediaState", field("mic", v.mic), field("cam", v.cam));
}
void render(std::string& out, const msg::CallInvite& v) {
    render_record(out, "CallInvite", field("audio", v.audio), field("video", v.video));
}
void render(std::string& out, const msg::Recording& v) {
    render_record(out, "Recording", field("active", v.active), field("mode", v.mode));
}

// The generic lambda at the end takes the alternatives not named before it. A lambda with the
// concrete type wins over it, so a new alternative that should be wrapped needs its own line
// there.
void render(std::string& out, const SessionMessage& v) {
    if (v.valueless_by_exception()) {
        out += "Valueless";
        return;
    }
    // The five variants that carry one nested value show it wrapped in the variant's name.
    std::visit(Overloaded{
                   [&](const ScreenInfo& s) { render_wrapped(out, "ScreenInfo", s); },
                   [&](const InputEvent& e) { render_wrapped(out, "Input", e); },
                   [&](Notice n) { render_wrapped(out, "Notice", n); },
                   [&](const AudioChunk& a) { render_wrapped(out, "Audio", a); },
                   [&](const VideoFrame& f) { render_wrapped(out, "Video", f); },
                   [&](const auto& m) { render(out, m); },
               },
               v);
}

}  // namespace telvano::core

namespace telvano::core {

std::string_view message_kind(const SessionMessage& v) {
    // Indexed by v.index(), so the names must stand in the order of the variant's alternatives.
    // The size is taken from the variant: an extra name does not compile, but a missing one leaves
    // an empty name at the end.
    static constexpr std::array<std::string_view, std::variant_size_v<SessionMessage>> kNames{
        "Ping",     "Pong",      "Bye",        "SessionInfo", "ScreenInfo",    "TileBatch",    "FrameEnd",
        "FrameAck", "RequestFull", "Input",    "Notice",      "DirRequest",    "DirReply",     "FileStart",
        "FileChunk", "FileEnd",  "FileAck",    "FileCancel",  "FileGet",       "FileOpRequest", "FileOpResult",
        "Chat",     "MediaState", "CallInvite", "Audio",      "Video",         "Recording"};
    // Must come before the lookup: index() is variant_npos here, far past the table.
    if (v.valueless_by_exception()) return "Valueless";
    return kNames[v.index()];
}

}  // namespace telvano::core
