#include "ui/text_fit.hpp"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <vector>

#include "telvano/core/text/unicode.hpp"

namespace telvano::app::ui {
namespace {

constexpr std::string_view kGap = "…";

// The byte offsets between the text's user-perceived characters, 0 and its size included.
std::vector<std::size_t> character_bounds(const std::string& text) {
    std::vector<std::size_t> bounds;
    UErrorCode status = U_ZERO_ERROR;
    UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status);
    UBreakIterator* it = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
    if (U_SUCCESS(status)) ubrk_setUText(it, ut, &status);
    if (U_SUCCESS(status)) {
        for (std::int32_t b = ubrk_first(it); b != UBRK_DONE; b = ubrk_next(it))
            bounds.push_back(static_cast<std::size_t>(b));
    }
    if (it) ubrk_close(it);
    if (ut) utext_close(ut);
    if (!U_SUCCESS(status) || bounds.empty() || bounds.front() != 0 || bounds.back() != text.size()) {
        // Without the break data: code points, which still never cut a character's bytes.
        bounds.clear();
        for (std::size_t i = 0; i < text.size();) {
            bounds.push_back(i);
            char32_t cp = 0;
            i += core::unicode::decode_at(text, i, cp);
        }
        bounds.push_back(text.size());
    }
    return bounds;
}

}  // namespace

std::string shorten_middle(std::string_view raw, float max_width,
                           const std::function<float(std::string_view)>& width) {
    const std::string text = core::unicode::lossy_utf8(raw);
    if (width(text) <= max_width) return text;
    const std::vector<std::size_t> bounds = character_bounds(text);
    const std::size_t count = bounds.size() - 1;
    if (count == 0) return std::string(kGap);
    // `kept` characters: the first half of them from the start, the rest from the end.
    const auto shortened = [&](std::size_t kept) {
        const std::size_t head = (kept + 1) / 2, tail = kept / 2;
        std::string out = text.substr(0, bounds[head]);
        out += kGap;
        out += text.substr(bounds[count - tail]);
        return out;
    };
    // The widest that fits: widths grow with the characters kept.
    std::size_t lo = 0, hi = count - 1;
    while (lo < hi) {
        const std::size_t mid = (lo + hi + 1) / 2;
        if (width(shortened(mid)) <= max_width) {
            lo = mid;
        } else {
            hi = mid - 1;
        }
    }
    return shortened(lo);
}

}  // namespace telvano::app::ui
