/*
 * Builds and prints socket addresses, and holds the checked reads that turn input bytes back into
 * values. The reads move p_ towards end_ and report bad input through set_fault, handing back a
 * zero or empty value, so a caller can chain several and test ok() afterwards. A length or index
 * is checked before the bytes it describes are used, which keeps p_ inside the input.
 */
#include "telvano/core/wire/codec.hpp"

#include <fmt/format.h>

#include <asio/ip/address_v6.hpp>

#include "telvano/core/text/unicode.hpp"

namespace telvano::core {

SocketAddr SocketAddr::ipv4(std::array<std::uint8_t, 4> a, std::uint16_t port) {
    SocketAddr s;
    std::memcpy(s.ip.data(), a.data(), 4);
    s.port = port;
    return s;
}

SocketAddr SocketAddr::ipv6(const std::array<std::uint8_t, 16>& a, std::uint16_t port) {
    SocketAddr s;
    s.v6 = true;
    s.ip = a;
    s.port = port;
    return s;
}

// IPv6 text contains colons itself, so the brackets keep the port apart from the address.
std::string SocketAddr::to_string() const {
    if (!v6) return fmt::format("{}.{}.{}.{}:{}", ip[0], ip[1], ip[2], ip[3], port);
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), ip.data(), 16);
    return fmt::format("[{}]:{}", asio::ip::address_v6(b).to_string(), port);
}

namespace wire {

// The flag decides how many address bytes follow, 16 or 4. It is written as a plain byte, yet
// socket_addr() reads it as an index: 0 and 1 are below 0x80, so both forms are the same single
// byte.
void WireWriter::socket_addr(const SocketAddr& a) {
    u8(a.v6 ? 1 : 0);
    fixed(ByteView(a.ip.data(), a.v6 ? 16 : 4));
    u16(a.port);
}

// Takes seven bits per byte, lowest group first, until a byte has its high bit clear: 0xAC 0x02
// gives 0x2C + (2 << 7) = 300. last_limit bounds the last permitted byte; with max_bytes 5 and
// last_limit 0x0F, 28 bits are already filled and four more fit, so the result stays within 32
// bits.
std::uint64_t WireReader::varint(unsigned max_bytes, std::uint8_t last_limit) {
    if (!ok()) return 0;
    std::uint64_t result = 0;
    for (unsigned i = 0; i < max_bytes; ++i) {
        if (p_ == end_) {
            set_fault(DecodeFault::EndOfInput);
            return 0;
        }
        const std::uint8_t b = *p_++;
        result |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
        if (!(b & 0x80)) {
            if (i == max_bytes - 1 && b > last_limit) {
                set_fault(DecodeFault::BadVarint);
                return 0;
            }
            return result;
        }
    }
    // Reached when all max_bytes bytes had the continuation bit set.
    set_fault(DecodeFault::BadVarint);
    return 0;
}

std::uint8_t WireReader::u8() {
    if (!take(1)) return 0;
    return p_[-1];
}

bool WireReader::boolean() {
    const std::uint8_t b = u8();
    if (b > 1) set_fault(DecodeFault::BadBool);
    return b == 1;
}

// Accepts 0 to count - 1. The 0 returned on a fault looks like a valid index, so a caller that
// acts on it must test ok() first.
std::uint32_t WireReader::index(std::uint32_t count) {
    const std::uint32_t i = u32();
    if (ok() && i >= count) {
        set_fault(DecodeFault::BadValue);
        return 0;
    }
    return i;
}

// The result borrows the input buffer and must not outlive it. Comparing len with remaining() in
// 64 bits, before any pointer arithmetic, keeps a huge length from wrapping.
ByteView WireReader::bytes_view() {
    const std::uint64_t len = u64();
    if (!ok()) return {};
    if (len > remaining()) {
        set_fault(DecodeFault::EndOfInput);
        return {};
    }
    const std::uint8_t* start = p_;
    p_ += len;
    return ByteView(start, static_cast<std::size_t>(len));
}

Bytes WireReader::bytes() {
    // The length is checked against the input before anything is allocated, and the copy is
    // exactly the bytes present, so memory follows what really arrived.
    const ByteView v = bytes_view();
    return Bytes(v.begin(), v.end());
}

std::string WireReader::string() {
    const std::uint64_t len = u64();
    if (!ok()) return {};
    if (len > remaining()) {
        set_fault(DecodeFault::EndOfInput);
        return {};
    }
    const ByteView v(p_, static_cast<std::size_t>(len));
    if (!unicode::valid_utf8(v)) {
        set_fault(DecodeFault::BadUtf8);
        return {};
    }
    p_ += len;
    return std::string(reinterpret_cast<const char*>(v.data()), v.size());
}

std::string WireReader::character() {
    const std::uint64_t len = u64();
    if (!ok()) return {};
    // One UTF-8 character takes at most four bytes. The limit counts bytes, so "ab" still passes.
    if (len > 4) {
        set_fault(DecodeFault::BadChar);
        return {};
    }
    if (len > remaining()) {
        set_fault(DecodeFault::EndOfInput);
        return {};
    }
    const ByteView v(p_, static_cast<std::size_t>(len));
    if (len == 0 || !unicode::valid_utf8(v)) {
        set_fault(DecodeFault::BadChar);
        return {};
    }
    p_ += len;
    // Kept whole: a field that holds more than one character is the input rules' to refuse,
    // not something to cut down to its first.
    return std::string(reinterpret_cast<const char*>(v.data()), v.size());
}

SocketAddr WireReader::socket_addr() {
    const std::uint32_t kind = index(2);
    if (!ok()) return {};
    SocketAddr a;
    a.v6 = kind == 1;
    const std::size_t n = a.v6 ? 16 : 4;
    if (!take(n)) return {};
    // take(n) has already moved p_ past the address, which therefore lies just behind it.
    std::memcpy(a.ip.data(), p_ - n, n);
    a.port = u16();
    return a;
}

}  // namespace wire
}  // namespace telvano::core
