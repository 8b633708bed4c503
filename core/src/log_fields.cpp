/*
 * Builds one " key=value" piece of a log line, with its own leading space so that pieces can be
 * appended directly.
 */
#include "telvano/core/log_fields.hpp"

#include "telvano/core/text/debug_text.hpp"

namespace telvano::core::log {

std::string field(std::string_view key, std::string_view value) {
    bool plain = !value.empty();
    for (const char c : value) {
        const auto u = static_cast<unsigned char>(c);
        // These characters, like an empty value, would make the field's bounds ambiguous, so they
        // force quoting.
        if (u <= 0x20 || u == 0x7F || c == '"' || c == '=' || c == '\\') plain = false;
    }
    std::string out = " ";
    out += key;
    out += '=';
    if (plain) {
        out += value;
    } else {
        debug::append_quoted(out, value);
    }
    return out;
}

}  // namespace telvano::core::log
