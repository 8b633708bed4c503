#pragma once
// The rendezvous server's public key that the host pins.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace telvano::app::host {

using ServerKey = std::array<std::uint8_t, 32>;

// The built-in key of this build (64 lower-case hex digits), used when --server-key is absent.
std::string_view builtin_server_key();

// The key text in force: the given --server-key text (an empty one included), else the
// built-in key.
std::string effective_server_key(const std::optional<std::string>& given);

// Hex text (white space around it allowed, either case) to the 32 key bytes.
Result<ServerKey> parse_server_key(std::string_view text);

}  // namespace telvano::app::host
