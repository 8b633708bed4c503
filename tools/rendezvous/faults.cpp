/*
 * Turns the text of the fault switches into the values the test server acts on. parse_injection
 * splits one switch into a moment, an optional count and a list, and hands each piece of the list
 * to parse_item, which may in turn call parse_error_code. Names are compared after lower_letters,
 * so case, dashes and underscores make no difference. The helpers report failure as an empty
 * optional, and parse_injection turns that into a message naming the part it could not read.
 * Nothing is kept between calls.
 */
#include "faults.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace telvano::rendezvous {
namespace {

// "peer-connected", "Peer_Connected" and "PeerConnected" all come out as "peerconnected", so the
// names tested against the result must be written in lower case without separators.
std::string lower_letters(std::string_view s) {
    std::string out;
    for (const char c : s) {
        if (c == '-' || c == '_') continue;
        // tolower is undefined for negative values other than EOF, and a plain char holding a byte
        // above 127 may be negative.
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// Succeeds only when the whole text is a number that fits T: "12x" stops at the x, "-1" is refused
// for an unsigned T, and 4294967296 is out of range for 32 bits.
template <class T>
std::optional<T> number(std::string_view s) {
    T v{};
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// "0aff" gives {0x0a, 0xff}. An odd number of digits is refused, but empty text gives an empty
// list rather than a failure, so a caller that needs data must check for it.
std::optional<core::Bytes> hex_bytes(std::string_view s) {
    if (s.size() % 2 != 0) return std::nullopt;
    core::Bytes out;
    for (std::size_t i = 0; i < s.size(); i += 2) {
        auto b = 0u;
        const auto [end, ec] = std::from_chars(s.data() + i, s.data() + i + 2, b, 16);
        // The end check refuses a pair with one good digit: "0x" reads as 0 but stops at the x.
        if (ec != std::errc() || end != s.data() + i + 2) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(b));
    }
    return out;
}

std::optional<Moment> parse_moment(std::string_view s) {
    const std::string m = lower_letters(s);
    if (m == "hello") return Moment::Hello;
    if (m == "register") return Moment::Register;
    if (m == "registered") return Moment::Registered;
    if (m == "connected") return Moment::Connected;
    if (m == "available") return Moment::Available;
    return std::nullopt;
}

std::optional<Item> parse_item(std::string_view text) {
    const std::size_t colon = text.find(':');
    const std::string name = lower_letters(text.substr(0, colon));
    // An absent argument differs from an empty one: "relay" sends a default Relay, "relay:" goes
    // through hex_bytes with empty text, and "close:" matches nothing because close takes no
    // argument.
    const std::optional<std::string_view> arg =
        colon == std::string_view::npos ? std::nullopt : std::optional(text.substr(colon + 1));
    const auto send = [](core::ServerMessage m) -> std::optional<Item> { return item::Send{std::move(m)}; };
    if (name == "close" && !arg) return item::Close{};
    if (name == "cut" && !arg) return item::Cut{};
    if (name == "malformed" && !arg) return item::Malformed{};
    if (name == "oversize" && !arg) return item::Oversize{};
    if (name == "wait" && arg) {
        if (auto ms = number<std::uint32_t>(*arg)) return item::Wait{std::chrono::milliseconds(*ms)};
        return std::nullopt;
    }
    // "slow-relay:200:0aff" arrives with the argument "200:0aff"; the second colon, at index 3,
    // parts the 200 ms pause from the bytes. Unlike relay, it refuses empty data.
    if (name == "slowrelay" && arg) {
        const std::size_t sep = arg->find(':');
        if (sep == std::string_view::npos) return std::nullopt;
        auto ms = number<std::uint32_t>(arg->substr(0, sep));
        auto bytes = hex_bytes(arg->substr(sep + 1));
        if (!ms || !bytes || bytes->empty()) return std::nullopt;
        return item::SlowRelay{std::chrono::milliseconds(*ms), std::move(*bytes)};
    }
    if (name == "hello" && !arg) {
        // A well-formed Hello that answers nothing: out of place wherever it comes.
        return send(core::server::Hello{core::kLinkVersion, {}, core::Bytes(64, 0), {}});
    }
    if (name == "registered") {
        if (!arg) return send(core::server::Registered{});
        if (auto id = number<std::uint32_t>(*arg)) return send(core::server::Registered{core::DeviceId{*id}});
        return std::nullopt;
    }
    if (name == "peerconnected") {
        if (!arg) return send(core::server::PeerConnected{core::P2pTicket{}});
        if (lower_letters(*arg) == "none") return send(core::server::PeerConnected{std::nullopt});
        return std::nullopt;
    }
    if (name == "peercandidates" && !arg) return send(core::server::PeerCandidates{});
    if (name == "peergone" && !arg) return send(core::server::PeerGone{});
    if (name == "relay") {
        if (!arg) return send(core::server::Relay{});
        if (auto bytes = hex_bytes(*arg)) return send(core::server::Relay{std::move(*bytes)});
        return std::nullopt;
    }
    if (name == "error" && arg) {
        if (auto code = parse_error_code(*arg)) return send(core::server::Error{*code});
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

std::optional<SignatureFault> parse_signature_fault(std::string_view text) {
    const std::string s = lower_letters(text);
    if (s == "good") return SignatureFault::Good;
    if (s == "bad") return SignatureFault::Bad;
    if (s == "short") return SignatureFault::Short;
    if (s == "long") return SignatureFault::Long;
    if (s == "missing") return SignatureFault::Missing;
    if (s == "foreign") return SignatureFault::Foreign;
    if (s == "invalidkey") return SignatureFault::InvalidKey;
    return std::nullopt;
}

std::optional<core::ErrorCode> parse_error_code(std::string_view text) {
    // A numeric text is settled here: an index at or past the count fails and is not tried as a
    // name.
    if (auto index = number<std::uint32_t>(text)) {
        if (*index < core::kErrorCodeCount) return static_cast<core::ErrorCode>(*index);
        return std::nullopt;
    }
    const std::string wanted = lower_letters(text);
    for (std::uint32_t i = 0; i < core::kErrorCodeCount; ++i) {
        const auto code = static_cast<core::ErrorCode>(i);
        if (lower_letters(core::wire::error_code_name(code)) == wanted) return code;
    }
    return std::nullopt;
}

std::variant<Injection, std::string> parse_injection(std::string_view text) {
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) return fmt::format("injeção sem '=': {}", text);
    std::string_view head = text.substr(0, eq);
    Injection inj;
    // In "registered*2=wait:50,close" the head is "registered*2" and the star is at index 10, so
    // times becomes 2 and the head shrinks to "registered". A count of 0 parses, and such an
    // injection never applies.
    if (const std::size_t star = head.find('*'); star != std::string_view::npos) {
        inj.times = number<std::uint32_t>(head.substr(star + 1));
        if (!inj.times) return fmt::format("contagem inválida: {}", head);
        head = head.substr(0, star);
    }
    const auto moment = parse_moment(head);
    if (!moment) return fmt::format("momento desconhecido: {}", head);
    inj.moment = *moment;
    std::string_view rest = text.substr(eq + 1);
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        const std::string_view piece = rest.substr(0, comma);
        auto it = parse_item(piece);
        if (!it) return fmt::format("item desconhecido: {}", piece);
        inj.items.push_back(std::move(*it));
        // One trailing comma leaves rest empty and ends the loop without an error, while
        // "close,,cut" fails on the empty piece in the middle.
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    if (inj.items.empty()) return fmt::format("injeção vazia: {}", text);
    return inj;
}

}  // namespace telvano::rendezvous
