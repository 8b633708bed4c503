#pragma once
// The compact binary encoding shared by every message: varints, fixed arrays, length-prefixed
// bytes and texts, optionals, lists, enums and socket addresses.

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "telvano/core/error.hpp"
#include "telvano/core/text/unicode.hpp"

namespace telvano::core {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// An IPv4 or IPv6 address with its port. IPv6 flow information and scope id are not carried.
struct SocketAddr {
    bool v6 = false;
    std::array<std::uint8_t, 16> ip{};  // IPv4 uses the first four bytes
    std::uint16_t port = 0;

    static SocketAddr ipv4(std::array<std::uint8_t, 4> a, std::uint16_t port);
    static SocketAddr ipv6(const std::array<std::uint8_t, 16>& a, std::uint16_t port);
    // "a.b.c.d:port" or "[v6]:port".
    std::string to_string() const;
    bool operator==(const SocketAddr&) const = default;
};

namespace wire {

enum class DecodeFault { None, EndOfInput, BadVarint, BadBool, BadChar, BadUtf8, BadOption, BadValue };

// Initial reservation caps for containers whose size comes from the input.
inline constexpr std::size_t kByteVectorCap = 1'048'576;
inline constexpr std::size_t kTileListCap = 21'845;
inline constexpr std::size_t kDirEntryListCap = 21'845;
inline constexpr std::size_t kAddrListCap = 32'768;

namespace detail {

// Whether `V` is a named enumerator: the compiler spells one by its name in a function's
// signature, and a value with no name as a cast, "(E)3".
template <auto V>
constexpr bool names_enumerator() {
    constexpr std::string_view signature = __PRETTY_FUNCTION__;
    return signature[signature.rfind("V = ") + 4] != '(';
}

template <class E, std::size_t... I>
constexpr std::uint32_t count_enumerators(std::index_sequence<I...>) {
    constexpr bool named[] = {names_enumerator<static_cast<E>(I)>()...};
    std::uint32_t n = 0;
    while (n < sizeof...(I) && named[n]) ++n;
    return n;
}

template <class E>
consteval std::uint32_t enum_count() {
    constexpr std::size_t kMost = 64;
    constexpr std::uint32_t n = count_enumerators<E>(std::make_index_sequence<kMost>());
    static_assert(n > 0, "an enum on the wire numbers its values from 0");
    static_assert(n < kMost, "an enum on the wire has fewer than 64 values");
    return n;
}

}  // namespace detail

// How many values enum `E` has on the wire, as indexes 0 to kEnumCount - 1: its enumerators,
// numbered from 0 without gaps, counted by the compiler, so that one added to the enum is
// written and read from then on without a count to keep beside it.
template <class E>
requires std::is_enum_v<E>
inline constexpr std::uint32_t kEnumCount = detail::enum_count<E>();

// The i32 mapping: 0, -1, 1, -2, 2 become 0, 1, 2, 3, 4.
constexpr std::uint32_t zigzag(std::int32_t n) {
    return (static_cast<std::uint32_t>(n) << 1) ^ static_cast<std::uint32_t>(n >> 31);
}
constexpr std::int32_t unzigzag(std::uint32_t u) {
    return static_cast<std::int32_t>((u >> 1) ^ (0u - (u & 1u)));
}

// Writes what it is given, unchecked. What the type system cannot ensure (texts that are UTF-8,
// a character that is exactly one, enum values in range) is checked once per message, in the
// measuring pass encode_message runs before a byte is written (SizeCounter), so that texts are
// walked once. The writers that use this one directly, the handshake and the server link, write
// no texts, and their only enum values are variant indexes and error codes of their own code's
// naming; a writer that writes texts must check them itself (unicode::valid_utf8).
class WireWriter {
public:
    WireWriter() = default;
    explicit WireWriter(std::size_t reserve) { buf_.reserve(reserve); }
    // Writes on after the bytes `start` holds, into its memory when `reserve` more fit there.
    WireWriter(Bytes start, std::size_t reserve) : buf_(std::move(start)) {
        buf_.reserve(buf_.size() + reserve);
    }

    void u8(std::uint8_t v) { buf_.push_back(v); }
    void boolean(bool v) { buf_.push_back(v ? 1 : 0); }
    void u16(std::uint16_t v) { varint(v); }
    void u32(std::uint32_t v) { varint(v); }
    void u64(std::uint64_t v) { varint(v); }
    void i32(std::int32_t v) { u32(zigzag(v)); }
    void index(std::uint32_t v) { varint(v); }
    void fixed(ByteView b) { buf_.insert(buf_.end(), b.begin(), b.end()); }
    void bytes(ByteView b) {
        u64(b.size());
        fixed(b);
    }
    void string(std::string_view s) {
        bytes(ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
    }
    // One character given as its UTF-8 bytes.
    void character(std::string_view utf8) { string(utf8); }
    void socket_addr(const SocketAddr& a);
    template <class T, class F>
    void optional(const std::optional<T>& v, F&& write) {
        if (v) {
            u8(1);
            write(*v);
        } else {
            u8(0);
        }
    }
    template <class T, class F>
    void list(const std::vector<T>& items, F&& write) {
        u64(items.size());
        for (const auto& item : items) write(item);
    }

    void varint(std::uint64_t v) {
        while (v >= 0x80) {
            buf_.push_back(static_cast<std::uint8_t>(v) | 0x80);
            v >>= 7;
        }
        buf_.push_back(static_cast<std::uint8_t>(v));
    }

    Bytes& buffer() { return buf_; }
    Bytes take() { return std::move(buf_); }

private:
    Bytes buf_;
};

// Measures an encoding without writing it, so the writer's buffer can be reserved once. Same
// operations as WireWriter; it also checks what the type system cannot: that texts are valid
// UTF-8, that a character is exactly one, and whatever the encoder passes to require().
class SizeCounter {
public:
    void u8(std::uint8_t) { n_ += 1; }
    void boolean(bool) { n_ += 1; }
    void u16(std::uint16_t v) { varint(v); }
    void u32(std::uint32_t v) { varint(v); }
    void u64(std::uint64_t v) { varint(v); }
    void i32(std::int32_t v) { varint(zigzag(v)); }
    void index(std::uint32_t v) { varint(v); }
    void fixed(ByteView b) { n_ += b.size(); }
    void bytes(ByteView b) {
        u64(b.size());
        n_ += b.size();
    }
    void string(std::string_view s) {
        require(unicode::valid_utf8(s));
        u64(s.size());
        n_ += s.size();
    }
    void character(std::string_view utf8) {
        require(!utf8.empty() && unicode::valid_utf8(utf8) && unicode::char_count(utf8) == 1);
        u64(utf8.size());
        n_ += utf8.size();
    }
    void socket_addr(const SocketAddr& a) { n_ += 1 + (a.v6 ? 16 : 4) + varint_size(a.port); }
    template <class T, class F>
    void optional(const std::optional<T>& v, F&& write) {
        n_ += 1;
        if (v) write(*v);
    }
    template <class T, class F>
    void list(const std::vector<T>& items, F&& write) {
        u64(items.size());
        for (const auto& item : items) write(item);
    }
    void varint(std::uint64_t v) { n_ += varint_size(v); }
    void require(bool condition) { ok_ = ok_ && condition; }

    static constexpr std::size_t varint_size(std::uint64_t v) {
        return (static_cast<std::size_t>(std::bit_width(v | 1)) + 6) / 7;
    }

    std::size_t size() const { return n_; }
    bool ok() const { return ok_; }

private:
    std::size_t n_ = 0;
    bool ok_ = true;
};

// A cursor over a borrowed input. The first fault sticks: every later read yields a zero
// value and leaves the position alone, so decoders check ok() once at the end (and inside
// loops, to stop early).
class WireReader {
public:
    explicit WireReader(ByteView in) : p_(in.data()), end_(in.data() + in.size()) {}

    bool ok() const { return fault_ == DecodeFault::None; }
    DecodeFault fault() const { return fault_; }
    bool at_end() const { return p_ == end_; }
    std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }
    void set_fault(DecodeFault f) {
        if (fault_ == DecodeFault::None) fault_ = f;
    }

    std::uint8_t u8();
    bool boolean();
    std::uint16_t u16() { return static_cast<std::uint16_t>(varint(3, 0x03)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(varint(5, 0x0F)); }
    std::uint64_t u64() { return varint(10, 0x01); }
    std::int32_t i32() { return unzigzag(u32()); }
    // An enum index; at or above `count` is BadValue.
    std::uint32_t index(std::uint32_t count);
    template <std::size_t N>
    std::array<std::uint8_t, N> fixed() {
        std::array<std::uint8_t, N> a{};
        if (take(N)) std::memcpy(a.data(), p_ - N, N);
        return a;
    }
    Bytes bytes();
    // A view of the next length-prefixed byte string inside the input, without copying.
    ByteView bytes_view();
    std::string string();
    // One character: returns its UTF-8 bytes (the first character of the 1 to 4 bytes given).
    std::string character();
    SocketAddr socket_addr();
    // Optional value: 0 absent, 1 present (read by `read`), anything else BadOption.
    template <class F>
    auto optional(F&& read) -> std::optional<decltype(read())> {
        const std::uint8_t tag = u8();
        if (!ok()) return std::nullopt;
        if (tag == 0) return std::nullopt;
        if (tag != 1) {
            set_fault(DecodeFault::BadOption);
            return std::nullopt;
        }
        auto v = read();
        if (!ok()) return std::nullopt;
        return v;
    }
    // List: count, then items; reservation capped at `cap` and skipped when the count exceeds
    // the remaining input (each item takes at least one byte).
    template <class F>
    auto list(std::size_t cap, F&& read) -> std::vector<decltype(read())> {
        std::vector<decltype(read())> items;
        const std::uint64_t count = u64();
        if (!ok()) return items;
        if (count <= remaining()) items.reserve(static_cast<std::size_t>(count < cap ? count : cap));
        for (std::uint64_t i = 0; i < count; ++i) {
            auto item = read();
            if (!ok()) {
                items.clear();
                items.shrink_to_fit();
                return items;
            }
            items.push_back(std::move(item));
        }
        return items;
    }

    // Reads the whole message with `read` and checks that the input was consumed exactly.
    template <class F>
    static auto decode_all(ByteView in, F&& read) -> Result<decltype(read(std::declval<WireReader&>()))> {
        WireReader r(in);
        auto v = read(r);
        if (!r.ok() || !r.at_end()) return fail(CoreError::malformed());
        return v;
    }

private:
    bool take(std::size_t n) {
        if (!ok()) return false;
        if (remaining() < n) {
            set_fault(DecodeFault::EndOfInput);
            return false;
        }
        p_ += n;
        return true;
    }
    std::uint64_t varint(unsigned max_bytes, std::uint8_t last_limit);

    const std::uint8_t* p_;
    const std::uint8_t* end_;
    DecodeFault fault_ = DecodeFault::None;
};

// The primitive reads and writes under their protocol names.
inline std::uint64_t read_u64(WireReader& r) {
    return r.u64();
}
inline std::array<std::uint8_t, 16> read_array16(WireReader& r) {
    return r.fixed<16>();
}
inline std::array<std::uint8_t, 32> read_array32(WireReader& r) {
    return r.fixed<32>();
}
inline Bytes read_bytes(WireReader& r) {
    return r.bytes();
}
inline std::string read_string(WireReader& r) {
    return r.string();
}
inline SocketAddr read_socket_addr(WireReader& r) {
    return r.socket_addr();
}
inline void write_u64(WireWriter& w, std::uint64_t v) {
    w.u64(v);
}
inline void write_bytes(WireWriter& w, ByteView b) {
    w.bytes(b);
}

}  // namespace wire
}  // namespace telvano::core
