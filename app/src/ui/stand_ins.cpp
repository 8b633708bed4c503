#include "ui/stand_ins.hpp"

#include <mutex>
#include <unordered_map>
#include <vector>

#include "telvano/core/text/unicode.hpp"

namespace telvano::app::ui {
namespace {

struct Table {
    std::mutex mutex;
    std::unordered_map<char32_t, char32_t> stand_in;  // character -> stand-in
    std::vector<char32_t> real;                       // stand-in - kFirstStandIn -> character
};

Table& table() {
    static Table t;
    return t;
}

bool needs_stand_in(char32_t cp) {
    return cp > 0xFFFF || (cp >= 0xE000 && cp <= 0xF8FF) || (cp >= kFirstStandIn && cp <= kLastStandIn);
}

template <typename Map>
std::string map_text(std::string_view utf8, Map map) {
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        const std::size_t len = core::unicode::valid_sequence_at(utf8, i);
        if (len == 0) {
            core::unicode::append_utf8(out, U'\uFFFD');
            // Skipping one byte gives each bad byte its own U+FFFD and retries decoding at the
            // next.
            ++i;
            continue;
        }
        char32_t cp = 0;
        core::unicode::decode_at(utf8, i, cp);
        core::unicode::append_utf8(out, map(cp));
        i += len;
    }
    return out;
}

}  // namespace

char32_t toolkit_char(char32_t cp) {
    if (!needs_stand_in(cp)) return cp;
    Table& t = table();
    std::lock_guard lock(t.mutex);
    if (const auto found = t.stand_in.find(cp); found != t.stand_in.end()) return found->second;
    if (t.real.size() > kLastStandIn - kFirstStandIn) return U'\uFFFD';
    const char32_t given = kFirstStandIn + static_cast<char32_t>(t.real.size());
    t.real.push_back(cp);
    t.stand_in.emplace(cp, given);
    return given;
}

char32_t real_char(char32_t cp) {
    if (cp < kFirstStandIn || cp > kLastStandIn) return cp;
    Table& t = table();
    std::lock_guard lock(t.mutex);
    const std::size_t index = cp - kFirstStandIn;
    // A stand-in never handed out stands for nothing.
    return index < t.real.size() ? t.real[index] : U'\uFFFD';
}

std::string to_toolkit(std::string_view utf8) {
    return map_text(utf8, toolkit_char);
}

std::string from_toolkit(std::string_view utf8) {
    return map_text(utf8, real_char);
}

}  // namespace telvano::app::ui
