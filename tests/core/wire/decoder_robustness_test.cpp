// Seeded random and mutated inputs for the link and handshake decoders: no crash, no partial
// message, and whatever decodes re-encodes to something that decodes to the same value.

#include <gtest/gtest.h>

#include <random>

#include "telvano/core/wire/handshake.hpp"
#include "telvano/core/wire/link.hpp"

using namespace telvano::core;

namespace {

// Builds random messages and damages encoded ones. Everything is drawn from one seeded engine, so
// with the same standard library a failing round comes out the same on each run. Adding or
// reordering draws changes all the inputs after them.
class Gen {
public:
    explicit Gen(std::uint64_t seed) : rng_(seed) {}

    // n must not be zero: n - 1 would wrap round and make the range the full 64 bits. Callers that
    // pass a buffer's size check that it is not empty first.
    std::uint64_t below(std::uint64_t n) {
        return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_);
    }
    std::uint8_t byte() { return static_cast<std::uint8_t>(below(256)); }
    bool coin() { return below(2) == 1; }
    // The length itself is random, from 0 up to and including max.
    Bytes bytes(std::size_t max) {
        Bytes b(below(max + 1));
        for (auto& x : b) x = byte();
        return b;
    }
    template <std::size_t N>
    std::array<std::uint8_t, N> array() {
        std::array<std::uint8_t, N> a;
        for (auto& x : a) x = byte();
        return a;
    }
    std::uint16_t u16() { return static_cast<std::uint16_t>(below(65536)); }
    SocketAddr addr() {
        if (coin()) return SocketAddr::ipv4(array<4>(), u16());
        return SocketAddr::ipv6(array<16>(), u16());
    }
    std::vector<SocketAddr> addrs() {
        std::vector<SocketAddr> v(below(4));
        for (auto& a : v) a = addr();
        return v;
    }

    // The seven kinds are equally likely, and the optional parts are present about half the time.
    // The error code stays below kErrorCodeCount, so the message built is one that must survive a
    // round trip.
    ServerMessage server_message() {
        switch (below(7)) {
            case 0: return server::Hello{u16(), array<32>(), bytes(80), array<32>()};
            case 1: return server::Registered{DeviceId{static_cast<std::uint32_t>(rng_())}};
            case 2: {
                server::PeerConnected p;
                if (coin()) p.p2p = P2pTicket{array<16>(), array<16>(), u16()};
                return p;
            }
            case 3: {
                server::PeerCandidates c;
                if (coin()) c.public_addr = addr();
                c.local = addrs();
                return c;
            }
            case 4: return server::PeerGone{};
            case 5: return server::Relay{bytes(300)};
            default: return server::Error{static_cast<ErrorCode>(below(kErrorCodeCount))};
        }
    }

    HandshakeMessage handshake_message() {
        switch (below(3)) {
            case 0: return handshake::Hello{u16(), array<32>(), array<32>()};
            case 1: return handshake::Proof{array<32>()};
            default: return handshake::Rejected{};
        }
    }

    // Applies one to three edits: flip a bit, replace a byte, truncate, append, insert, or set a
    // high bit. The result may still be a valid message, so the tests cannot expect decoding to
    // fail.
    void mutate(Bytes& b) {
        const int rounds = 1 + static_cast<int>(below(3));
        for (int i = 0; i < rounds; ++i) {
            switch (below(6)) {
                case 0:
                    if (!b.empty()) b[below(b.size())] ^= static_cast<std::uint8_t>(1u << below(8));
                    break;
                case 1:
                    if (!b.empty()) b[below(b.size())] = byte();
                    break;
                // The new size is at most the current one, so this shortens the buffer or leaves
                // it alone.
                case 2: b.resize(below(b.size() + 1)); break;
                case 3: {
                    const Bytes tail = bytes(8);
                    b.insert(b.end(), tail.begin(), tail.end());
                    break;
                }
                // The position may equal the size, which inserts at the end and also works on an
                // empty buffer.
                case 4: b.insert(b.begin() + static_cast<std::ptrdiff_t>(below(b.size() + 1)), byte()); break;
                default:
                    // A length or count byte set very high.
                    if (!b.empty()) b[below(b.size())] = static_cast<std::uint8_t>(0x80 | byte());
                    break;
            }
        }
    }

private:
    std::mt19937_64 rng_;
};

constexpr int kRounds = 20'000;

TEST(DecoderRobustness, ServerMessages) {
    Gen g(0x5eed'0001);
    int decoded = 0;
    for (int i = 0; i < kRounds; ++i) {
        const ServerMessage original = g.server_message();
        Bytes input = wire::encode_server_message(original);
        // The undamaged encoding must come back as the same message before anything is done to it.
        ASSERT_EQ(wire::decode_server_message(ByteView(input)), Result<ServerMessage>(original));
        // One round in four drops the encoded message and tries plain random bytes instead.
        if (i % 4 == 0) {
            input = g.bytes(64);
        } else {
            g.mutate(input);
        }
        const Result<ServerMessage> view = wire::decode_server_message(ByteView(input));
        // Decoding from a view and from an owned buffer must agree, on errors as well as on
        // values.
        const Result<ServerMessage> owned = wire::decode_server_message(Bytes(input));
        ASSERT_EQ(view, owned) << i;
        if (!view) {
            ASSERT_EQ(view.error(), CoreError::malformed());
            continue;
        }
        ++decoded;
        // Compares decoded values and not bytes: the input may use a longer varint than the
        // encoder writes, such as 80 00 for zero.
        const Bytes again = wire::encode_server_message(*view);
        ASSERT_EQ(wire::decode_server_message(ByteView(again)), view) << i;
    }
    EXPECT_GT(decoded, kRounds / 20);  // the mutations reach past the first check
}

TEST(DecoderRobustness, HandshakeMessages) {
    Gen g(0x5eed'0002);
    int decoded = 0;
    for (int i = 0; i < kRounds; ++i) {
        // The same scheme as for server messages, but through the one handshake decoder, so there
        // is no view against owned comparison.
        const HandshakeMessage original = g.handshake_message();
        Bytes input = session::encode_handshake(original);
        ASSERT_EQ(session::decode_handshake(input), Result<HandshakeMessage>(original));
        if (i % 4 == 0) {
            input = g.bytes(80);
        } else {
            g.mutate(input);
        }
        const Result<HandshakeMessage> r = session::decode_handshake(input);
        if (!r) {
            ASSERT_EQ(r.error(), CoreError::malformed());
            continue;
        }
        ++decoded;
        ASSERT_EQ(session::decode_handshake(session::encode_handshake(*r)), r) << i;
    }
    EXPECT_GT(decoded, kRounds / 20);
}

// No client messages are generated here, so the input is random bytes alone, over 5,000 rounds.
// How many of them decode is not checked; those that do must survive encoding and decoding again.
TEST(DecoderRobustness, ClientMessages) {
    Gen g(0x5eed'0003);
    for (int i = 0; i < kRounds / 4; ++i) {
        Bytes input = g.bytes(120);
        const Result<ClientMessage> r = wire::decode_client_message(input);
        if (r) {
            ASSERT_EQ(wire::decode_client_message(wire::encode_client_message(*r)), r) << i;
        }
    }
}

}  // namespace
