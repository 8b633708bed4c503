#pragma once
// Building blocks of the one-line diagnostic rendering of protocol values.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace telvano::core::debug {

// A text in double quotes, with \" \\ \n \r \t \0 and \u{hex} for other control characters.
void append_quoted(std::string& out, std::string_view text);
std::string quoted(std::string_view text);
// One character (given as its UTF-8 bytes) in single quotes; \' escaped, " left alone.
void append_char(std::string& out, std::string_view utf8_char);
// "[1, 2, 255]": every byte as a decimal number.
void append_bytes(std::string& out, std::span<const std::uint8_t> bytes);

}  // namespace telvano::core::debug
