#pragma once
// Unicode helpers shared by the codec, the chat and the command line.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace telvano::core::unicode {

// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::span<const std::uint8_t> bytes);
inline bool valid_utf8(std::string_view s) {
    return valid_utf8(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// Length in bytes of the valid UTF-8 sequence starting at s[i], or 0 when the bytes there are
// not one; for walking texts that did not come through a validating decoder.
std::size_t valid_sequence_at(std::string_view s, std::size_t i);

// The text with every byte that is not part of a valid UTF-8 sequence replaced by U+FFFD: for
// texts from the system (file names, error messages) before they reach the wire.
std::string lossy_utf8(std::string_view s);

// Decodes the code point at s[i] of a valid UTF-8 text and returns its length in bytes.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& cp);
void append_utf8(std::string& out, char32_t cp);

// Unicode's White_Space property.
bool is_white_space(char32_t cp);
// Removes White_Space characters from both ends of a valid UTF-8 text.
std::string_view trim_white_space(std::string_view s);
// Number of characters (code points) of a valid UTF-8 text.
std::size_t char_count(std::string_view s);

}  // namespace telvano::core::unicode
