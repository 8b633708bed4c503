/*
 * Checks the messages of the server link byte for byte, in both directions. Client messages are
 * encoded, sent through a frame writer into a scripted stream, compared with hand-written bytes
 * and decoded back. Server messages need no stream: they are encoded, then decoded from a view and
 * from an owned buffer, and a table of odd payloads marks what the decoder accepts and refuses.
 * The sending tests share a fixture whose stream accumulates output, so it has to be cleared
 * between sends.
 */
#include "telvano/core/wire/link.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "core/async_support.hpp"
#include "core/test_streams.hpp"

using namespace telvano::core;
using telvano::test::bytes_of;
using telvano::test::concat;
using telvano::test::framed;
using telvano::test::hex;
using telvano::test::run;
using telvano::test::ScriptedStream;
using telvano::test::seq;

namespace {

// Member order matters: the stream takes its executor from ctx and the writer is bound to the
// stream, so each must be declared after the one it uses.
struct LinkFixture : ::testing::Test {
    asio::io_context ctx;
    ScriptedStream out{ctx.get_executor()};
    wire::FrameWriter<ScriptedStream&> writer{out};

    Status send(const ClientMessage& m) { return run(ctx, relay::send_to_server(writer, m)); }
};

using ClientEncoding = LinkFixture;

// Integers are written seven bits at a time, low bits first, with the high bit set while more
// bytes follow. 300 is 2 * 128 + 44, so 44 becomes AC and 02 comes after it. Fields of fixed size,
// such as nonce and key, carry no length.
TEST_F(ClientEncoding, ExamplesEncodeAndFrameExactly) {
    const auto nonce = seq<32>(1);
    const auto key = seq<32>(100);
    const Bytes sig = seq(50, 64);
    const Bytes relayed = concat({seq(0, 255), Bytes(45, 9)});
    struct Case {
        const char* name;
        ClientMessage m;
        Bytes payload;
    };
    const Case cases[] = {
        {"hello", client::Hello{1, nonce}, concat({hex("00 01"), bytes_of(nonce)})},
        {"register", client::Register{DeviceId{123456789}, key, sig},
         concat({hex("01 95 9A EF 3A"), bytes_of(key), hex("40"), sig})},
        {"available", client::Available{}, hex("05")},
        {"relay of 300 bytes", client::Relay{relayed}, concat({hex("04 AC 02"), relayed})},
        {"connect", client::Connect{DeviceId{300}}, hex("02 AC 02")},
        {"candidates", client::Candidates{{SocketAddr::ipv4({127, 0, 0, 1}, 7000)}},
         hex("03 01 00 7F 00 00 01 D8 36")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wire::encode_client_message(c.m), c.payload) << c.name;
        // Without this, the second row would compare its frame with the output of both rows.
        out.state().output.clear();
        ASSERT_TRUE(send(c.m)) << c.name;
        EXPECT_EQ(out.state().output, framed(c.payload)) << c.name;
        const auto back = wire::decode_client_message(c.payload);
        ASSERT_TRUE(back) << c.name;
        EXPECT_EQ(*back, c.m) << c.name;
    }
    // Tag 1, version 1 and nonce 32 make 34; tag 1, id 4, key 32, length 1 and signature 64 make
    // 102.
    EXPECT_EQ(wire::encode_client_message(client::Hello{1, nonce}).size(), 34u);
    EXPECT_EQ(wire::encode_client_message(client::Register{DeviceId{123456789}, key, sig}).size(), 102u);
}

// The largest relayed payload fills one frame exactly; one byte more is refused untouched.
TEST_F(ClientEncoding, RelayAtTheFrameLimit) {
    // Tag 1, relay length 4 and payload 4,194,299 add up to 4,194,304, the frame limit. The
    // four-byte frame header is not counted in it.
    const Bytes fits(4'194'299, 0xAB);
    ASSERT_TRUE(run(ctx, relay::send(writer, fits)));
    EXPECT_EQ(out.state().output.size(), 4u + wire::kMaxFrame);
    EXPECT_EQ(Bytes(out.state().output.begin(), out.state().output.begin() + 9),
              hex("00 40 00 00 04 FB FF FF 01"));

    out.state().output.clear();
    const Bytes over(4'194'300, 0xAB);
    // The reported size includes tag and relay length: 1 + 4 + 4,194,300 = 4,194,305. Sending the
    // raw payload and sending it as a message must apply the same limit.
    const Status refused = run(ctx, relay::send(writer, over));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), CoreError::frame_too_large(4'194'305));
    const ClientMessage as_message = client::Relay{over};
    EXPECT_EQ(send(as_message).error(), CoreError::frame_too_large(4'194'305));
    // The check has to come before even the frame header is written; a header without its body
    // would make the receiver take later frames for that body.
    EXPECT_TRUE(out.state().output.empty());
    ASSERT_TRUE(send(client::Available{}));  // the link is still usable
    EXPECT_EQ(out.state().output, hex("00 00 00 01 05"));
}

// The expected bytes are spelled out because a round trip alone would still pass if encoder and
// decoder shared a wrong layout. Port 40000 is 2 * 16384 + 56 * 128 + 64, hence C0 B8 02. An
// absent option is a single 00, a present one is 01 and then its fields.
TEST(ServerDecoding, ExamplesRoundTrip) {
    const P2pTicket ticket{seq<16>(1), seq<16>(17), 40000};
    struct Case {
        const char* name;
        ServerMessage m;
        Bytes payload;
    };
    const Case cases[] = {
        {"peer connected, no ticket", server::PeerConnected{}, hex("02 00")},
        {"peer connected with ticket", server::PeerConnected{ticket},
         concat({hex("02 01"), bytes_of(ticket.token), bytes_of(ticket.nonce), hex("C0 B8 02")})},
        {"peer gone", server::PeerGone{}, hex("04")},
        {"rate limited", server::Error{ErrorCode::RateLimited}, hex("06 04")},
        {"registered", server::Registered{DeviceId{999'999'999}}, hex("01 FF 93 EB DC 03")},
        {"relay", server::Relay{hex("01 02 03")}, hex("05 03 01 02 03")},
        {"empty relay", server::Relay{}, hex("05 00")},
        {"candidates", server::PeerCandidates{SocketAddr::ipv4({203, 0, 113, 7}, 40000), {}},
         hex("03 01 00 CB 00 71 07 C0 B8 02 00")},
        {"hello", server::Hello{1, seq<32>(0), hex("AA BB"), seq<32>(32)},
         concat({hex("00 01"), bytes_of(seq<32>(0)), hex("02 AA BB"), bytes_of(seq<32>(32))})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wire::encode_server_message(c.m), c.payload) << c.name;
        const auto back = wire::decode_server_message(ByteView(c.payload));
        ASSERT_TRUE(back) << c.name;
        EXPECT_EQ(*back, c.m) << c.name;
        // Decoding from an owned buffer must give the same message as decoding from a view. The
        // explicit copy keeps the row's payload intact.
        const auto owned = wire::decode_server_message(Bytes(c.payload));
        ASSERT_TRUE(owned) << c.name;
        EXPECT_EQ(*owned, c.m) << c.name;
    }
}

// Integers may be padded, so 84 00 is still tag 4, but a u32 must end within five bytes. The first
// four carry 28 bits, which leaves 4 for the fifth: 0F passes and 10 does not. Port FF FF 04 is
// 127 + 127 * 128 + 4 * 16384 = 81,919, above 65,535.
TEST(ServerDecoding, EveryCheck) {
    struct Case {
        const char* name;
        Bytes payload;
        bool ok;
    };
    // Count C0 84 3D is 1,000,000 with a single address behind it, so decoding has to fail.
    // Leftover bytes are refused just like missing ones. An empty signature passes because this
    // decoder does not check the signature's length.
    const Case cases[] = {
        {"peer gone", hex("04"), true},
        {"byte left over", hex("04 00"), false},
        {"tag above 6", hex("07"), false},
        {"code above 6", hex("06 07"), false},
        {"option byte 2", hex("02 02"), false},
        {"missing id", hex("01"), false},
        {"empty", Bytes(), false},
        {"tag in two bytes", hex("84 00"), true},
        {"u32 fifth byte above 0F", hex("01 FF FF FF FF 10"), false},
        {"u32 fifth byte 0F", hex("01 FF FF FF FF 0F"), true},
        {"tag of six bytes", hex("84 80 80 80 80 00"), false},
        {"udp port above u16", concat({hex("02 01"), Bytes(32, 0), hex("FF FF 04")}), false},
        {"ticket cut short", concat({hex("02 01"), Bytes(20, 0)}), false},
        {"address kind 2", hex("03 01 02 00 00 00 00 00 00"), false},
        {"candidates: count far above the bytes", hex("03 00 C0 84 3D 00 7F 00 00 01 D8 36"), false},
        {"candidates: v6", concat({hex("03 00 01 01"), Bytes(16, 0), hex("01")}), true},
        {"relay longer than the frame", hex("05 04 01 02 03"), false},
        {"relay with a byte left over", hex("05 01 01 02"), false},
        {"hello: short signature accepted here",
         concat({hex("00 01"), Bytes(32, 1), hex("00"), Bytes(32, 2)}), true},
        {"hello: nonce cut short", concat({hex("00 01"), Bytes(32, 1), hex("00"), Bytes(31, 2)}), false},
    };
    for (const auto& c : cases) {
        const auto r = wire::decode_server_message(ByteView(c.payload));
        EXPECT_EQ(r.has_value(), c.ok) << c.name;
        if (!r) {
            EXPECT_EQ(r.error(), CoreError::malformed()) << c.name;
        }
        EXPECT_EQ(wire::decode_server_message(Bytes(c.payload)).has_value(), c.ok) << c.name;
    }
    // The table shows only that 84 00 decodes; this shows that it yields the same message as 04.
    const auto gone = wire::decode_server_message(ByteView(hex("84 00")));
    EXPECT_TRUE(std::holds_alternative<server::PeerGone>(*gone));
}

TEST(ServerDecoding, ErrorCodeTextsAndRenderings) {
    const std::pair<ErrorCode, const char*> texts[] = {
        {ErrorCode::TargetOffline, "o dispositivo de destino não está online"},
        {ErrorCode::TargetBusy, "o dispositivo de destino já está em outra sessão"},
        {ErrorCode::AlreadyRegistered, "este ID já está registrado em outra conexão"},
        {ErrorCode::IdentityMismatch, "a prova de posse do ID não confere"},
        {ErrorCode::RateLimited, "limite de tentativas atingido; aguarde um pouco"},
        {ErrorCode::Protocol, "violação de protocolo"},
        {ErrorCode::Replaced, "outra instância deste dispositivo assumiu o ID"},
    };
    for (const auto& [code, text] : texts) EXPECT_EQ(wire::fmt_error_code(code), text);

    const P2pTicket ticket{seq<16>(0), seq<16>(16), 40000};
    // Both strings already hold their first number, so the loops start at 1 and 17 and put the
    // separator before each further one.
    std::string token = "[0", nonce = "[16";
    for (int i = 1; i < 16; ++i) token += ", " + std::to_string(i);
    for (int i = 17; i < 32; ++i) nonce += ", " + std::to_string(i);
    token += "]";
    nonce += "]";
    std::string zeros32 = "[0";
    for (int i = 1; i < 32; ++i) zeros32 += ", 0";
    zeros32 += "]";
    std::array<std::uint8_t, 16> v6{};
    v6[0] = 0x20;
    v6[1] = 0x01;
    v6[2] = 0x0d;
    v6[3] = 0xb8;
    v6[15] = 1;
    const std::pair<ServerMessage, std::string> renderings[] = {
        {server::Registered{DeviceId{123456789}}, "Registered { id: DeviceId(123456789) }"},
        {server::Error{ErrorCode::TargetBusy}, "Error(TargetBusy)"},
        {server::PeerGone{}, "PeerGone"},
        {server::Relay{hex("01 02 FF")}, "Relay([1, 2, 255])"},
        {server::Relay{}, "Relay([])"},
        {server::PeerConnected{}, "PeerConnected { p2p: None }"},
        {server::PeerConnected{ticket}, "PeerConnected { p2p: Some(P2pTicket { token: " + token +
                                            ", nonce: " + nonce + ", udp_port: 40000 }) }"},
        {server::PeerCandidates{SocketAddr::ipv4({203, 0, 113, 7}, 40000),
                                {SocketAddr::ipv4({192, 168, 0, 10}, 51000)}},
         "PeerCandidates { public: Some(203.0.113.7:40000), local: [192.168.0.10:51000] }"},
        {server::PeerCandidates{std::nullopt, {SocketAddr::ipv6(v6, 7), SocketAddr::ipv4({10, 0, 0, 1}, 1)}},
         "PeerCandidates { public: None, local: [[2001:db8::1]:7, 10.0.0.1:1] }"},
        {server::Hello{1, {}, hex("07"), {}},
         "Hello { version: 1, public_key: " + zeros32 + ", signature: [7], nonce: " + zeros32 + " }"},
    };
    for (const auto& [m, text] : renderings) EXPECT_EQ(wire::debug_server_message(m), text);
}

}  // namespace
