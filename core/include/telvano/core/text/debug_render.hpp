#pragma once
// One-line diagnostic rendering of protocol values: the type or variant name, every field by
// name, every value in full (byte buffers show every byte). Records render as
// `Name { a: 1, b: "x" }`, a value with one unnamed payload as `Name(payload)`, a variant
// without fields as its name alone.
//
// Every type offers `render(out, value)`, appending to `out`; `debug_string(value)` returns the
// rendering, and `rendered(value)` hands it to a log call, which renders only when the line is
// written. Renderings of other protocol types build on the helpers below and live in the
// namespace of their type, so the templates find them by argument-dependent lookup.

#include <fmt/format.h>

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "telvano/core/wire/codec.hpp"
#include "telvano/core/error.hpp"
#include "telvano/core/crypto/id.hpp"
#include "telvano/core/wire/messages.hpp"

namespace telvano::core {

template <class T>
concept RenderedInteger =
    std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> && !std::same_as<T, char8_t> &&
    !std::same_as<T, char16_t> && !std::same_as<T, char32_t> && !std::same_as<T, wchar_t>;

// Values.
void render(std::string& out, bool v);
template <RenderedInteger T>
void render(std::string& out, T v) {
    fmt::format_to(std::back_inserter(out), "{}", v);
}
// A text: in double quotes, escaped.
void render(std::string& out, std::string_view text);
void render(std::string& out, const std::string& text);
void render(std::string& out, const char* text) = delete;  // would otherwise bind to bool
// One character given as its UTF-8 bytes: in single quotes, escaped.
void render_char(std::string& out, std::string_view utf8);
// Byte buffers and fixed arrays: every byte as a decimal number, "[1, 2, 255]".
void render(std::string& out, ByteView bytes);
void render(std::string& out, const Bytes& bytes);
template <std::size_t N>
void render(std::string& out, const std::array<std::uint8_t, N>& bytes) {
    render(out, ByteView(bytes));
}
void render(std::string& out, const SocketAddr& addr);
void render(std::string& out, DeviceId id);
void render(std::string& out, const CoreError& error);
template <class T>
void render(std::string& out, const std::optional<T>& v);
template <class T>
void render(std::string& out, const std::vector<T>& items);

// render() called from a context that sees every overload of this header and, by
// argument-dependent lookup, those declared later beside their types.
template <class T>
void render_value(std::string& out, const T& v);

template <class T>
struct Field {
    std::string_view name;
    const T& value;
};
template <class T>
Field<T> field(std::string_view name, const T& value) {
    return Field<T>{name, value};
}

// `Name { a: 1, b: 2 }`; with no fields, `Name`.
template <class... T>
void render_record(std::string& out, std::string_view name, const Field<T>&... fields) {
    out += name;
    if constexpr (sizeof...(T) > 0) {
        bool first = true;
        auto one = [&](const auto& f) {
            out += first ? " { " : ", ";
            first = false;
            out += f.name;
            out += ": ";
            render_value(out, f.value);
        };
        (one(fields), ...);
        out += " }";
    }
}

// `Name(value)`.
template <class T>
void render_wrapped(std::string& out, std::string_view name, const T& value) {
    out += name;
    out += '(';
    render_value(out, value);
    out += ')';
}

// The session types.
void render(std::string& out, const Rect& v);
void render(std::string& out, TileEncoding v);
void render(std::string& out, const EncodedTile& v);
void render(std::string& out, const ScreenInfo& v);
void render(std::string& out, const Modifiers& v);
void render(std::string& out, MouseButton v);
void render(std::string& out, const Key& v);
void render(std::string& out, const input::MouseMove& v);
void render(std::string& out, const input::MouseButton& v);
void render(std::string& out, const input::MouseWheel& v);
void render(std::string& out, const input::Key& v);
void render(std::string& out, const input::Text& v);
void render(std::string& out, const input::SecureAttention& v);
void render(std::string& out, const InputEvent& v);
void render(std::string& out, Notice v);
void render(std::string& out, const FileEntry& v);
void render(std::string& out, const DirListing& v);
void render(std::string& out, DeleteMode v);
void render(std::string& out, const file_op::MkDir& v);
void render(std::string& out, const file_op::Rename& v);
void render(std::string& out, const file_op::Delete& v);
void render(std::string& out, const file_op::Copy& v);
void render(std::string& out, const file_op::Move& v);
void render(std::string& out, const FileOp& v);
void render(std::string& out, AudioCodec v);
void render(std::string& out, const AudioChunk& v);
void render(std::string& out, const VideoFrame& v);
void render(std::string& out, RecordingMode v);
void render(std::string& out, const msg::Ping& v);
void render(std::string& out, const msg::Pong& v);
void render(std::string& out, const msg::Bye& v);
void render(std::string& out, const msg::SessionInfo& v);
void render(std::string& out, const msg::TileBatch& v);
void render(std::string& out, const msg::FrameEnd& v);
void render(std::string& out, const msg::FrameAck& v);
void render(std::string& out, const msg::RequestFull& v);
void render(std::string& out, const msg::DirRequest& v);
void render(std::string& out, const msg::DirReply& v);
void render(std::string& out, const msg::FileStart& v);
void render(std::string& out, const msg::FileChunk& v);
void render(std::string& out, const msg::FileEnd& v);
void render(std::string& out, const msg::FileAck& v);
void render(std::string& out, const msg::FileCancel& v);
void render(std::string& out, const msg::FileGet& v);
void render(std::string& out, const msg::FileOpRequest& v);
void render(std::string& out, const msg::FileOpResult& v);
void render(std::string& out, const msg::Chat& v);
void render(std::string& out, const msg::MediaState& v);
void render(std::string& out, const msg::CallInvite& v);
void render(std::string& out, const msg::Recording& v);
void render(std::string& out, const SessionMessage& v);
// The variant name alone ("TileBatch"), for lines that must not carry a message's contents.
std::string_view message_kind(const SessionMessage& v);

template <class T>
void render_value(std::string& out, const T& v) {
    render(out, v);
}

template <class T>
void render(std::string& out, const std::optional<T>& v) {
    if (v) {
        render_wrapped(out, "Some", *v);
    } else {
        out += "None";
    }
}

template <class T>
void render(std::string& out, const std::vector<T>& items) {
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        render_value(out, items[i]);
    }
    out += ']';
}

template <class T>
std::string debug_string(const T& v) {
    std::string out;
    render_value(out, v);
    return out;
}

// A value handed to a formatting call (a log line) to be shown by its rendering.
template <class T>
struct Rendered {
    const T& value;
};
template <class T>
Rendered<T> rendered(const T& value) {
    return Rendered<T>{value};
}

}  // namespace telvano::core

template <class T>
struct fmt::formatter<telvano::core::Rendered<T>> : fmt::formatter<std::string_view> {
    template <class Context>
    auto format(const telvano::core::Rendered<T>& r, Context& ctx) const {
        std::string text;
        telvano::core::render_value(text, r.value);
        return fmt::formatter<std::string_view>::format(text, ctx);
    }
};
