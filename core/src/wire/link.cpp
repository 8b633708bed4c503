/*
 * Encodes and decodes the messages exchanged between client and server, and renders server
 * messages and error codes as text. Each encoder writes the variant's alternative index as a tag,
 * then the fields; the matching decoder switches on that tag and reads the fields in the same
 * order. Relay data gets special handling to save copies: a decoder that reuses the frame's
 * buffer, and a prefix builder for payloads held elsewhere. session_payload then reduces a decoded
 * server message to what a session needs: bytes, an error or nothing.
 */
#include "telvano/core/wire/link.hpp"

#include <fmt/format.h>

#include "telvano/core/text/debug_text.hpp"

namespace telvano::core::wire {
namespace {

using server::PeerCandidates;

// Joins several lambdas into one callable for std::visit. Overload resolution picks the lambda for
// the alternative held, so an alternative that no lambda accepts fails to compile instead of being
// skipped.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

// The field order here must match read_ticket, since nothing on the wire names the fields.
void write_ticket(WireWriter& w, const P2pTicket& t) {
    w.fixed(t.token);
    w.fixed(t.nonce);
    w.u16(t.udp_port);
}

P2pTicket read_ticket(WireReader& r) {
    P2pTicket t;
    t.token = r.fixed<16>();
    t.nonce = r.fixed<16>();
    t.udp_port = r.u16();
    return t;
}

std::vector<SocketAddr> read_addrs(WireReader& r) {
    return r.list(kAddrListCap, [&] { return r.socket_addr(); });
}

// With `relay` given, a Relay's bytes are not copied: the view into `in` is handed back.
ServerMessage read_server(WireReader& r, std::optional<ByteView>* relay) {
    // The case numbers follow the alternative order of ServerMessage, because
    // encode_server_message writes m.index(). Reordering the variant without changing these cases
    // would decode one message as another. The default case is tag 6.
    switch (r.index(7)) {
        case 0: {
            server::Hello h;
            h.version = r.u16();
            h.public_key = r.fixed<32>();
            h.signature = r.bytes();
            h.nonce = r.fixed<32>();
            return h;
        }
        case 1: return server::Registered{DeviceId{r.u32()}};
        case 2: return server::PeerConnected{r.optional([&] { return read_ticket(r); })};
        case 3: {
            PeerCandidates c;
            c.public_addr = r.optional([&] { return r.socket_addr(); });
            c.local = read_addrs(r);
            return c;
        }
        case 4: return server::PeerGone{};
        case 5: {
            // The Relay returned here is empty; the caller has to fill its data from the view
            // while the input buffer is still alive.
            if (relay) {
                *relay = r.bytes_view();
                return server::Relay{};
            }
            return server::Relay{r.bytes()};
        }
        // index() checks the range before the cast, so a code at or above kErrorCodeCount becomes
        // a decode fault instead of an unnamed enum value.
        default: return server::Error{static_cast<ErrorCode>(r.index(kErrorCodeCount))};
    }
}

void append_addr(std::string& out, const SocketAddr& a) {
    out += a.to_string();
}

void append_ticket(std::string& out, const P2pTicket& t) {
    out += "P2pTicket { token: ";
    debug::append_bytes(out, t.token);
    out += ", nonce: ";
    debug::append_bytes(out, t.nonce);
    fmt::format_to(std::back_inserter(out), ", udp_port: {} }}", t.udp_port);
}

}  // namespace

// Text meant for people; session_payload puts it into the error a session receives. With no
// default case, a compiler can warn when an enumerator has no text, and the empty string after the
// switch covers values outside the enumeration.
std::string_view fmt_error_code(ErrorCode code) {
    switch (code) {
        case ErrorCode::TargetOffline: return "o dispositivo de destino não está online";
        case ErrorCode::TargetBusy: return "o dispositivo de destino já está em outra sessão";
        case ErrorCode::AlreadyRegistered: return "este ID já está registrado em outra conexão";
        case ErrorCode::IdentityMismatch: return "a prova de posse do ID não confere";
        case ErrorCode::RateLimited: return "limite de tentativas atingido; aguarde um pouco";
        case ErrorCode::Protocol: return "violação de protocolo";
        case ErrorCode::Replaced: return "outra instância deste dispositivo assumiu o ID";
    }
    return "";
}

// Gives the enumerator's own name for debug_server_message, where fmt_error_code gives a sentence.
std::string_view error_code_name(ErrorCode code) {
    switch (code) {
        case ErrorCode::TargetOffline: return "TargetOffline";
        case ErrorCode::TargetBusy: return "TargetBusy";
        case ErrorCode::AlreadyRegistered: return "AlreadyRegistered";
        case ErrorCode::IdentityMismatch: return "IdentityMismatch";
        case ErrorCode::RateLimited: return "RateLimited";
        case ErrorCode::Protocol: return "Protocol";
        case ErrorCode::Replaced: return "Replaced";
    }
    return "";
}

// The tag is the alternative index, so Available, which has no fields, is encoded as its tag
// alone.
Bytes encode_client_message(const ClientMessage& m) {
    WireWriter w;
    w.index(static_cast<std::uint32_t>(m.index()));
    std::visit(Overloaded{
                   [&](const client::Hello& h) {
                       w.u16(h.version);
                       w.fixed(h.nonce);
                   },
                   [&](const client::Register& r) {
                       w.u32(r.id.value);
                       w.fixed(r.public_key);
                       w.bytes(r.signature);
                   },
                   [&](const client::Connect& c) { w.u32(c.target.value); },
                   [&](const client::Candidates& c) {
                       w.list(c.local, [&](const SocketAddr& a) { w.socket_addr(a); });
                   },
                   [&](const client::Relay& r) { w.bytes(r.data); },
                   [&](const client::Available&) {},
               },
               m);
    return w.take();
}

// Mirror of encode_client_message: the case numbers and the order of reads must change together
// with the variant and the lambdas there. index(6) admits 0 to 5, which leaves 5 for the default
// case.
Result<ClientMessage> decode_client_message(ByteView payload) {
    return WireReader::decode_all(payload, [](WireReader& r) -> ClientMessage {
        switch (r.index(6)) {
            case 0: {
                client::Hello h;
                h.version = r.u16();
                h.nonce = r.fixed<32>();
                return h;
            }
            case 1: {
                client::Register g;
                g.id = DeviceId{r.u32()};
                g.public_key = r.fixed<32>();
                g.signature = r.bytes();
                return g;
            }
            case 2: return client::Connect{DeviceId{r.u32()}};
            case 3: return client::Candidates{read_addrs(r)};
            case 4: return client::Relay{r.bytes()};
            default: return client::Available{};
        }
    });
}

// Must stay in step with read_server, which both decode_server_message overloads use.
Bytes encode_server_message(const ServerMessage& m) {
    WireWriter w;
    w.index(static_cast<std::uint32_t>(m.index()));
    std::visit(Overloaded{
                   [&](const server::Hello& h) {
                       w.u16(h.version);
                       w.fixed(h.public_key);
                       w.bytes(h.signature);
                       w.fixed(h.nonce);
                   },
                   [&](const server::Registered& r) { w.u32(r.id.value); },
                   [&](const server::PeerConnected& p) {
                       // An absent ticket is still recorded by optional(), and read_server reads
                       // it back with the matching call.
                       w.optional(p.p2p, [&](const P2pTicket& t) { write_ticket(w, t); });
                   },
                   [&](const PeerCandidates& c) {
                       w.optional(c.public_addr, [&](const SocketAddr& a) { w.socket_addr(a); });
                       w.list(c.local, [&](const SocketAddr& a) { w.socket_addr(a); });
                   },
                   [&](const server::PeerGone&) {},
                   [&](const server::Relay& r) { w.bytes(r.data); },
                   [&](const server::Error& e) { w.index(static_cast<std::uint32_t>(e.code)); },
               },
               m);
    return w.take();
}

// Passing nullptr makes read_server copy relayed bytes, so the result does not depend on the
// caller's buffer.
Result<ServerMessage> decode_server_message(ByteView payload) {
    return WireReader::decode_all(payload, [](WireReader& r) { return read_server(r, nullptr); });
}

// Takes over the frame's buffer so that relayed data needs no second allocation. For 300 relayed
// bytes the frame holds one tag byte, the length as 0xAC 0x02, then the data: offset is 3, and
// erasing those three bytes shifts the data to the front of the same buffer. Other messages leave
// relay unset and are returned as decoded.
Result<ServerMessage> decode_server_message(Bytes&& payload) {
    std::optional<ByteView> relay;
    Result<ServerMessage> m =
        WireReader::decode_all(ByteView(payload), [&](WireReader& r) { return read_server(r, &relay); });
    if (!m || !relay) return m;
    // Decoding used the input up exactly, so the relayed bytes are the frame's tail: keep the
    // buffer and drop the few bytes of tag and length in front.
    const auto offset = static_cast<std::ptrdiff_t>(relay->data() - payload.data());
    // offset has to be computed before this erase, since relay points into payload and no longer
    // marks the data's start once the bytes have moved.
    payload.erase(payload.begin(), payload.begin() + offset);
    // std::get cannot throw here: relay is set only in the case that returns a server::Relay.
    std::get<server::Relay>(*m).data = std::move(payload);
    return m;
}

// Byte fields go through debug::append_bytes, optionals print as Some(...) or None, and doubled
// braces in the format strings come out as single ones.
std::string debug_server_message(const ServerMessage& m) {
    std::string out;
    std::visit(
        Overloaded{
            [&](const server::Hello& h) {
                fmt::format_to(std::back_inserter(out), "Hello {{ version: {}, public_key: ", h.version);
                debug::append_bytes(out, h.public_key);
                out += ", signature: ";
                debug::append_bytes(out, h.signature);
                out += ", nonce: ";
                debug::append_bytes(out, h.nonce);
                out += " }";
            },
            [&](const server::Registered& r) {
                fmt::format_to(std::back_inserter(out), "Registered {{ id: DeviceId({}) }}", r.id.value);
            },
            [&](const server::PeerConnected& p) {
                out += "PeerConnected { p2p: ";
                if (p.p2p) {
                    out += "Some(";
                    append_ticket(out, *p.p2p);
                    out += ")";
                } else {
                    out += "None";
                }
                out += " }";
            },
            [&](const PeerCandidates& c) {
                out += "PeerCandidates { public: ";
                if (c.public_addr) {
                    out += "Some(";
                    append_addr(out, *c.public_addr);
                    out += ")";
                } else {
                    out += "None";
                }
                out += ", local: [";
                for (std::size_t i = 0; i < c.local.size(); ++i) {
                    // Puts the separator before each address but the first, so an empty list
                    // prints as [].
                    if (i) out += ", ";
                    append_addr(out, c.local[i]);
                }
                out += "] }";
            },
            [&](const server::PeerGone&) { out += "PeerGone"; },
            [&](const server::Relay& r) {
                out += "Relay(";
                debug::append_bytes(out, r.data);
                out += ")";
            },
            [&](const server::Error& e) {
                out += "Error(";
                out += error_code_name(e.code);
                out += ")";
            },
        },
        m);
    return out;
}

namespace detail {

// Builds what precedes the data in an encoded Relay, the tag and then the length as a varint, so
// the payload itself need not be copied into a writer. For 300 the loop emits 0x2C | 0x80 = 0xAC,
// shifts v down to 2 and leaves, and the last byte is 0x02; with the tag, size is 3. The tag must
// be below 0x80 to read back as a one-byte index.
RelayPrefix relay_prefix(std::uint8_t tag, std::size_t payload_size) {
    RelayPrefix p;
    p.bytes[p.size++] = tag;
    std::uint64_t v = payload_size;
    while (v >= 0x80) {
        p.bytes[p.size++] = static_cast<std::uint8_t>(v) | 0x80;
        v >>= 7;
    }
    p.bytes[p.size++] = static_cast<std::uint8_t>(v);
    return p;
}

}  // namespace detail
}  // namespace telvano::core::wire

namespace telvano::core::relay {

// An empty optional means the message carries nothing for the session, which applies to
// PeerCandidates. Relay gives its bytes, moved out of m; PeerGone ends the session as closed; a
// server error carries its readable text. Hello, Registered and PeerConnected have no place here
// and come out as unexpected.
std::optional<Result<Bytes>> session_payload(ServerMessage&& m) {
    if (auto* r = std::get_if<server::Relay>(&m)) return Result<Bytes>(std::move(r->data));
    if (std::holds_alternative<server::PeerCandidates>(m)) return std::nullopt;
    if (std::holds_alternative<server::PeerGone>(m)) return Result<Bytes>(fail(CoreError::closed()));
    if (const auto* e = std::get_if<server::Error>(&m)) {
        return Result<Bytes>(fail(CoreError::server(std::string(wire::fmt_error_code(e->code)))));
    }
    return Result<Bytes>(fail(CoreError::unexpected()));
}

}  // namespace telvano::core::relay
