#include "telvano/core/wire/wire.hpp"

#include <type_traits>
#include <utility>

namespace telvano::core::wire {
namespace {

// Encoders are written once over the sink W: SizeCounter for the measuring pass, WireWriter
// for the writing pass.

// Number of variants of each field-less enum on the wire.
template <class E>
constexpr std::uint32_t kVariants = 0;
template <>
constexpr std::uint32_t kVariants<TileEncoding> = 3;
template <>
constexpr std::uint32_t kVariants<MouseButton> = 3;
template <>
constexpr std::uint32_t kVariants<Key::Code> = kKeyCodeCount;
template <>
constexpr std::uint32_t kVariants<Notice> = 1;
template <>
constexpr std::uint32_t kVariants<DeleteMode> = 2;
template <>
constexpr std::uint32_t kVariants<AudioCodec> = 1;
template <>
constexpr std::uint32_t kVariants<RecordingMode> = 2;

template <class W, class E>
void enum_index(W& w, E value) {
    static_assert(kVariants<E> > 0);
    const auto index = static_cast<std::uint32_t>(value);
    if constexpr (std::is_same_v<W, SizeCounter>) w.require(index < kVariants<E>);
    w.index(index);
}

template <class W>
void encode_value(W& w, const Rect& r) {
    w.u32(r.x);
    w.u32(r.y);
    w.u32(r.w);
    w.u32(r.h);
}

template <class W>
void encode_value(W& w, const EncodedTile& t) {
    encode_value(w, t.rect);
    enum_index(w, t.encoding);
    w.bytes(t.data);
}

template <class W>
void encode_value(W& w, const ScreenInfo& s) {
    w.u32(s.width);
    w.u32(s.height);
    w.u32(s.tile_size);
}

template <class W>
void encode_value(W& w, const Modifiers& m) {
    w.boolean(m.ctrl);
    w.boolean(m.alt);
    w.boolean(m.shift);
    w.boolean(m.win);
}

template <class W>
void encode_value(W& w, const Key& k) {
    enum_index(w, k.code);
    if (k.code == Key::Code::F) w.u8(k.f);
    if (k.code == Key::Code::Char) w.character(k.ch);
}

template <class W>
void encode_value(W& w, const input::MouseMove& e) {
    w.u32(e.x);
    w.u32(e.y);
}
template <class W>
void encode_value(W& w, const input::MouseButton& e) {
    enum_index(w, e.button);
    w.boolean(e.down);
}
template <class W>
void encode_value(W& w, const input::MouseWheel& e) {
    w.i32(e.dx);
    w.i32(e.dy);
}
template <class W>
void encode_value(W& w, const input::Key& e) {
    encode_value(w, e.key);
    encode_value(w, e.modifiers);
}
template <class W>
void encode_value(W& w, const input::Text& e) {
    w.string(e.text);
}
template <class W>
void encode_value(W&, const input::SecureAttention&) {}

template <class W>
void encode_value(W& w, Notice n) {
    enum_index(w, n);
}

template <class W>
void encode_value(W& w, const FileEntry& e) {
    w.string(e.name);
    w.boolean(e.is_dir);
    w.u64(e.size);
    w.u64(e.modified_ms);
}

template <class W>
void encode_value(W& w, const DirListing& l) {
    w.string(l.path);
    w.optional(l.parent, [&](const std::string& s) { w.string(s); });
    w.list(l.entries, [&](const FileEntry& e) { encode_value(w, e); });
}

template <class W>
void encode_value(W& w, const file_op::MkDir& op) {
    w.string(op.parent);
    w.string(op.name);
}
template <class W>
void encode_value(W& w, const file_op::Rename& op) {
    w.string(op.path);
    w.string(op.new_name);
}
template <class W>
void encode_value(W& w, const file_op::Delete& op) {
    w.string(op.path);
    enum_index(w, op.mode);
}
template <class W>
void encode_value(W& w, const file_op::Copy& op) {
    w.string(op.from);
    w.string(op.to_dir);
}
template <class W>
void encode_value(W& w, const file_op::Move& op) {
    w.string(op.from);
    w.string(op.to_dir);
}

template <class W>
void encode_value(W& w, const AudioChunk& a) {
    w.u32(a.seq);
    enum_index(w, a.codec);
    w.bytes(a.data);
}

template <class W>
void encode_value(W& w, const VideoFrame& v) {
    w.u32(v.seq);
    w.u16(v.width);
    w.u16(v.height);
    w.bytes(v.jpeg);
}

template <class W>
void encode_value(W& w, const msg::Ping& m) {
    w.u64(m.seq);
    w.u64(m.sent_at_ms);
}
template <class W>
void encode_value(W& w, const msg::Pong& m) {
    w.u64(m.seq);
    w.u64(m.sent_at_ms);
}
template <class W>
void encode_value(W&, const msg::Bye&) {}
template <class W>
void encode_value(W& w, const msg::SessionInfo& m) {
    w.boolean(m.control_allowed);
}
template <class W>
void encode_value(W& w, const msg::TileBatch& m) {
    w.u64(m.seq);
    w.list(m.tiles, [&](const EncodedTile& t) { encode_value(w, t); });
}
template <class W>
void encode_value(W& w, const msg::FrameEnd& m) {
    w.u64(m.seq);
}
template <class W>
void encode_value(W& w, const msg::FrameAck& m) {
    w.u64(m.seq);
}
template <class W>
void encode_value(W&, const msg::RequestFull&) {}
template <class W>
void encode_value(W& w, const msg::DirRequest& m) {
    w.u32(m.req);
    w.optional(m.path, [&](const std::string& s) { w.string(s); });
}
template <class W>
void encode_value(W& w, const msg::DirReply& m) {
    w.u32(m.req);
    w.optional(m.listing, [&](const DirListing& l) { encode_value(w, l); });
    w.optional(m.error, [&](const std::string& s) { w.string(s); });
}
template <class W>
void encode_value(W& w, const msg::FileStart& m) {
    w.u32(m.id);
    w.string(m.name);
    w.u64(m.size);
    w.optional(m.dest_dir, [&](const std::string& s) { w.string(s); });
}
template <class W>
void encode_value(W& w, const msg::FileChunk& m) {
    w.u32(m.id);
    w.bytes(m.data);
}
template <class W>
void encode_value(W& w, const msg::FileEnd& m) {
    w.u32(m.id);
    w.fixed(m.sha256);
}
template <class W>
void encode_value(W& w, const msg::FileAck& m) {
    w.u32(m.id);
    w.u64(m.received);
}
template <class W>
void encode_value(W& w, const msg::FileCancel& m) {
    w.u32(m.id);
    w.string(m.reason);
}
template <class W>
void encode_value(W& w, const msg::FileGet& m) {
    w.u32(m.id);
    w.string(m.path);
}
template <class W, class... Ts>
void encode_value(W& w, const std::variant<Ts...>& v);
template <class W>
void encode_value(W& w, const msg::FileOpRequest& m) {
    w.u32(m.id);
    encode_value(w, m.op);
}
template <class W>
void encode_value(W& w, const msg::FileOpResult& m) {
    w.u32(m.id);
    w.optional(m.error, [&](const std::string& s) { w.string(s); });
}
template <class W>
void encode_value(W& w, const msg::Chat& m) {
    w.string(m.text);
    w.u64(m.sent_at_ms);
}
template <class W>
void encode_value(W& w, const msg::MediaState& m) {
    w.boolean(m.mic);
    w.boolean(m.cam);
}
template <class W>
void encode_value(W& w, const msg::CallInvite& m) {
    w.boolean(m.audio);
    w.boolean(m.video);
}
template <class W>
void encode_value(W& w, const msg::Recording& m) {
    w.boolean(m.active);
    enum_index(w, m.mode);
}

// SessionMessage, InputEvent and FileOp: the alternative index is the wire tag.
template <class W, class... Ts>
void encode_value(W& w, const std::variant<Ts...>& v) {
    if (v.valueless_by_exception()) {
        if constexpr (std::is_same_v<W, SizeCounter>) w.require(false);
        return;
    }
    w.index(static_cast<std::uint32_t>(v.index()));
    std::visit([&](const auto& alt) { encode_value(w, alt); }, v);
}

// Decoders fill a default-made value in place; the reader's sticky fault makes every read
// after the first fault a no-op, so the caller checks once at the end.

template <class E>
E enum_value(WireReader& r) {
    return static_cast<E>(r.index(kVariants<E>));
}

void decode_value(WireReader& r, Rect& v) {
    v.x = r.u32();
    v.y = r.u32();
    v.w = r.u32();
    v.h = r.u32();
}

void decode_value(WireReader& r, EncodedTile& t) {
    decode_value(r, t.rect);
    t.encoding = enum_value<TileEncoding>(r);
    t.data = r.bytes();
}

void decode_value(WireReader& r, ScreenInfo& s) {
    s.width = r.u32();
    s.height = r.u32();
    s.tile_size = r.u32();
}

void decode_value(WireReader& r, Modifiers& m) {
    m.ctrl = r.boolean();
    m.alt = r.boolean();
    m.shift = r.boolean();
    m.win = r.boolean();
}

void decode_value(WireReader& r, Key& k) {
    k.code = enum_value<Key::Code>(r);
    if (!r.ok()) return;
    if (k.code == Key::Code::F) k.f = r.u8();
    if (k.code == Key::Code::Char) k.ch = r.character();
}

void decode_value(WireReader& r, input::MouseMove& e) {
    e.x = r.u32();
    e.y = r.u32();
}
void decode_value(WireReader& r, input::MouseButton& e) {
    e.button = enum_value<MouseButton>(r);
    e.down = r.boolean();
}
void decode_value(WireReader& r, input::MouseWheel& e) {
    e.dx = r.i32();
    e.dy = r.i32();
}
void decode_value(WireReader& r, input::Key& e) {
    decode_value(r, e.key);
    decode_value(r, e.modifiers);
}
void decode_value(WireReader& r, input::Text& e) {
    e.text = r.string();
}
void decode_value(WireReader&, input::SecureAttention&) {}

void decode_value(WireReader& r, Notice& n) {
    n = enum_value<Notice>(r);
}

void decode_value(WireReader& r, FileEntry& e) {
    e.name = r.string();
    e.is_dir = r.boolean();
    e.size = r.u64();
    e.modified_ms = r.u64();
}

void decode_value(WireReader& r, DirListing& l) {
    l.path = r.string();
    l.parent = r.optional([&] { return r.string(); });
    l.entries = r.list(kDirEntryListCap, [&] {
        FileEntry e;
        decode_value(r, e);
        return e;
    });
}

void decode_value(WireReader& r, file_op::MkDir& op) {
    op.parent = r.string();
    op.name = r.string();
}
void decode_value(WireReader& r, file_op::Rename& op) {
    op.path = r.string();
    op.new_name = r.string();
}
void decode_value(WireReader& r, file_op::Delete& op) {
    op.path = r.string();
    op.mode = enum_value<DeleteMode>(r);
}
void decode_value(WireReader& r, file_op::Copy& op) {
    op.from = r.string();
    op.to_dir = r.string();
}
void decode_value(WireReader& r, file_op::Move& op) {
    op.from = r.string();
    op.to_dir = r.string();
}

void decode_value(WireReader& r, AudioChunk& a) {
    a.seq = r.u32();
    a.codec = enum_value<AudioCodec>(r);
    a.data = r.bytes();
}

void decode_value(WireReader& r, VideoFrame& v) {
    v.seq = r.u32();
    v.width = r.u16();
    v.height = r.u16();
    v.jpeg = r.bytes();
}

std::optional<std::string> optional_string(WireReader& r) {
    return r.optional([&] { return r.string(); });
}

void decode_value(WireReader& r, msg::Ping& m) {
    m.seq = r.u64();
    m.sent_at_ms = r.u64();
}
void decode_value(WireReader& r, msg::Pong& m) {
    m.seq = r.u64();
    m.sent_at_ms = r.u64();
}
void decode_value(WireReader&, msg::Bye&) {}
void decode_value(WireReader& r, msg::SessionInfo& m) {
    m.control_allowed = r.boolean();
}
void decode_value(WireReader& r, msg::TileBatch& m) {
    m.seq = r.u64();
    m.tiles = r.list(kTileListCap, [&] {
        EncodedTile t;
        decode_value(r, t);
        return t;
    });
}
void decode_value(WireReader& r, msg::FrameEnd& m) {
    m.seq = r.u64();
}
void decode_value(WireReader& r, msg::FrameAck& m) {
    m.seq = r.u64();
}
void decode_value(WireReader&, msg::RequestFull&) {}
void decode_value(WireReader& r, msg::DirRequest& m) {
    m.req = r.u32();
    m.path = optional_string(r);
}
void decode_value(WireReader& r, msg::DirReply& m) {
    m.req = r.u32();
    m.listing = r.optional([&] {
        DirListing l;
        decode_value(r, l);
        return l;
    });
    m.error = optional_string(r);
}
void decode_value(WireReader& r, msg::FileStart& m) {
    m.id = r.u32();
    m.name = r.string();
    m.size = r.u64();
    m.dest_dir = optional_string(r);
}
void decode_value(WireReader& r, msg::FileChunk& m) {
    m.id = r.u32();
    m.data = r.bytes();
}
void decode_value(WireReader& r, msg::FileEnd& m) {
    m.id = r.u32();
    m.sha256 = r.fixed<32>();
}
void decode_value(WireReader& r, msg::FileAck& m) {
    m.id = r.u32();
    m.received = r.u64();
}
void decode_value(WireReader& r, msg::FileCancel& m) {
    m.id = r.u32();
    m.reason = r.string();
}
void decode_value(WireReader& r, msg::FileGet& m) {
    m.id = r.u32();
    m.path = r.string();
}
template <class... Ts>
void decode_value(WireReader& r, std::variant<Ts...>& v);
void decode_value(WireReader& r, msg::FileOpRequest& m) {
    m.id = r.u32();
    decode_value(r, m.op);
}
void decode_value(WireReader& r, msg::FileOpResult& m) {
    m.id = r.u32();
    m.error = optional_string(r);
}
void decode_value(WireReader& r, msg::Chat& m) {
    m.text = r.string();
    m.sent_at_ms = r.u64();
}
void decode_value(WireReader& r, msg::MediaState& m) {
    m.mic = r.boolean();
    m.cam = r.boolean();
}
void decode_value(WireReader& r, msg::CallInvite& m) {
    m.audio = r.boolean();
    m.video = r.boolean();
}
void decode_value(WireReader& r, msg::Recording& m) {
    m.active = r.boolean();
    m.mode = enum_value<RecordingMode>(r);
}

template <class V, std::size_t... I>
void decode_alternative(WireReader& r, V& v, std::uint32_t index, std::index_sequence<I...>) {
    using Fn = void (*)(WireReader&, V&);
    static constexpr Fn table[] = {[](WireReader& r, V& v) { decode_value(r, v.template emplace<I>()); }...};
    table[index](r, v);
}

template <class... Ts>
void decode_value(WireReader& r, std::variant<Ts...>& v) {
    const std::uint32_t index = r.index(sizeof...(Ts));
    if (!r.ok()) return;
    decode_alternative(r, v, index, std::index_sequence_for<Ts...>{});
}

}  // namespace

Result<Bytes> encode_message(const SessionMessage& message) {
    return encode_message(message, 0, 0);
}

Result<Bytes> encode_message(const SessionMessage& message, std::size_t headroom, std::size_t tailroom) {
    SizeCounter size;
    encode_value(size, message);
    if (!size.ok()) return fail(CoreError::malformed());
    WireWriter w(Bytes(headroom), size.size() + tailroom);
    encode_value(w, message);
    Bytes out = w.take();
    out.resize(out.size() + tailroom);
    return out;
}

Result<SessionMessage> decode_message(ByteView bytes) {
    WireReader r(bytes);
    SessionMessage message;
    decode_value(r, message);
    if (!r.ok() || !r.at_end()) return fail(CoreError::malformed());
    return message;
}

}  // namespace telvano::core::wire
