#pragma once
// The 20-byte datagram of the direct-connection preparation: a 4-byte ASCII tag and 16 bytes of
// the server's ticket.

#include <array>
#include <cstdint>
#include <optional>

#include "telvano/core/wire/codec.hpp"

namespace telvano::core {

struct PunchPacket {
    enum class Kind : std::uint8_t {
        Probe,  // "TVP1" + token, to the server's UDP port
        Punch,  // "TVP2" + nonce, to each of the peer's candidates
        Reply,  // "TVP3" + nonce, to the source of a valid punch
    };
    static constexpr std::size_t kSize = 20;

    Kind kind = Kind::Punch;
    std::array<std::uint8_t, 16> body{};

    std::array<std::uint8_t, kSize> encode() const;
    // Exactly 20 bytes beginning with one of the three tags; anything else is no punch packet.
    static std::optional<PunchPacket> parse(ByteView datagram);

    bool operator==(const PunchPacket&) const = default;
};

namespace punch {

// A datagram that the QUIC endpoint drops unseen: 20 bytes beginning "TVP". Punches keep
// arriving on the session socket for a while after the choice of transport, and no QUIC
// packet is that short.
bool is_punch_datagram(ByteView datagram);

}  // namespace punch
}  // namespace telvano::core
