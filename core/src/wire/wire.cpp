/*
 * Turns a SessionMessage into bytes and back, using one list of fields per struct for both
 * directions. Encoder and Decoder choose the coding of each value by its C++ type and hand structs
 * to fields(), which calls them back with the members, so nested values are walked recursively.
 * Encoding runs that walk twice, first to measure and validate, then to write into a buffer of the
 * right size. Decoding runs it once and checks for faults and leftover bytes at the end.
 */
#include "telvano/core/wire/wire.hpp"

#include <array>
#include <concepts>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace telvano::core::wire {
namespace {

// Reservation cap of each list whose count comes from the input.
template <class T>
constexpr std::size_t kListCap = 0;
// An element type without its own value keeps the cap of 0, which the static_assert in
// Decoder::get rejects, so a new list type cannot be decoded until a cap is chosen.
template <>
constexpr std::size_t kListCap<EncodedTile> = kTileListCap;
template <>
constexpr std::size_t kListCap<FileEntry> = kDirEntryListCap;

// True when T is an instance of the template Of, such as std::vector<EncodedTile> with
// std::vector. Encoder and Decoder use it to recognise optionals, lists and variants.
template <class T, template <class...> class Of>
constexpr bool kIsA = false;
template <template <class...> class Of, class... Ts>
constexpr bool kIsA<Of<Ts...>, Of> = true;

template <class T>
constexpr bool kIsByteArray = false;
template <std::size_t N>
constexpr bool kIsByteArray<std::array<std::uint8_t, N>> = true;

// Each struct's fields in wire order, written once for both directions: `io` is an Encoder
// (writing or measuring) with `v` const, or a Decoder filling `v` in place. Scalars, texts,
// bytes, enums, optionals, lists and variants are coded by their C++ type; a key's character
// is the one text coded as a single character.
template <class T, class U>
concept Is = std::same_as<std::remove_const_t<T>, U>;

// Is<Rect> ignores const, so the same body accepts a const Rect when encoding and a mutable one
// when decoding. The argument order is the wire order; swapping two members changes the format in
// both directions.
template <class IO>
void fields(IO& io, Is<Rect> auto& r) {
    io(r.x, r.y, r.w, r.h);
}
template <class IO>
void fields(IO& io, Is<EncodedTile> auto& t) {
    io(t.rect, t.encoding, t.data);
}
template <class IO>
void fields(IO& io, Is<ScreenInfo> auto& s) {
    io(s.width, s.height, s.tile_size);
}
template <class IO>
void fields(IO& io, Is<Modifiers> auto& m) {
    io(m.ctrl, m.alt, m.shift, m.win);
}
// code must come first, because the two tests after it depend on it and, when decoding, it has
// only just been filled in. For other codes neither f nor ch is on the wire, and a decoded Key
// keeps their initial values.
template <class IO>
void fields(IO& io, Is<Key> auto& k) {
    io(k.code);
    if (k.code == Key::Code::F) io(k.f);
    if (k.code == Key::Code::Char) io.character(k.ch);
}

template <class IO>
void fields(IO& io, Is<input::MouseMove> auto& e) {
    io(e.x, e.y);
}
template <class IO>
void fields(IO& io, Is<input::MouseButton> auto& e) {
    io(e.button, e.down);
}
template <class IO>
void fields(IO& io, Is<input::MouseWheel> auto& e) {
    io(e.dx, e.dy);
}
template <class IO>
void fields(IO& io, Is<input::Key> auto& e) {
    io(e.key, e.modifiers);
}
template <class IO>
void fields(IO& io, Is<input::Text> auto& e) {
    io(e.text);
}
// Nothing follows the variant tag for this event; the tag alone tells it apart.
template <class IO>
void fields(IO&, Is<input::SecureAttention> auto&) {}

template <class IO>
void fields(IO& io, Is<FileEntry> auto& e) {
    io(e.name, e.is_dir, e.size, e.modified_ms);
}
template <class IO>
void fields(IO& io, Is<DirListing> auto& l) {
    io(l.path, l.parent, l.entries);
}

template <class IO>
void fields(IO& io, Is<file_op::MkDir> auto& op) {
    io(op.parent, op.name);
}
template <class IO>
void fields(IO& io, Is<file_op::Rename> auto& op) {
    io(op.path, op.new_name);
}
template <class IO>
void fields(IO& io, Is<file_op::Delete> auto& op) {
    io(op.path, op.mode);
}
// Copy and Move have the same fields, so only the FileOp tag distinguishes them on the wire.
template <class IO>
void fields(IO& io, Is<file_op::Copy> auto& op) {
    io(op.from, op.to_dir);
}
template <class IO>
void fields(IO& io, Is<file_op::Move> auto& op) {
    io(op.from, op.to_dir);
}

template <class IO>
void fields(IO& io, Is<AudioChunk> auto& a) {
    io(a.seq, a.codec, a.data);
}
template <class IO>
void fields(IO& io, Is<VideoFrame> auto& v) {
    io(v.seq, v.width, v.height, v.jpeg);
}

template <class IO>
void fields(IO& io, Is<msg::Ping> auto& m) {
    io(m.seq, m.sent_at_ms);
}
// Same layout as Ping; the SessionMessage tag is what separates the two.
template <class IO>
void fields(IO& io, Is<msg::Pong> auto& m) {
    io(m.seq, m.sent_at_ms);
}
template <class IO>
void fields(IO&, Is<msg::Bye> auto&) {}
template <class IO>
void fields(IO& io, Is<msg::SessionInfo> auto& m) {
    io(m.control_allowed);
}
template <class IO>
void fields(IO& io, Is<msg::TileBatch> auto& m) {
    io(m.seq, m.tiles);
}
template <class IO>
void fields(IO& io, Is<msg::FrameEnd> auto& m) {
    io(m.seq);
}
template <class IO>
void fields(IO& io, Is<msg::FrameAck> auto& m) {
    io(m.seq);
}
template <class IO>
void fields(IO&, Is<msg::RequestFull> auto&) {}
template <class IO>
void fields(IO& io, Is<msg::DirRequest> auto& m) {
    io(m.req, m.path);
}
template <class IO>
void fields(IO& io, Is<msg::DirReply> auto& m) {
    io(m.req, m.listing, m.error);
}
template <class IO>
void fields(IO& io, Is<msg::FileStart> auto& m) {
    io(m.id, m.name, m.size, m.dest_dir);
}
template <class IO>
void fields(IO& io, Is<msg::FileChunk> auto& m) {
    io(m.id, m.data);
}
template <class IO>
void fields(IO& io, Is<msg::FileEnd> auto& m) {
    io(m.id, m.sha256);
}
template <class IO>
void fields(IO& io, Is<msg::FileAck> auto& m) {
    io(m.id, m.received);
}
template <class IO>
void fields(IO& io, Is<msg::FileCancel> auto& m) {
    io(m.id, m.reason);
}
template <class IO>
void fields(IO& io, Is<msg::FileGet> auto& m) {
    io(m.id, m.path);
}
// op is a variant, so its own tag comes after id, followed by the fields of the chosen operation.
template <class IO>
void fields(IO& io, Is<msg::FileOpRequest> auto& m) {
    io(m.id, m.op);
}
template <class IO>
void fields(IO& io, Is<msg::FileOpResult> auto& m) {
    io(m.id, m.error);
}
template <class IO>
void fields(IO& io, Is<msg::Chat> auto& m) {
    io(m.text, m.sent_at_ms);
}
template <class IO>
void fields(IO& io, Is<msg::MediaState> auto& m) {
    io(m.mic, m.cam);
}
template <class IO>
void fields(IO& io, Is<msg::CallInvite> auto& m) {
    io(m.audio, m.video);
}
template <class IO>
void fields(IO& io, Is<msg::Recording> auto& m) {
    io(m.active, m.mode);
}

// Written once over the sink W: SizeCounter for the measuring pass, WireWriter for the
// writing pass.
template <class W>
class Encoder {
public:
    // Keeps a reference to the sink, which must outlive the encoder.
    explicit Encoder(W& w) : w_(w) {}

    // A fold over the comma operator runs left to right, which is what makes the argument order in
    // fields() the byte order.
    template <class... T>
    void operator()(const T&... values) {
        (put(values), ...);
    }
    // Called directly by the Key fields, since put() would code a std::string as ordinary text.
    void character(const std::string& utf8) { w_.character(utf8); }

private:
    template <class T>
    void put(const T& v) {
        // The tests compare exact types, with no implicit conversion. A type without a branch,
        // such as a 64-bit signed integer, ends up at fields(), where no overload matches, and the
        // build fails.
        if constexpr (std::is_same_v<T, bool>) {
            w_.boolean(v);
        } else if constexpr (std::is_same_v<T, std::uint8_t>) {
            w_.u8(v);
        } else if constexpr (std::is_same_v<T, std::uint16_t>) {
            w_.u16(v);
        } else if constexpr (std::is_same_v<T, std::uint32_t>) {
            w_.u32(v);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
            w_.u64(v);
        } else if constexpr (std::is_same_v<T, std::int32_t>) {
            w_.i32(v);
        } else if constexpr (std::is_enum_v<T>) {
            const auto index = static_cast<std::uint32_t>(v);
            // Only the measuring pass checks the range. encode_message stops on a failed
            // measurement, so the writing pass sees just values that Decoder would accept as an
            // index.
            if constexpr (std::is_same_v<W, SizeCounter>) w_.require(index < kEnumCount<T>);
            w_.index(index);
        } else if constexpr (std::is_same_v<T, std::string>) {
            w_.string(v);
        } else if constexpr (std::is_same_v<T, Bytes>) {
            w_.bytes(v);
        } else if constexpr (kIsByteArray<T>) {
            w_.fixed(v);
        } else if constexpr (kIsA<T, std::optional>) {
            w_.optional(v, [&](const auto& x) { put(x); });
        } else if constexpr (kIsA<T, std::vector>) {
            w_.list(v, [&](const auto& x) { put(x); });
        } else if constexpr (kIsA<T, std::variant>) {
            // SessionMessage, InputEvent and FileOp: the alternative index is the wire tag.
            if (v.valueless_by_exception()) {
                // A valueless variant has no usable index, and std::visit would throw on it. The
                // measuring pass records the failure, and the return skips both steps.
                if constexpr (std::is_same_v<W, SizeCounter>) w_.require(false);
                return;
            }
            w_.index(static_cast<std::uint32_t>(v.index()));
            std::visit([&](const auto& alt) { put(alt); }, v);
        } else {
            fields(*this, v);
        }
    }

    W& w_;
};

// Fills default-made values in place; the reader's sticky fault makes every read after the
// first fault a no-op, so the caller checks once at the end.
class Decoder {
public:
    explicit Decoder(WireReader& r) : r_(r) {}

    // Evaluated left to right like the encoder's fold, so members are filled in the order they
    // were written.
    template <class... T>
    void operator()(T&... values) {
        (get(values), ...);
    }
    void character(std::string& utf8) { utf8 = r_.character(); }

private:
    template <class T>
    void get(T& v) {
        if constexpr (std::is_same_v<T, bool>) {
            v = r_.boolean();
        } else if constexpr (std::is_same_v<T, std::uint8_t>) {
            v = r_.u8();
        } else if constexpr (std::is_same_v<T, std::uint16_t>) {
            v = r_.u16();
        } else if constexpr (std::is_same_v<T, std::uint32_t>) {
            v = r_.u32();
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
            v = r_.u64();
        } else if constexpr (std::is_same_v<T, std::int32_t>) {
            v = r_.i32();
        } else if constexpr (std::is_enum_v<T>) {
            // The bound passed to index() keeps the cast below kEnumCount, the limit the encoder
            // enforces too.
            v = static_cast<T>(r_.index(kEnumCount<T>));
        } else if constexpr (std::is_same_v<T, std::string>) {
            v = r_.string();
        } else if constexpr (std::is_same_v<T, Bytes>) {
            v = r_.bytes();
        } else if constexpr (kIsByteArray<T>) {
            v = r_.fixed<std::tuple_size_v<T>>();
        } else if constexpr (kIsA<T, std::optional>) {
            v = r_.optional([&] { return made<typename T::value_type>(); });
        } else if constexpr (kIsA<T, std::vector>) {
            using Item = typename T::value_type;
            static_assert(kListCap<Item> > 0);
            v = r_.list(kListCap<Item>, [&] { return made<Item>(); });
        } else if constexpr (kIsA<T, std::variant>) {
            const std::uint32_t index = r_.index(std::variant_size_v<T>);
            // index() gives 0 for a bad tag; without this return the first alternative would be
            // built and decoded from a tag that was not 0.
            if (!r_.ok()) return;
            alternative(v, index, std::make_index_sequence<std::variant_size_v<T>>{});
        } else {
            fields(*this, v);
        }
    }

    // T v{} gives members that fields() skips a defined value, such as f in a Key whose code is
    // not F.
    template <class T>
    T made() {
        T v{};
        get(v);
        return v;
    }

    // Turns the run-time tag into a compile-time alternative. The table has one function per
    // alternative, in variant order: tag 2 calls table[2], which emplaces the third alternative
    // and decodes straight into it. index must be below the table's size, which the bounded read
    // in get() ensures.
    template <class V, std::size_t... I>
    void alternative(V& v, std::uint32_t index, std::index_sequence<I...>) {
        using Fn = void (*)(Decoder&, V&);
        static constexpr Fn table[] = {[](Decoder& d, V& v) { d.get(v.template emplace<I>()); }...};
        table[index](*this, v);
    }

    WireReader& r_;
};

}  // namespace

Result<Bytes> encode_message(const SessionMessage& message) {
    return encode_message(message, 0, 0);
}

// Leaves room around the message so that a caller can add bytes without moving it. With headroom
// 4, a message of 10 bytes and tailroom 16, the result is 30 bytes long and the message occupies
// positions 4 to 13.
Result<Bytes> encode_message(const SessionMessage& message, std::size_t headroom, std::size_t tailroom) {
    SizeCounter size;
    Encoder<SizeCounter>{size}(message);
    // Stops before any buffer is made, so an invalid enum or a valueless variant yields malformed
    // and no partial output.
    if (!size.ok()) return fail(CoreError::malformed());
    WireWriter w(Bytes(headroom), size.size() + tailroom);
    Encoder<WireWriter>{w}(message);
    Bytes out = w.take();
    out.resize(out.size() + tailroom);
    return out;
}

// Succeeds only if the message uses the input up exactly; one leftover byte is malformed, as is a
// fault in a read. The particular fault is not passed on, and a partly filled message is
// discarded.
Result<SessionMessage> decode_message(ByteView bytes) {
    WireReader r(bytes);
    SessionMessage message;
    Decoder{r}(message);
    if (!r.ok() || !r.at_end()) return fail(CoreError::malformed());
    return message;
}

}  // namespace telvano::core::wire
