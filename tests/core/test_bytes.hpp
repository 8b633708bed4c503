/*
 * Lets codec tests state bytes as readable hex, and makes GoogleTest print a decode fault by name
 * instead of as a raw value.
 */
#pragma once
// Byte strings written as hex in tests: "AC 02" and back.

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "telvano/core/codec.hpp"

namespace telvano::test {

// Spaces may separate pairs but not split one, since both digits of a byte are read together.
inline core::Bytes hex(std::string_view text) {
    auto digit = [](char c) -> std::uint8_t {
        if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
        return static_cast<std::uint8_t>(c - 'A' + 10);
    };
    core::Bytes out;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        // For "AC", 10 << 4 | 12 gives 172.
        out.push_back(static_cast<std::uint8_t>(digit(text[i]) << 4 | digit(text[i + 1])));
        i += 2;
    }
    return out;
}

inline std::string to_hex(core::ByteView bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The separator goes before each byte but the first, so there is no trailing space and
        // empty input gives an empty string.
        if (i) out += ' ';
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 15];
    }
    return out;
}

}  // namespace telvano::test

namespace telvano::core::wire {

// GoogleTest finds PrintTo by argument-dependent lookup, hence this namespace rather than the test
// one.
inline void PrintTo(DecodeFault f, std::ostream* os) {
    // Indexed by the enumerator's value, so the order here must follow the enum.
    static constexpr const char* kNames[] = {"None",    "EndOfInput", "BadVarint", "BadBool",
                                             "BadChar", "BadUtf8",    "BadOption", "BadValue"};
    *os << kNames[static_cast<int>(f)];
}

}  // namespace telvano::core::wire
