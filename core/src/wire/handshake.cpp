/*
 * Converts handshake messages to and from payloads and carries them over a SessionTransport. The
 * variant's alternative index is written first as the tag, so the order of the alternatives and
 * the decoder's case numbers must agree. A transport error from receiving is returned before any
 * decoding is tried.
 */
#include "telvano/core/wire/handshake.hpp"

#include "telvano/core/wire/transport.hpp"

namespace telvano::core::session {

Bytes encode_handshake(const HandshakeMessage& m) {
    wire::WireWriter w(68);
    w.index(static_cast<std::uint32_t>(m.index()));
    if (const auto* h = std::get_if<handshake::Hello>(&m)) {
        w.u16(h->version);
        w.fixed(h->public_key);
        w.fixed(h->nonce);
    } else if (const auto* p = std::get_if<handshake::Proof>(&m)) {
        w.fixed(p->tag);
    }
    return w.take();
}

Result<HandshakeMessage> decode_handshake(ByteView payload) {
    return wire::WireReader::decode_all(payload, [](wire::WireReader& r) -> HandshakeMessage {
        // A bad tag sets the fault and yields 0, so control still runs through the Hello case;
        // what that case builds is meaningless then. The default case stands for tag 2, which has
        // no fields.
        switch (r.index(3)) {
            case 0: {
                handshake::Hello h;
                h.version = r.u16();
                h.public_key = r.fixed<32>();
                h.nonce = r.fixed<32>();
                return h;
            }
            case 1: return handshake::Proof{r.fixed<32>()};
            default: return handshake::Rejected{};
        }
    });
}

asio::awaitable<Status> send_handshake(SessionTransport& transport, const HandshakeMessage& m) {
    Bytes bytes = encode_handshake(m);
    co_return co_await transport.send(std::move(bytes));
}

asio::awaitable<Result<HandshakeMessage>> recv_handshake(SessionTransport& transport) {
    const Result<Bytes> payload = co_await transport.recv();
    if (!payload) co_return fail(payload.error());
    co_return decode_handshake(ByteView(*payload));
}

}  // namespace telvano::core::session
