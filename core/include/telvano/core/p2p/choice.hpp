#pragma once
// The technician's choice of transport: the whole payload of the first relayed message of an
// attempt, sent in the clear before the handshake. A LEB128 variant tag that must be 0, then one
// byte, 0 for the relay and 1 for the direct connection.

#include "telvano/core/wire/codec.hpp"
#include "telvano/core/error.hpp"

namespace telvano::core {

struct P2pChoice {
    bool direct = false;
    bool operator==(const P2pChoice&) const = default;
};

namespace p2p {

// Exactly one choice and nothing after it; any other payload is Malformed. A tag written in
// more bytes than needed is accepted (80 00 reads as 0).
Result<P2pChoice> decode_choice(ByteView payload);
// The shortest form: 00 00 or 00 01.
Bytes encode_choice(P2pChoice choice);

}  // namespace p2p
}  // namespace telvano::core
