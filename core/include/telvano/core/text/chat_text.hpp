#pragma once
// The one filter every chat line passes, incoming and outgoing.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace telvano::core::session {

inline constexpr std::size_t kChatMaxChars = 4000;

// Drops C0 controls except tab and line feed, DEL and the C1 controls, and the bidirectional
// embeddings, overrides and isolates; keeps the first 4,000 characters that remain; trims
// White_Space from both ends. Nothing when no character is left. Bytes that are not UTF-8 are
// dropped like controls, so the result is always valid UTF-8.
std::optional<std::string> sanitize_chat(std::string_view text);

}  // namespace telvano::core::session
