/*
 * Converts between byte strings and text for test expectations, and builds test inputs from text,
 * counters or random data. hex parses into a growable core::Bytes and hex_array copies that result
 * into a fixed-size array, while to_hex and spaced_hex print two layouts that hex can read back.
 * The functions share no state, and malformed hex ends in an exception.
 */
#pragma once
// Byte strings in tests: written as hex ("AC 02", "ac02"), printed back, and made up.

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

#include "telvano/core/wire/codec.hpp"

namespace telvano::test {

// Hex digits in either case; spaces between bytes are skipped.
inline core::Bytes hex(std::string_view text) {
    auto digit = [text](char c) -> std::uint8_t {
        if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
        throw std::invalid_argument("bad hex digit in " + std::string(text));
    };
    core::Bytes out;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        // A last digit without a partner is refused here, before text[i + 1] would read past the
        // view: "AC 0" stops at i = 3. A space inside a pair, as in "A C", goes on to digit, which
        // throws.
        if (i + 1 == text.size()) throw std::invalid_argument("odd hex length in " + std::string(text));
        out.push_back(static_cast<std::uint8_t>(digit(text[i]) << 4 | digit(text[i + 1])));
        i += 2;
    }
    return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> hex_array(std::string_view text) {
    const core::Bytes v = hex(text);
    // The length must match exactly: a longer input would make the copy below overrun the array,
    // and a shorter one would leave zeros at its end.
    if (v.size() != N) throw std::invalid_argument("hex length");
    std::array<std::uint8_t, N> a{};
    std::copy(v.begin(), v.end(), a.begin());
    return a;
}

// Lower-case digits, no spaces: the form of published test vectors.
inline std::string to_hex(core::ByteView bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const std::uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

// Upper-case bytes apart: the form of the encoding tables ("AC 02").
inline std::string spaced_hex(core::ByteView bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ' ';
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 15];
    }
    return out;
}

// from, from + 1, ... (wrapping), count bytes.
inline core::Bytes seq(std::uint8_t from, std::size_t count) {
    core::Bytes v(count);
    // The cast keeps the low eight bits of the sum, so seq(254, 4) gives FE FF 00 01.
    for (std::size_t i = 0; i < count; ++i) v[i] = static_cast<std::uint8_t>(from + i);
    return v;
}

template <std::size_t N>
std::array<std::uint8_t, N> seq(std::uint8_t from) {
    std::array<std::uint8_t, N> a{};
    for (std::size_t i = 0; i < N; ++i) a[i] = static_cast<std::uint8_t>(from + i);
    return a;
}

inline core::Bytes bytes_of(std::string_view s) {
    return core::Bytes(s.begin(), s.end());
}
inline core::Bytes bytes_of(core::ByteView v) {
    return core::Bytes(v.begin(), v.end());
}

// The bytes come from libsodium's generator without a seed, so a failed run can't be repeated with
// the same input.
inline core::Bytes random_bytes(std::size_t n) {
    core::Bytes b(n);
    randombytes_buf(b.data(), b.size());
    return b;
}

// Equal contents whatever the containers (SecretBytes against Bytes).
inline bool same(core::ByteView a, core::ByteView b) {
    return std::ranges::equal(a, b);
}

inline core::Bytes concat(std::initializer_list<core::Bytes> parts) {
    core::Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace telvano::test
