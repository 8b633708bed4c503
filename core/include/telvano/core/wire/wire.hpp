#pragma once
// Encoding and decoding of the peer-session messages. One encoded message is the plaintext of
// one session record.

#include "telvano/core/error.hpp"
#include "telvano/core/wire/codec.hpp"
#include "telvano/core/wire/messages.hpp"

namespace telvano::core::wire {

// The whole encoding, tag byte first, in one buffer reserved from the measured size. Fails with
// Malformed only for a value no decoder would accept back (a text that is not UTF-8, a key
// character that is not exactly one character, an enum value out of range).
Result<Bytes> encode_message(const SessionMessage& message);
// The same encoding with `headroom` bytes before it and `tailroom` after it (their contents
// unspecified), in one buffer: room for a record's header and tag, so that the record is
// sealed where the message was written (session::seal_in_place).
Result<Bytes> encode_message(const SessionMessage& message, std::size_t headroom, std::size_t tailroom);

// One complete record plaintext; every fault, and any byte left over, is Malformed.
Result<SessionMessage> decode_message(ByteView bytes);

}  // namespace telvano::core::wire
