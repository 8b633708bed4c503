/*
 * Picks the server key text in force and turns hex text into the 32 bytes to pin. Parsing trims
 * white space, checks each digit, then the length, and returns a key only if all pass.
 */
#include "host/server_key.hpp"

#include "telvano/core/text/unicode.hpp"

namespace telvano::app::host {
namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr const char* not_hex = "chave do servidor não é hexadecimal válido";

}  // namespace

std::string_view builtin_server_key() {
    return TELVANO_SERVER_KEY;
}

std::string effective_server_key(const std::optional<std::string>& given) {
    return given ? *given : std::string(builtin_server_key());
}

Result<ServerKey> parse_server_key(std::string_view text) {
    if (!core::unicode::valid_utf8(text)) return fail(Error::message(not_hex));
    const std::string_view hex = core::unicode::trim_white_space(text);
    // An even length keeps hex[i + 1] below within range.
    if (hex.size() % 2 != 0) return fail(Error::message(not_hex));
    // Every digit is checked before the length, so a bad digit wins over a wrong length.
    ServerKey key{};
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hex_digit(hex[i]);
        const int lo = hex_digit(hex[i + 1]);
        if (hi < 0 || lo < 0) return fail(Error::message(not_hex));
        // Digits past the 32nd byte are checked but not stored. "a3" gives 10 << 4 | 3 = 163.
        if (i / 2 < key.size()) key[i / 2] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    // Empty text skips the loop and is refused here.
    if (hex.size() != 2 * key.size()) {
        return fail(Error::message("chave do servidor deve ter 32 bytes (64 caracteres hex)"));
    }
    return key;
}

}  // namespace telvano::app::host
