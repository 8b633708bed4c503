/*
 * Turns text and bytes into a printable, one-line form for debug output. Text goes through
 * append_escaped, which walks it one UTF-8 sequence at a time, escapes what would break the line
 * or end the quotes, and copies the rest; the callers add the quotes around it.
 */
#include "telvano/core/text/debug_text.hpp"

#include <fmt/format.h>

#include "telvano/core/text/unicode.hpp"

namespace telvano::core::debug {
namespace {

void append_escaped(std::string& out, std::string_view text, char quote) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t len = unicode::valid_sequence_at(text, i);
        if (len == 0) {
            // Not UTF-8 (a text that never went through the decoder): show the byte, so that a
            // stray lead byte cannot swallow the closing quote or a line break.
            fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(text[i]));
            ++i;
            continue;
        }
        char32_t cp;
        unicode::decode_at(text, i, cp);
        switch (cp) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case 0: out += "\\0"; break;
            default:
                // Escapes just the quote in use: it's stays plain between double quotes and
                // becomes it\'s between single ones.
                if (cp == static_cast<char32_t>(quote)) {
                    out += '\\';
                    out += quote;
                } else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(cp));
                } else {
                    // The original bytes are copied, so nothing has to be encoded again.
                    out.append(text.substr(i, len));
                }
        }
        i += len;
    }
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
    out += '"';
    append_escaped(out, text, '"');
    out += '"';
}

std::string quoted(std::string_view text) {
    std::string out;
    append_quoted(out, text);
    return out;
}

void append_char(std::string& out, std::string_view utf8_char) {
    out += '\'';
    append_escaped(out, utf8_char, '\'');
    out += '\'';
}

void append_bytes(std::string& out, std::span<const std::uint8_t> bytes) {
    out += '[';
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ", ";
        fmt::format_to(std::back_inserter(out), "{}", bytes[i]);
    }
    out += ']';
}

}  // namespace telvano::core::debug
