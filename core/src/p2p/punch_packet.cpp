/*
 * Turns a PunchPacket into a datagram of exactly kSize bytes and back: a four-byte tag picked by
 * the kind, then the body. parse accepts just the tags that encode can write, while
 * is_punch_datagram looks at the size and the first three bytes, so "TVP9" passes there and still
 * fails in parse.
 */
#include "telvano/core/p2p/punch_packet.hpp"

#include <algorithm>
#include <cstring>

namespace telvano::core {
namespace {

// Indexed by the numeric value of Kind in both directions, so reordering these entries changes the
// wire format.
constexpr std::array<std::array<char, 4>, 3> kTags{
    {{'T', 'V', 'P', '1'}, {'T', 'V', 'P', '2'}, {'T', 'V', 'P', '3'}}};

}  // namespace

std::array<std::uint8_t, PunchPacket::kSize> PunchPacket::encode() const {
    std::array<std::uint8_t, kSize> out{};
    std::memcpy(out.data(), kTags[static_cast<std::size_t>(kind)].data(), 4);
    std::copy(body.begin(), body.end(), out.begin() + 4);
    return out;
}

std::optional<PunchPacket> PunchPacket::parse(ByteView datagram) {
    if (datagram.size() != kSize) return std::nullopt;
    for (std::size_t i = 0; i < kTags.size(); ++i) {
        if (std::memcmp(datagram.data(), kTags[i].data(), 4) != 0) continue;
        PunchPacket p;
        p.kind = static_cast<Kind>(i);
        std::copy(datagram.begin() + 4, datagram.end(), p.body.begin());
        return p;
    }
    return std::nullopt;
}

namespace punch {

bool is_punch_datagram(ByteView datagram) {
    return datagram.size() == PunchPacket::kSize && std::memcmp(datagram.data(), "TVP", 3) == 0;
}

}  // namespace punch
}  // namespace telvano::core
