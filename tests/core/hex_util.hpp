/*
 * Turns hex text into bytes and back, and builds runs of counting bytes, so that tests can write
 * their vectors as readable strings. Malformed digits or a wrong length throw
 * std::invalid_argument.
 */
#pragma once
// Hex helpers for the crypto tests' known-answer vectors.

#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace telvano::test {

inline std::vector<std::uint8_t> unhex(std::string_view h) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::invalid_argument("bad hex digit");
    };
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < h.size();) {
        if (h[i] == ' ') {
            ++i;
            continue;
        }
        // The shift binds tighter than the or: "a5" gives 10 << 4 | 5 = 165. Spaces are skipped
        // between pairs; one inside a pair is a bad digit.
        out.push_back(static_cast<std::uint8_t>(nibble(h[i]) << 4 | nibble(h[i + 1])));
        i += 2;
    }
    return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> unhex_array(std::string_view h) {
    const auto v = unhex(h);
    // A vector of the wrong length throws here instead of being padded with zeros or cut.
    if (v.size() != N) throw std::invalid_argument("hex length");
    std::array<std::uint8_t, N> a{};
    std::copy(v.begin(), v.end(), a.begin());
    return a;
}

inline std::string hex(std::span<const std::uint8_t> b) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    for (auto x : b) {
        s += kDigits[x >> 4];
        s += kDigits[x & 15];
    }
    return s;
}

// Values wrap past 255: seq(254, 4) is 254, 255, 0, 1.
inline std::vector<std::uint8_t> seq(std::uint8_t from, std::size_t count) {
    std::vector<std::uint8_t> v(count);
    for (std::size_t i = 0; i < count; ++i) v[i] = static_cast<std::uint8_t>(from + i);
    return v;
}

}  // namespace telvano::test
