/*
 * Checks, decodes, encodes and trims UTF-8 held in plain byte strings. valid_sequence_at is the
 * guard for walking text that may be broken: it gives the length of a good sequence or 0, and a
 * caller can then use decode_at, which does not validate, at that position. Whitespace is decided
 * by ICU.
 */
#include "telvano/core/text/unicode.hpp"

#include <unicode/uchar.h>

#include <cstring>

namespace telvano::core::unicode {

bool valid_utf8(std::span<const std::uint8_t> bytes) {
    const std::uint8_t* p = bytes.data();
    const std::uint8_t* end = p + bytes.size();
    while (p < end) {
        // ASCII fast path, eight bytes at a time.
        while (end - p >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            // A set top bit means a non-ASCII byte; the mask tests eight at once, and byte order
            // does not matter.
            if (w & 0x8080808080808080ULL) break;
            p += 8;
        }
        if (p >= end) break;
        const std::uint8_t b0 = *p;
        if (b0 < 0x80) {
            ++p;
            continue;
        }
        std::size_t len;
        std::uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            len = 2;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            len = 3;
            // These bounds on the second byte reject overlong forms (0xE0, 0xF0), surrogates
            // (0xED) and values above U+10FFFF (0xF4).
            if (b0 == 0xE0) lo = 0xA0;
            if (b0 == 0xED) hi = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            len = 4;
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        if (static_cast<std::size_t>(end - p) < len) return false;
        if (p[1] < lo || p[1] > hi) return false;
        for (std::size_t k = 2; k < len; ++k) {
            if ((p[k] & 0xC0) != 0x80) return false;
        }
        p += len;
    }
    return true;
}

// The index must be below s.size(), since the first byte is read at once.
std::size_t valid_sequence_at(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return 1;
    const std::size_t len = b0 < 0xC2 ? 0 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : b0 < 0xF5 ? 4 : 0;
    if (len == 0 || len > s.size() - i || !valid_utf8(s.substr(i, len))) return 0;
    return len;
}

std::string lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        if (const std::size_t len = valid_sequence_at(s, i); len != 0) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            // A bad byte is replaced alone and the walk moves on by one, so a cut sequence E2 82
            // becomes two U+FFFD.
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

std::size_t decode_at(std::string_view s, std::size_t i, char32_t& cp) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
    if (i + len > s.size()) len = s.size() - i;
    // Keeps the payload bits of the lead byte: for C3 A9, len is 2, the mask 0x1F gives 3, and the
    // loop makes 3 << 6 | 0x29 = 0xE9.
    cp = b0 & (0x3F >> (len - 1));
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return len;
}

// Writes cp without checking it, so surrogates and values above U+10FFFF must be kept out by the
// caller.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool is_white_space(char32_t cp) { return u_isUWhiteSpace(static_cast<UChar32>(cp)) != 0; }

std::string_view trim_white_space(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        char32_t cp;
        const std::size_t len = decode_at(s, begin, cp);
        if (!is_white_space(cp)) break;
        begin += len;
    }
    std::size_t end = s.size();
    while (end > begin) {
        // Steps back over continuation bytes to the lead byte, so that a whole character is
        // decoded.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        char32_t cp;
        decode_at(s, start, cp);
        if (!is_white_space(cp)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    // Counts the bytes that are not continuation bytes; for valid UTF-8 that is the number of code
    // points.
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

}  // namespace telvano::core::unicode
