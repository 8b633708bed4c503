/*
 * Makes and checks file names and paths for files that are received, copied or moved.
 * sanitize_name reduces a foreign name to one harmless component, and unique_path then finds a
 * variant not yet taken, shortening it through fit_parts. Lengths are in bytes, while cuts fall on
 * character boundaries. check_op_path is the gate for paths on which an operation is to act.
 * Nothing here creates a file, so a path found free can be taken before the caller uses it.
 */
#include "telvano/core/files/names.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "telvano/core/files/paths.hpp"
#include "telvano/core/text/unicode.hpp"

namespace telvano::core::files {
namespace fs = std::filesystem;
namespace {

// The characters Windows forbids in names, plus the control ranges 0 to 31 and 127 to 159.
bool dropped_from_name(char32_t cp) {
    switch (cp) {
        case '"':
        case '*':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '\\':
        case '|': return true;
        default: return cp < 32 || (cp >= 127 && cp <= 159);
    }
}

bool is_reserved_device(std::string_view name) {
    static constexpr std::array<std::string_view, 22> kReserved = {
        "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
        "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
    // Windows reserves these names whatever follows the first full stop: "nul.tar.gz" has the head
    // "nul" and matches, "console" does not.
    std::string head(name.substr(0, name.find('.')));
    if (head.empty()) return false;
    for (char& c : head) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return std::find(kReserved.begin(), kReserved.end(), head) != kReserved.end();
}

// The longest prefix of s of at most max bytes that ends on a character boundary.
std::string_view cut_utf8(std::string_view s, std::size_t max) {
    if (s.size() <= max) return s;
    std::size_t end = 0;
    while (end < s.size()) {
        // A byte that starts no valid sequence counts as one, so the loop moves on. With max 2,
        // "aé" is cut to "a", because the second character would end at byte 3.
        const std::size_t n = std::max<std::size_t>(1, unicode::valid_sequence_at(s, end));
        if (end + n > max) break;
        end += n;
    }
    return s.substr(0, end);
}

struct StemExt {
    std::string_view stem, ext;
};

// The extension starts at the last full stop, unless that is the first character (.profile).
StemExt split_extension(std::string_view name) {
    const auto dot = name.rfind('.');
    // In ".." the last full stop is not the first character, so it needs its own test. "a.tar.gz"
    // splits into "a.tar" and ".gz".
    if (dot == std::string_view::npos || dot == 0 || name == "..") return {name, {}};
    return {name.substr(0, dot), name.substr(dot)};
}

// stem + tag + ext within max bytes: the stem gives way first, then the extension.
std::string fit_parts(std::string_view stem, std::string_view tag, std::string_view ext, std::size_t max) {
    if (stem.size() + tag.size() + ext.size() <= max) return fmt::format("{}{}{}", stem, tag, ext);
    // Strictly less, so that at least one byte is left for the stem. "report", " (2)" and ".pdf"
    // within 12 bytes leave 4 for the stem: "repo (2).pdf".
    if (tag.size() + ext.size() < max) {
        const std::string_view cut = cut_utf8(stem, max - tag.size() - ext.size());
        // The cut is empty when the first character is wider than the room left.
        if (!cut.empty()) return fmt::format("{}{}{}", cut, tag, ext);
    }
    const std::string whole = fmt::format("{}{}", stem, ext);
    if (tag.size() >= max) return std::string(cut_utf8(whole, max));
    // The tag survives at the end, because it is what sets one candidate apart from the next.
    return fmt::format("{}{}", cut_utf8(whole, max - tag.size()), tag);
}

}  // namespace

std::string sanitize_name(std::string_view raw) {
    const std::string text = unicode::lossy_utf8(raw);
    std::string_view name = text;
    // Both separators count on any system: "C:\dir\a.txt" keeps "a.txt".
    if (const auto sep = name.find_last_of("/\\"); sep != std::string_view::npos) name = name.substr(sep + 1);

    std::string kept;
    kept.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        char32_t cp = 0;
        const std::size_t n = unicode::decode_at(name, i, cp);
        if (!dropped_from_name(cp)) kept.append(name.substr(i, n));
        i += n;
    }

    // Removing the full stops can expose white space, so it is trimmed on both sides of that step:
    // ".. x." becomes " x" and then "x".
    std::string_view trimmed = unicode::trim_white_space(kept);
    while (!trimmed.empty() && trimmed.front() == '.') trimmed.remove_prefix(1);
    while (!trimmed.empty() && trimmed.back() == '.') trimmed.remove_suffix(1);
    trimmed = unicode::trim_white_space(trimmed);

    std::string out = trimmed.empty() ? std::string("arquivo") : std::string(trimmed);
    // "con.txt" becomes "_con.txt". The cut comes afterwards, so the added character counts
    // towards the limit too.
    if (is_reserved_device(out)) out = fmt::format("_{}", out);
    return std::string(cut_utf8(out, kMaxNameBytes));
}

std::string shown_text(std::string_view text) {
    if (text.size() <= kMaxShownBytes) return std::string(text);
    static constexpr std::string_view kGap = "…";
    // The gap takes three bytes in UTF-8. With a limit of 100, each half gets 48 and the result at
    // most 99.
    const std::size_t half = (kMaxShownBytes - kGap.size()) / 2;
    const std::string_view head = cut_utf8(text, half);
    // The tail starts on a character: continuation bytes at its front are left out too.
    std::size_t from = text.size() - half;
    while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
    return fmt::format("{}{}{}", head, kGap, text.substr(from));
}

std::string fit_name(std::string_view name, std::size_t max_bytes) {
    const auto [stem, ext] = split_extension(name);
    return fit_parts(stem, {}, ext, max_bytes);
}

fs::path unique_path(const fs::path& dir, std::string_view name) {
    return unique_path(dir, name, NameRule{});
}

fs::path unique_path(const fs::path& dir, std::string_view name, const NameRule& rule) {
    const auto taken = [&](const fs::path& p) { return rule.taken ? rule.taken(p) : path_exists(p); };
    const fs::path first = dir / fit_name(name, rule.max_bytes);
    if (!taken(first)) return first;

    // stem and ext are views into text, which must therefore live until the last candidate is
    // built.
    const std::string text = unicode::lossy_utf8(name);
    const auto [stem, ext] = split_extension(text);
    // The first file has no number, so the next is "a (2).txt".
    for (int n = 2; n <= 9999; ++n) {
        fs::path candidate = dir / fit_parts(stem, fmt::format(" ({})", n), ext, rule.max_bytes);
        if (!taken(candidate)) return candidate;
    }
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ns =
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
    return dir / fit_parts(stem, fmt::format(" ({})", ns), ext, rule.max_bytes);
}

fs::path part_path(const fs::path& final_path) {
    fs::path p = final_path;
    // Appends to the last component without a separator, so the partial file lies beside the final
    // one and keeps its full name.
    p += std::string(kPartSuffix);
    return p;
}

fs::path default_receive_dir() {
    // Without a home, the working directory stands in for it.
    const fs::path home = home_dir().value_or(fs::path("."));
    if (auto downloads = user_dir("XDG_DOWNLOAD_DIR", "Downloads");
        downloads && is_plain_folder(*downloads)) {
        return *downloads / "Velmora";
    }
    return home / "Velmora";
}

Status check_op_path(const fs::path& path, std::string_view op) {
    const std::string& raw = path.native();
    const std::string text = path_text(path);
    // This also rules out an empty raw, on which front() below would be undefined.
    if (unicode::trim_white_space(text).empty())
        return fail(CoreError::files(fmt::format("caminho vazio para {}", op)));
    if (raw.size() > kMaxPathBytes) return fail(CoreError::files("caminho longo demais"));

    // "/.." would pass the root test below, and a NUL would cut the path short in the system call.
    bool complete = raw.front() == '/' && raw.find('\0') == std::string::npos;
    for (std::size_t i = 0; complete && i < raw.size();) {
        const std::size_t end = std::min(raw.find('/', i), raw.size());
        const std::string_view part = std::string_view(raw).substr(i, end - i);
        // "/a/../b" is refused at its third part. Empty parts from "//" pass.
        if (part == "." || part == "..") complete = false;
        i = end + 1;
    }
    if (!complete) return fail(CoreError::files(fmt::format("{} exige caminho completo: {}", op, text)));
    // The root has no last component, so no operation may take it as its object.
    if (!split_path(raw).name)
        return fail(CoreError::files(fmt::format("não dá para {} a raiz {}", op, text)));
    return {};
}

}  // namespace telvano::core::files
