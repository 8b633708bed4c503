/*
 * Formats a Unix time in milliseconds as local date and time, or as time alone, in the user's
 * locale and without seconds. The locale's time format is first expanded, so that seconds hidden
 * in composite conversions come to light, then split into tokens, and the seconds are removed with
 * their separator or unit. Both public formatters go through local_parts, so a zero time or a
 * failed step gives an empty string from either.
 */
#include "telvano/platform/console.hpp"

#include <langinfo.h>
#include <locale.h>

#include <array>
#include <ctime>
#include <utility>
#include <vector>

namespace telvano::platform::console {
namespace {

struct Token {
    bool conversion;
    // For a conversion this holds the '%' with its flags, width and modifier, so joining the texts
    // in order gives the format back.
    std::string text;
};

// Splits a strftime format into conversions ("%H", "%-d", "%OS") and literal runs.
std::vector<Token> tokenize(std::string_view f) {
    std::vector<Token> out;
    std::size_t i = 0;
    while (i < f.size()) {
        // A '%' at the very end has nothing to convert and is kept as literal text.
        if (f[i] == '%' && i + 1 < f.size()) {
            std::size_t j = i + 1;
            while (j < f.size() && std::string_view("_-0^#").find(f[j]) != std::string_view::npos) ++j;
            while (j < f.size() && f[j] >= '0' && f[j] <= '9') ++j;
            if (j < f.size() && (f[j] == 'E' || f[j] == 'O')) ++j;
            if (j < f.size()) ++j;
            out.push_back({true, std::string(f.substr(i, j - i))});
            i = j;
            continue;
        }
        std::size_t j = i;
        while (j < f.size() && !(f[j] == '%' && j + 1 < f.size())) ++j;
        if (j == i) j = i + 1;
        if (!out.empty() && !out.back().conversion) {
            out.back().text += f.substr(i, j - i);
        } else {
            out.push_back({false, std::string(f.substr(i, j - i))});
        }
        i = j;
    }
    return out;
}

// Looking at the last character covers "%S", "%-S" and "%OS" alike. An escaped "%%" is a token of
// its own, so the S in "%%S" is literal text and does not match.
bool is_seconds(const Token& t) {
    return t.conversion && t.text.size() >= 2 && t.text.back() == 'S';
}

bool is_separator(char c) {
    return c == ':' || c == '.' || c == ',' || c == ' ' || c == '\'';
}

bool starts_with_word(std::string_view s) {
    if (s.empty()) return false;
    const auto c = static_cast<unsigned char>(s.front());
    // Bytes from 0x80 up belong to multi-byte UTF-8 characters, so a unit such as "秒" counts as a
    // word.
    return c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Expands the composite conversions that may hide the seconds.
std::string expand_time_format(std::string_view f, locale_t loc, int depth = 0) {
    std::string out;
    for (const Token& t : tokenize(f)) {
        // Expanded at the outer level only, so a locale whose own time format contains %X cannot
        // cause endless recursion.
        if (t.conversion && depth == 0 && t.text == "%X") {
            out += expand_time_format(nl_langinfo_l(T_FMT, loc), loc, depth + 1);
        } else if (t.conversion && t.text == "%T") {
            out += "%H:%M:%S";
        } else if (t.conversion && t.text == "%r") {
            std::string_view ampm = nl_langinfo_l(T_FMT_AMPM, loc);
            // A locale format that is empty or refers back to %r would leave the seconds hidden,
            // so a plain 12-hour layout takes its place.
            out +=
                ampm.empty() || ampm.find("%r") != std::string_view::npos ? "%I:%M:%S %p" : std::string(ampm);
        } else {
            out += t.text;
        }
    }
    return out;
}

class Locale {
public:
    Locale() : loc_(newlocale(LC_TIME_MASK, "", locale_t(0))) {
        // The "C" locale is the fallback; get() is null only when that cannot be made either.
        if (!loc_) loc_ = newlocale(LC_TIME_MASK, "C", locale_t(0));
    }
    Locale(const Locale&) = delete;
    Locale& operator=(const Locale&) = delete;
    ~Locale() {
        if (loc_) freelocale(loc_);
    }
    locale_t get() const { return loc_; }

private:
    locale_t loc_;
};

}  // namespace

// Removes the first seconds conversion: "%H:%M:%S" becomes "%H:%M", "%I:%M:%S %p" becomes "%I:%M
// %p", and "%H時%M分%S秒" becomes "%H時%M分". A format without seconds comes back unchanged.
std::string strip_seconds(std::string_view format) {
    std::vector<Token> tokens = tokenize(format);
    std::size_t s = 0;
    while (s < tokens.size() && !is_seconds(tokens[s])) ++s;
    if (s == tokens.size()) return std::string(format);
    const bool after_word =
        s + 1 < tokens.size() && !tokens[s + 1].conversion && starts_with_word(tokens[s + 1].text);
    if (after_word) {
        // A unit after the number ("%S秒", "%S초"): it goes with the seconds.
        std::string& unit = tokens[s + 1].text;
        // The unit ends at the first separator, so in "%S秒 %p" the space before %p stays.
        std::size_t n = 0;
        while (n < unit.size() && !is_separator(unit[n])) ++n;
        unit.erase(0, n);
    } else if (s > 0 && !tokens[s - 1].conversion) {
        // The separator before the seconds (":" in "%H:%M:%S").
        std::string& sep = tokens[s - 1].text;
        while (!sep.empty() && is_separator(sep.back())) sep.pop_back();
    }
    tokens.erase(tokens.begin() + static_cast<std::ptrdiff_t>(s));
    std::string out;
    for (const Token& t : tokens) out += t.text;
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

namespace {

// The date and the time of day of a Unix time in milliseconds, each in the user's format; empty
// texts when either cannot be made.
std::pair<std::string, std::string> local_parts(std::uint64_t unix_ms) {
    if (unix_ms == 0) return {};
    const auto seconds = static_cast<std::time_t>(unix_ms / 1000);
    // Read TZ anew on every call: localtime_r alone may keep a zone read earlier.
    tzset();
    std::tm local{};
    if (!localtime_r(&seconds, &local)) return {};
    Locale loc;
    if (!loc.get()) return {};
    const std::string time_format =
        strip_seconds(expand_time_format(nl_langinfo_l(T_FMT, loc.get()), loc.get()));
    std::array<char, 128> date{};
    std::array<char, 128> time{};
    const std::size_t nd =
        strftime_l(date.data(), date.size(), nl_langinfo_l(D_FMT, loc.get()), &local, loc.get());
    const std::size_t nt = strftime_l(time.data(), time.size(), time_format.c_str(), &local, loc.get());
    // strftime_l returns 0 when the text does not fit its buffer. Both parts are then dropped, so
    // callers get either both or neither.
    if (nd == 0 || nt == 0) return {};
    return {std::string(date.data(), nd), std::string(time.data(), nt)};
}

}  // namespace

std::string format_local_time(std::uint64_t unix_ms) {
    auto [date, time] = local_parts(unix_ms);
    if (date.empty()) return {};
    return date + ' ' + time;
}

std::string format_local_clock(std::uint64_t unix_ms) {
    return local_parts(unix_ms).second;
}

}  // namespace telvano::platform::console
