#pragma once
// Structured fields of a log event, appended to its message as " key=value".

#include <fmt/format.h>

#include <concepts>
#include <string>
#include <string_view>

namespace telvano::core::log {

// Texts that are empty or hold blanks, quotes, '=' or control characters are quoted and escaped,
// so that a line splits back into its fields.
std::string field(std::string_view key, std::string_view value);

template <class T>
requires(!std::convertible_to<const T&, std::string_view>) std::string
    field(std::string_view key, const T& value) {
    return fmt::format(" {}={}", key, value);
}

}  // namespace telvano::core::log
