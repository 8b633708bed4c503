/*
 * Cleans chat text: walks it by valid UTF-8 sequence, drops broken bytes, control characters and
 * bidirectional controls, caps the length, then trims.
 */
#include "telvano/core/text/chat_text.hpp"

#include "telvano/core/text/unicode.hpp"

namespace telvano::core::session {
namespace {

bool removed(char32_t cp) {
    if (cp < 0x20) return cp != U'\t' && cp != U'\n';
    if (cp >= 0x7F && cp <= 0x9F) return true;
    return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::optional<std::string> sanitize_chat(std::string_view text) {
    std::string kept;
    // A character takes at most four bytes, so a huge input cannot force a huge reservation.
    kept.reserve(text.size() < 4 * kChatMaxChars ? text.size() : 4 * kChatMaxChars);
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size() && chars < kChatMaxChars;) {
        const std::size_t len = unicode::valid_sequence_at(text, i);
        if (len == 0) {
            ++i;
            continue;
        }
        char32_t cp;
        unicode::decode_at(text, i, cp);
        if (!removed(cp)) {
            kept.append(text.substr(i, len));
            ++chars;
        }
        i += len;
    }
    // Trimming comes after the cap, so leading spaces use up part of kChatMaxChars.
    const std::string_view trimmed = unicode::trim_white_space(kept);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

}  // namespace telvano::core::session
