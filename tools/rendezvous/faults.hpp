#pragma once
// The fault switches of the test server: what it sends in place of, or after, its normal
// answers, so that tests can drive a host through every failure of the link.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "telvano/core/wire/codec.hpp"
#include "telvano/core/wire/link.hpp"

namespace telvano::rendezvous {

// How the server's Hello proves (or fails to prove) its identity.
enum class SignatureFault {
    Good,
    Bad,         // one bit of the signature flipped
    Short,       // 63 bytes
    Long,        // 65 bytes
    Missing,     // empty
    Foreign,     // a valid signature by another key, which the Hello presents
    InvalidKey,  // a public key that is no valid Ed25519 point
};

std::optional<SignatureFault> parse_signature_fault(std::string_view text);

// Where an injection takes effect. Hello and Register replace the normal answer; the others
// come after the message the server sent at that point.
enum class Moment {
    Hello,       // in place of the answer to a Hello
    Register,    // in place of the answer to a Register
    Registered,  // after Registered, while the host waits
    Connected,   // after PeerConnected went to the host
    Available,   // after the host said it is free again
};

namespace item {
struct Send {
    core::ServerMessage message;
};
// A frame whose payload decodes as no server message.
struct Malformed {};
// A frame header announcing one byte more than the largest frame, and nothing after it.
struct Oversize {};
// Half a frame, then the connection closes.
struct Cut {};
struct Close {};
// A Relay frame written in two halves with a pause between them.
struct SlowRelay {
    std::chrono::milliseconds pause{0};
    core::Bytes data;
};
struct Wait {
    std::chrono::milliseconds duration{0};
};
}  // namespace item

using Item = std::variant<item::Send, item::Malformed, item::Oversize, item::Cut, item::Close, item::Wait,
                          item::SlowRelay>;

struct Injection {
    Moment moment = Moment::Registered;
    // How many times it applies; none means every time.
    std::optional<std::uint32_t> times;
    std::vector<Item> items;
};

// "MOMENT[*N]=ITEM,ITEM,...", e.g. "hello=error:RateLimited", "registered*2=wait:50,close".
// Items: close, cut, malformed, oversize, wait:MS, slow-relay:MS:HEX, hello, registered[:ID],
// peer-connected[:none], peer-candidates, peer-gone, relay[:HEX], error:CODE (a code's name, any case, or its
// index). The error is the whole message when the text does not parse.
std::variant<Injection, std::string> parse_injection(std::string_view text);

std::optional<core::ErrorCode> parse_error_code(std::string_view text);

}  // namespace telvano::rendezvous
