#include <cstdint>
#include <string_view>
#include <variant>

#include "telvano/core/input/input.hpp"
#include "telvano/core/text/unicode.hpp"

namespace telvano::core::input {

namespace {

// |v| without overflow: INT32_MIN has no positive int32 counterpart.
std::uint32_t magnitude(std::int32_t v) {
    return v < 0 ? std::uint32_t{0} - static_cast<std::uint32_t>(v) : static_cast<std::uint32_t>(v);
}

bool text_is_valid(std::string_view text) {
    if (text.size() > kMaxTextBytes) return false;
    // Only C0 (below 32, bar tab and line feed), DEL and C1 (127..159) are refused. C1 code points
    // are two bytes in UTF-8 (C2 80..C2 9F), so a byte scan finds every refused character.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 32) {
            if (b != '\t' && b != '\n') return false;
        } else if (b == 0x7F) {
            return false;
        } else if (b == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return false;
        }
    }
    return unicode::valid_utf8(text);
}

}  // namespace

bool event_is_valid(const InputEvent& event) {
    struct Visitor {
        bool operator()(const MouseMove& m) const { return m.x <= kMaxPointer && m.y <= kMaxPointer; }
        bool operator()(const MouseButton&) const { return true; }
        bool operator()(const MouseWheel& w) const {
            return magnitude(w.dx) <= kMaxWheelStep && magnitude(w.dy) <= kMaxWheelStep;
        }
        bool operator()(const Key& k) const {
            switch (k.key.code) {
                case core::Key::Code::F: return k.key.f >= 1 && k.key.f <= 24;
                case core::Key::Code::Char:
                    return unicode::valid_utf8(k.key.ch) && unicode::char_count(k.key.ch) == 1;
                default: return true;
            }
        }
        bool operator()(const Text& t) const { return text_is_valid(t.text); }
        bool operator()(const SecureAttention&) const { return true; }
    };
    return std::visit(Visitor{}, event);
}

}  // namespace telvano::core::input
