/*
 * Checks the handshake codec and then the ways a session payload can travel: relayed through the
 * server link, directly over a socket pair, or in memory. The relayed tests feed scripted server
 * frames to a reader and compare what one receive returns, value or error. The socket tests run
 * sending and receiving coroutines together on one io_context. The last test keeps cancelling a
 * receive while a frame is still arriving and expects the next receive to carry on from there.
 */
#include "telvano/core/wire/transport.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include "core/async_support.hpp"
#include "core/test_streams.hpp"
#include "telvano/core/wire/handshake.hpp"

using namespace telvano::core;
using namespace std::chrono_literals;
using asio::awaitable;
using telvano::test::concat;
using telvano::test::framed;
using telvano::test::hex;
using telvano::test::run;
using telvano::test::ScriptedStream;

namespace {

Bytes frame(const ServerMessage& m) {
    return framed(wire::encode_server_message(m));
}

std::array<std::uint8_t, 32> fill32(std::uint8_t v) {
    std::array<std::uint8_t, 32> a;
    a.fill(v);
    return a;
}

TEST(HandshakeCodec, SizesAndOddEncodings) {
    const handshake::Hello hello{1, fill32(0xA1), fill32(0xB2)};
    const Bytes hello_bytes = session::encode_handshake(hello);
    // Tag 1, version 1 and two 32-byte fields make 66. Only the version varies in width: 300 takes
    // two bytes and 65535 three, hence 67 and 68 below.
    ASSERT_EQ(hello_bytes.size(), 66u);
    EXPECT_EQ(Bytes(hello_bytes.begin(), hello_bytes.begin() + 2), hex("00 01"));
    EXPECT_EQ(session::encode_handshake(handshake::Hello{300, {}, {}}).size(), 67u);
    EXPECT_EQ(session::encode_handshake(handshake::Hello{65535, {}, {}}).size(), 68u);
    EXPECT_EQ(session::encode_handshake(handshake::Rejected{}), hex("02"));
    const Bytes proof = session::encode_handshake(handshake::Proof{fill32(7)});
    EXPECT_EQ(proof, concat({hex("01"), Bytes(32, 7)}));

    const Bytes keys(64, 0x11);
    struct Case {
        const char* name;
        Bytes payload;
        std::optional<HandshakeMessage> want;
    };
    // 81 80 00 is 1 padded to three bytes and is accepted, while FF FF 04 is 81,919, too large for
    // a 16-bit version. Version 2 decodes, so the codec leaves judging the version to its caller.
    // Lengths have to match exactly: one byte short or long is malformed.
    const Case cases[] = {
        {"hello", hello_bytes, hello},
        {"hello without its last byte", Bytes(hello_bytes.begin(), hello_bytes.end() - 1), std::nullopt},
        {"hello with a byte more", concat({hello_bytes, hex("00")}), std::nullopt},
        {"version 1 in three bytes", concat({hex("00 81 80 00"), keys}),
         handshake::Hello{1, fill32(0x11), fill32(0x11)}},
        {"version's third byte 04", concat({hex("00 FF FF 04"), keys}), std::nullopt},
        {"version 2 is the exchange's business", concat({hex("00 02"), keys}),
         handshake::Hello{2, fill32(0x11), fill32(0x11)}},
        {"proof", proof, handshake::Proof{fill32(7)}},
        {"proof one byte short", Bytes(proof.begin(), proof.end() - 1), std::nullopt},
        {"proof one byte long", concat({proof, hex("07")}), std::nullopt},
        {"rejected", hex("02"), handshake::Rejected{}},
        {"rejected with a byte more", hex("02 00"), std::nullopt},
        {"tag 3", hex("03"), std::nullopt},
        {"tag 2 in two bytes", hex("82 00"), handshake::Rejected{}},
        {"empty", Bytes(), std::nullopt},
    };
    for (const auto& c : cases) {
        const Result<HandshakeMessage> r = session::decode_handshake(c.payload);
        if (c.want) {
            ASSERT_TRUE(r) << c.name;
            EXPECT_EQ(*r, *c.want) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), CoreError::malformed()) << c.name;
        }
    }
}

// A relayed transport over the server link's two directions, each a scripted stream.
struct RelayOverStreams {
    asio::io_context ctx;
    // Reader and writer are bound to the streams, and the transport to reader and writer, so each
    // member must stand after those it uses.
    ScriptedStream in{ctx.get_executor()}, out{ctx.get_executor()};
    wire::FrameReader<ScriptedStream&> reader{in};
    wire::FrameWriter<ScriptedStream&> writer{out};
    RelayTransport<ScriptedStream&, ScriptedStream&> transport{reader, writer};
};

// Server-to-host byte streams and what a relayed receive makes of them.
TEST(RelayTransport, ReceiveActsOnEachServerMessage) {
    const Bytes candidates = frame(server::PeerCandidates{SocketAddr::ipv4({1, 2, 3, 4}, 5), {}});
    const Bytes payload = hex("DE AD BE EF");
    struct Case {
        const char* name;
        Bytes input;
        Result<Bytes> want;
    };
    // A receive reads on past candidates until something else arrives. A relay yields its payload,
    // a departed peer or an ended link yields closed, a server error yields the text for its code,
    // and the other messages are unexpected. The oversized frame consists of its header alone, 00
    // 40 00 01 for 4,194,305, so it has to be refused by its length without waiting for a body.
    const Case cases[] = {
        {"relay", frame(server::Relay{payload}), payload},
        {"candidates skipped", concat({candidates, candidates, frame(server::Relay{payload})}), payload},
        {"empty relay", frame(server::Relay{}), Bytes()},
        {"peer gone", concat({candidates, frame(server::PeerGone{})}), fail(CoreError::closed())},
        {"replaced", frame(server::Error{ErrorCode::Replaced}),
         fail(CoreError::server("outra instância deste dispositivo assumiu o ID"))},
        {"target offline", frame(server::Error{ErrorCode::TargetOffline}),
         fail(CoreError::server("o dispositivo de destino não está online"))},
        {"peer connected", frame(server::PeerConnected{}), fail(CoreError::unexpected())},
        {"registered", frame(server::Registered{DeviceId{1}}), fail(CoreError::unexpected())},
        {"hello", frame(server::Hello{}), fail(CoreError::unexpected())},
        {"bad message", hex("00 00 00 01 07"), fail(CoreError::malformed())},
        {"link closed mid-frame", Bytes(candidates.begin(), candidates.end() - 2), fail(CoreError::closed())},
        {"link closed", Bytes(), fail(CoreError::closed())},
        {"frame too large", hex("00 40 00 01"), fail(CoreError::frame_too_large(4'194'305))},
    };
    for (const auto& c : cases) {
        // A new link for each row keeps unread bytes or a failed reader from affecting the next.
        RelayOverStreams relay;
        relay.in.state().input = c.input;
        EXPECT_EQ(run(relay.ctx, relay.transport.recv()), c.want) << c.name;
    }
}

TEST(RelayTransport, SendWrapsThePayloadAndHandshakesSkipCandidates) {
    RelayOverStreams relay;
    asio::io_context& ctx = relay.ctx;
    const HandshakeMessage hello = handshake::Hello{1, fill32(3), fill32(4)};
    ASSERT_TRUE(run(ctx, session::send_handshake(relay.transport, hello)));
    // Plays back what the transport wrote as the server would read it, to show that the handshake
    // travels inside a client relay message.
    ScriptedStream back(ctx.get_executor());
    back.state().input = relay.out.state().output;
    const Result<ClientMessage> sent = run(ctx, wire::recv_message<ClientMessage>(back));
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, ClientMessage(client::Relay{session::encode_handshake(hello)}));

    relay.in.state().input = concat({frame(server::PeerCandidates{std::nullopt, {}}),
                                     frame(server::Relay{session::encode_handshake(hello)})});
    EXPECT_EQ(run(ctx, session::recv_handshake(relay.transport)), Result<HandshakeMessage>(hello));
}

// Two direct transports over a socket pair, sending and receiving at once.
TEST(DirectTransport, BothWaysAtOnceThenClosed) {
    asio::io_context ctx;
    asio::local::stream_protocol::socket a(ctx), b(ctx);
    asio::local::connect_pair(a, b);
    auto left = make_direct_transport(std::move(a));
    auto right = make_direct_transport(std::move(b));
    constexpr int kCount = 200;

    // Payload i has i * 97 bytes, so lengths run from 0 to 19,303 and include an empty one. EXPECT
    // is used because the ASSERT macros contain a plain return, which a coroutine does not allow.
    auto pump = [](SessionTransport& t, std::uint8_t tag) -> awaitable<void> {
        for (int i = 0; i < kCount; ++i) {
            Bytes p(static_cast<std::size_t>(i) * 97, tag);
            EXPECT_TRUE(co_await t.send(std::move(p)));
        }
    };
    // The tag tells the directions apart: left sends 1 and expects 2. A length tied to i also
    // exposes lost or reordered payloads.
    auto drain = [](SessionTransport& t, std::uint8_t tag) -> awaitable<void> {
        for (int i = 0; i < kCount; ++i) {
            const Result<Bytes> p = co_await t.recv();
            EXPECT_TRUE(p && *p == Bytes(static_cast<std::size_t>(i) * 97, tag)) << i;
        }
    };
    // The coroutines hold references to the transports, so both must stay alive until ctx.run()
    // returns, which happens once all four have finished.
    asio::co_spawn(ctx, pump(*left, 1), asio::detached);
    asio::co_spawn(ctx, pump(*right, 2), asio::detached);
    asio::co_spawn(ctx, drain(*left, 2), asio::detached);
    asio::co_spawn(ctx, drain(*right, 1), asio::detached);
    ctx.run();

    left.reset();  // shuts down and closes its socket
    EXPECT_EQ(run(ctx, right->recv()), Result<Bytes>(fail(CoreError::closed())));
}

TEST(MemoryTransport, CarriesPayloadsAndInjectsFaults) {
    asio::io_context ctx;
    auto [host, tech] = memory_transport_pair(4);
    ASSERT_TRUE(run(ctx, host.send(hex("01"))));
    // A fault delivered at one end surfaces in a receive at the other, here host's, and does not
    // disturb the payloads going from host to tech.
    ASSERT_TRUE(tech.deliver_fault(CoreError::server("x")));
    ASSERT_TRUE(run(ctx, host.send(hex("02"))));
    EXPECT_EQ(run(ctx, tech.recv()), Result<Bytes>(hex("01")));
    EXPECT_EQ(run(ctx, host.recv()), Result<Bytes>(fail(CoreError::server("x"))));
    EXPECT_EQ(run(ctx, tech.recv()), Result<Bytes>(hex("02")));

    tech.fail_sends(CoreError::io(IoError::other("quebrou")));
    EXPECT_EQ(run(ctx, tech.send(hex("03"))).error(), CoreError::io(IoError::other("quebrou")));

    ASSERT_TRUE(run(ctx, host.send(hex("04"))));
    host.close();
    EXPECT_EQ(run(ctx, host.send(hex("05"))).error(), CoreError::closed());
    EXPECT_EQ(run(ctx, tech.recv()), Result<Bytes>(hex("04")));  // what was in flight arrives
    EXPECT_EQ(run(ctx, tech.recv()), Result<Bytes>(fail(CoreError::closed())));
    EXPECT_EQ(run(ctx, host.recv()), Result<Bytes>(fail(CoreError::closed())));

    // A receive waiting on the other end ends when this end goes away.
    auto [x, y] = memory_transport_pair();
    asio::steady_timer t(ctx, 1ms);
    t.async_wait([&](std::error_code) { x.close(); });
    EXPECT_EQ(run(ctx, y.recv()), Result<Bytes>(fail(CoreError::closed())));
}

// The host-side pattern of the direct-connection set-up: a server message raced against
// another task, over and over, while the server sends in small pieces. No message is lost or
// torn.
TEST(ServerLink, ReceivesSurviveLostRaces) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context ctx;
    asio::ip::tcp::acceptor acceptor(ctx, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    asio::ip::tcp::socket server(ctx), client(ctx);
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
    auto [reader, writer] = relay::split_link(std::move(client));
    constexpr int kMessages = 60;

    // The first frame has 4 header bytes, 1 tag, 2 for the relay length and 1000 of payload: 1007
    // in all, sent as 333, 333, 333 and 8. Both lambdas are kept in named variables because their
    // coroutines reach the captures through the lambda object, which must outlive them.
    auto serve = [&]() -> awaitable<void> {
        asio::steady_timer pause(ctx);
        for (int i = 0; i < kMessages; ++i) {
            const Bytes framed = frame(server::Relay{Bytes(1000 + i, static_cast<std::uint8_t>(i))});
            for (std::size_t at = 0; at < framed.size(); at += 333) {
                const std::size_t n = std::min<std::size_t>(333, framed.size() - at);
                co_await asio::async_write(server, asio::buffer(framed.data() + at, n), asio::use_awaitable);
                pause.expires_after(300us);
                co_await pause.async_wait(asio::use_awaitable);
            }
        }
    };
    int losses = 0;
    auto consume = [&]() -> awaitable<void> {
        asio::steady_timer other(ctx);
        for (int i = 0; i < kMessages;) {
            // Shorter than the server's 300us pause, so the timer can win while a frame is only
            // partly there.
            other.expires_after(200us);
            // The operator ends with the first side to finish and cancels the other. A cancelled
            // receive must leave the bytes it already took in the reader, or the next one would
            // start in the middle of a frame.
            auto r = co_await (relay::recv(reader) || other.async_wait(asio::use_awaitable));
            // Index 1 is the timer. i stays put, so the same message is still expected on the next
            // turn.
            if (r.index() == 1) {
                ++losses;
                continue;
            }
            const Result<Bytes>& got = std::get<0>(r);
            EXPECT_TRUE(got && *got == Bytes(1000 + i, static_cast<std::uint8_t>(i))) << i;
            ++i;
        }
    };
    asio::co_spawn(ctx, serve(), asio::detached);
    run(ctx, consume());
    // With no lost race, the test would have shown nothing about cancelled receives.
    EXPECT_GT(losses, 0);

    // Releasing the writer shuts down the sending direction: the server reads the end.
    { auto gone = std::move(writer); }
    std::array<std::uint8_t, 1> one;
    std::error_code ec;
    // Nothing was sent in this direction before, so the shutdown is the first thing this blocking
    // read can meet.
    server.read_some(asio::buffer(one), ec);
    EXPECT_EQ(ec, asio::error::eof);
}

}  // namespace
