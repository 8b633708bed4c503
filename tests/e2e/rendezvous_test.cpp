// What telvano-rendezvous does for the two sides it pairs: registration checks, pairing and its
// refusals, tickets, relaying in order, candidates with the probed public address, the end of a
// pairing, and clients that leave at any step.

#include "support/rendezvous.hpp"

#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <functional>

#include "host/host.hpp"
#include "host/relay.hpp"
#include "support/async_run.hpp"
#include "telvano/core/crypto/id.hpp"
#include "telvano/core/socket_addr.hpp"
#include "telvano/core/wire/link.hpp"

namespace {

using namespace telvano;
using core::ServerMessage;
using test::Rendezvous;
using test::run_for;

// One client's end of a link to the server. Each call finishes its operation through run_for
// before the test goes on, so the steps of a test happen in the order written. Destroying a Peer
// closes its connection, which is how the tests make a client leave.
struct Peer {
    app::relay::ServerLink link;

    void send(asio::io_context& ctx, const core::ClientMessage& m) {
        auto r = run_for(ctx, core::relay::send_to_server(link.writer, m));
        if (!r) throw std::runtime_error(r.error().message());
    }
    // A failed read throws and so ends the test; a comparison on the result only ever sees a real
    // message.
    ServerMessage next(asio::io_context& ctx) {
        auto m = run_for(ctx, core::relay::recv_from_server(link.reader));
        if (!m) throw std::runtime_error(m.error().message());
        return std::move(*m);
    }
    // Keeps the failure as a value, for a test that expects the link to be closed.
    core::Result<ServerMessage> try_next(asio::io_context& ctx) {
        return run_for(ctx, core::relay::recv_from_server(link.reader));
    }
};

// Tests declare their peers after the fixture, so the links are destroyed before the io_context
// they were made on.
struct Fixture {
    explicit Fixture(std::vector<std::string> args = {}) : server(std::move(args)) {}

    // The link comes back with the server's nonce already in it, which a registration has to sign.
    // The client is neither registered nor paired yet.
    Peer hello() {
        auto link = run_for(ctx, app::relay::connect(server.address(), std::nullopt));
        if (!link) throw std::runtime_error(link.error().message());
        return Peer{std::move(*link)};
    }
    // Returns once the server has accepted the registration, so a technician may ask for this ID
    // straight away. A refusal or a closed link throws.
    Peer host(const core::DeviceIdentity& identity) {
        Peer p = hello();
        std::atomic<bool> registered = false;
        auto r = run_for(ctx, app::host::register_device(p.link, identity, registered));
        if (!r) throw std::runtime_error(r.error().text());
        return p;
    }
    // Only sends the request. Its outcome, a pairing or a refusal, is the first message the caller
    // reads with next().
    Peer technician(core::DeviceId target) {
        Peer p = hello();
        p.send(ctx, core::client::Connect{target});
        return p;
    }

    // Declared first and so destroyed last: the server is still there while the context goes.
    Rendezvous server;
    asio::io_context ctx;
    core::DeviceIdentity identity = core::identity::generate_device_key();
};

// Throws on any other message, so a bare call serves as a check. The reference points into `m`:
// with a temporary, copy what you need in the same expression, as the callers do with `p2p`.
const core::server::PeerConnected& connected(const ServerMessage& m) {
    const auto* p = std::get_if<core::server::PeerConnected>(&m);
    if (!p) throw std::runtime_error("esperava PeerConnected, veio " + core::wire::debug_server_message(m));
    return *p;
}

const ServerMessage gone = core::server::PeerGone{};
ServerMessage error(core::ErrorCode code) {
    return core::server::Error{code};
}

TEST(Rendezvous, PairsRefusesRelaysInOrderAndEndsPairings) {
    Fixture f;
    // No device has registered yet, so the ID is unknown to the server.
    Peer early = f.technician(f.identity.device_id());
    EXPECT_EQ(early.next(f.ctx), error(core::ErrorCode::TargetOffline));

    Peer host = f.host(f.identity);
    Peer tech = f.technician(f.identity.device_id());
    const auto tech_ticket = connected(tech.next(f.ctx)).p2p;
    const auto host_ticket = connected(host.next(f.ctx)).p2p;
    // The lines below dereference both tickets, so the test must stop here if one is absent.
    ASSERT_TRUE(tech_ticket && host_ticket);
    // The nonce is common to the pairing, while each side has a token of its own.
    EXPECT_EQ(host_ticket->nonce, tech_ticket->nonce);
    EXPECT_NE(host_ticket->token, tech_ticket->token);
    EXPECT_EQ(host_ticket->udp_port, f.server.udp_port());

    // A refusal leaves the link open: this same client asks again twice further down.
    Peer second = f.technician(f.identity.device_id());
    EXPECT_EQ(second.next(f.ctx), error(core::ErrorCode::TargetBusy));

    // The first byte gives the order and the second the sender, 1 for the host and 2 for the
    // technician, so a swapped or misdirected message shows. All six are sent before any is read.
    for (std::uint8_t i = 0; i < 3; ++i) {
        host.send(f.ctx, core::client::Relay{{i, 1}});
        tech.send(f.ctx, core::client::Relay{{i, 2}});
    }
    for (std::uint8_t i = 0; i < 3; ++i) {
        EXPECT_EQ(tech.next(f.ctx), ServerMessage(core::server::Relay{{i, 1}}));
        EXPECT_EQ(host.next(f.ctx), ServerMessage(core::server::Relay{{i, 2}}));
    }

    // The technician leaves: the device hears of it, and is busy until it says it is free.
    { Peer leaving = std::move(tech); }
    // Reading this first proves the server has ended the pairing, so the refusal that follows
    // comes from the missing Available and not from the old technician.
    EXPECT_EQ(host.next(f.ctx), gone);
    second.send(f.ctx, core::client::Connect{f.identity.device_id()});
    EXPECT_EQ(second.next(f.ctx), error(core::ErrorCode::TargetBusy));
    host.send(f.ctx, core::client::Available{});
    second.send(f.ctx, core::client::Connect{f.identity.device_id()});
    connected(second.next(f.ctx));
    connected(host.next(f.ctx));

    // The device leaves: the technician hears of it.
    { Peer leaving = std::move(host); }
    EXPECT_EQ(second.next(f.ctx), gone);
}

TEST(Rendezvous, ExchangesCandidatesWithTheAddressesTheProbesCameFrom) {
    Fixture f;
    Peer host = f.host(f.identity);
    Peer tech = f.technician(f.identity.device_id());
    const auto tech_ticket = *connected(tech.next(f.ctx)).p2p;
    const auto host_ticket = *connected(host.next(f.ctx)).p2p;

    const asio::ip::udp::endpoint server_udp(asio::ip::address_v4::loopback(), f.server.udp_port());
    // Port 0 lets the system choose a free port. Binding to loopback rather than to any address
    // matters, because local_endpoint() is compared below with the address the server saw.
    asio::ip::udp::socket host_udp(f.ctx, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    asio::ip::udp::socket tech_udp(f.ctx, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    // A probe is 20 bytes: the four letters, then the 16 bytes of the token at offsets 4 to 19.
    const auto probe = [&](asio::ip::udp::socket& s, const std::array<std::uint8_t, 16>& token) {
        std::array<std::uint8_t, 20> datagram{'T', 'V', 'P', '1'};
        std::copy(token.begin(), token.end(), datagram.begin() + 4);
        s.send_to(asio::buffer(datagram), server_udp);
    };
    // The probes go out before the candidates, whose answers must carry the addresses these came
    // from.
    probe(host_udp, host_ticket.token);
    probe(tech_udp, tech_ticket.token);

    // Sample addresses that the test never contacts. One side lists one and the other two, so
    // lists given to the wrong side would not compare equal.
    const std::vector<core::SocketAddr> host_local = {core::SocketAddr::ipv4({192, 168, 0, 10}, 51000)};
    const std::vector<core::SocketAddr> tech_local = {core::SocketAddr::ipv4({10, 0, 0, 7}, 40000),
                                                      core::SocketAddr::ipv4({10, 0, 0, 8}, 40001)};
    host.send(f.ctx, core::client::Candidates{host_local});
    tech.send(f.ctx, core::client::Candidates{tech_local});
    // Each side gets the other's data: the address comes from the UDP probe, the list from the
    // Candidates message, unchanged and in order.
    EXPECT_EQ(host.next(f.ctx), ServerMessage(core::server::PeerCandidates{
                                    core::endpoint_addr(tech_udp.local_endpoint()), tech_local}));
    EXPECT_EQ(tech.next(f.ctx), ServerMessage(core::server::PeerCandidates{
                                    core::endpoint_addr(host_udp.local_endpoint()), host_local}));
}

TEST(Rendezvous, RefusesAProofThatDoesNotMatchTheId) {
    Fixture f;
    Peer p = f.hello();
    // A valid signature, but by a key whose ID is another.
    const core::DeviceIdentity other = core::identity::generate_device_key();
    // Signing this link's own nonce keeps the signature itself valid, which leaves the ID as the
    // only mismatch.
    const auto sig = core::id::sign_registration(other, p.link.server_nonce);
    p.send(f.ctx, core::client::Register{f.identity.device_id(), other.public_key(),
                                         core::Bytes(sig.begin(), sig.end())});
    EXPECT_EQ(p.next(f.ctx), error(core::ErrorCode::IdentityMismatch));
    // Unlike a refused Connect, a refused proof also ends the connection.
    EXPECT_EQ(p.try_next(f.ctx).error(), core::CoreError::closed());
}

// Pairing still succeeds without tickets; only the `p2p` field is empty on both sides.
TEST(Rendezvous, WithoutTicketsPeerConnectedOffersNoDirectPath) {
    Fixture f({"--no-ticket"});
    Peer host = f.host(f.identity);
    Peer tech = f.technician(f.identity.device_id());
    EXPECT_FALSE(connected(tech.next(f.ctx)).p2p);
    EXPECT_FALSE(connected(host.next(f.ctx)).p2p);
}

// A client on a bare connection, for what the link helpers would not send.
struct RawClient {
    // Uses blocking calls throughout, so nothing has to run the io_context. Errors are thrown.
    explicit RawClient(Fixture& f) : socket(f.ctx) {
        socket.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), f.server.port()));
    }
    void send(const core::ClientMessage& m) { send_frame(core::wire::encode_client_message(m)); }
    // Takes raw bytes so that a test can send a well-framed payload that is no valid message.
    void send_frame(const core::Bytes& payload) {
        const auto header = core::wire::detail::frame_header(static_cast<std::uint32_t>(payload.size()));
        asio::write(socket, asio::buffer(header));
        asio::write(socket, asio::buffer(payload));
    }
    ServerMessage next() {
        std::array<std::uint8_t, 4> header{};
        asio::read(socket, asio::buffer(header));
        // The header is the payload's length, highest byte first: 0, 0, 1, 4 gives 256 + 4 = 260
        // bytes. The bytes are widened before the shift, since a first byte of 128 or more shifted
        // by 24 would not fit an int.
        core::Bytes payload((std::size_t(header[0]) << 24) | (std::size_t(header[1]) << 16) |
                            (std::size_t(header[2]) << 8) | header[3]);
        asio::read(socket, asio::buffer(payload));
        auto m = core::wire::decode_server_message(core::ByteView(payload));
        if (!m) throw std::runtime_error(m.error().message());
        return std::move(*m);
    }

    asio::ip::tcp::socket socket;
};

// Each client leaves (its connection closes) at one step of its exchange with the server; the
// server goes on serving others, and ends cleanly when the test stops it.
TEST(Rendezvous, OutlivesClientsThatLeaveAtAnyStep) {
    using Leave = std::function<void(Fixture&)>;
    // `server_args` starts the row's own server; `leave` plays the client, which is gone once it
    // returns.
    struct Row {
        const char* name;
        std::vector<std::string> server_args;
        Leave leave;
    };
    const Row rows[] = {
        {"before a word", {}, [](Fixture& f) { RawClient c(f); }},
        {"after an undecodable first frame", {}, [](Fixture& f) { RawClient(f).send_frame({7}); }},
        {"after a hello of another version",
         {},
         [](Fixture& f) {
             RawClient c(f);
             c.send(core::client::Hello{2, {}});
             // Waiting for the answer makes sure the server has dealt with the hello before the
             // connection closes.
             EXPECT_EQ(c.next(), error(core::ErrorCode::Protocol));
         }},
        {"after the hello", {}, [](Fixture& f) { f.hello(); }},
        {"after a message that is neither registration nor connection",
         {},
         [](Fixture& f) {
             Peer p = f.hello();
             p.send(f.ctx, core::client::Available{});
             EXPECT_EQ(p.next(f.ctx), error(core::ErrorCode::Protocol));
         }},
        {"after a refused proof",
         {},
         [](Fixture& f) {
             // Leaves without reading the refusal, so the server may be answering a client that
             // has already gone.
             Peer p = f.hello();
             const core::DeviceIdentity other = core::identity::generate_device_key();
             const auto sig = core::id::sign_registration(other, p.link.server_nonce);
             p.send(f.ctx, core::client::Register{f.identity.device_id(), other.public_key(),
                                                  core::Bytes(sig.begin(), sig.end())});
         }},
        {"after its registration", {}, [](Fixture& f) { f.host(f.identity); }},
        {"after an injected answer to its registration",
         {"--inject", "register*1=error:RateLimited"},
         [](Fixture& f) { EXPECT_THROW(f.host(f.identity), std::runtime_error); }},
        {"after an injected close at its registration",
         {"--inject", "register*1=close"},
         [](Fixture& f) { EXPECT_THROW(f.host(f.identity), std::runtime_error); }},
        {"after a refused connection",
         {},
         [](Fixture& f) {
             Peer tech = f.technician(f.identity.device_id());
             EXPECT_EQ(tech.next(f.ctx), error(core::ErrorCode::TargetOffline));
         }},
        {"a technician once paired",
         {},
         [](Fixture& f) {
             // The host reads nothing until the technician has gone, yet the pairing must still
             // arrive before the news of its end. The technician's candidates alone bring the host
             // no message in between.
             Peer host = f.host(f.identity);
             {
                 Peer tech = f.technician(f.identity.device_id());
                 connected(tech.next(f.ctx));
                 tech.send(f.ctx, core::client::Candidates{});
             }
             connected(host.next(f.ctx));
             EXPECT_EQ(host.next(f.ctx), gone);
         }},
        {"a device once paired",
         {},
         [](Fixture& f) {
             // The host is destroyed as the lambda returns, just after sending; the technician is
             // handed out and outlives it. What the host sent last must still be delivered, ahead
             // of PeerGone.
             Peer tech = [&] {
                 Peer host = f.host(f.identity);
                 Peer t = f.technician(f.identity.device_id());
                 connected(host.next(f.ctx));
                 host.send(f.ctx, core::client::Relay{{1}});
                 return t;
             }();
             connected(tech.next(f.ctx));
             EXPECT_EQ(tech.next(f.ctx), ServerMessage(core::server::Relay{{1}}));
             EXPECT_EQ(tech.next(f.ctx), gone);
         }},
    };
    // A new server for each row keeps one row's arguments and leftovers from the next.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Fixture f(row.server_args);
        row.leave(f);
        // A fresh identity avoids depending on what the row did with the fixture's ID. In the
        // `register*1` rows this is the second registration, which must go through because the
        // injected fault applies to the first alone.
        const core::DeviceIdentity device = core::identity::generate_device_key();
        Peer host = f.host(device);
        Peer tech = f.technician(device.device_id());
        connected(tech.next(f.ctx));
        connected(host.next(f.ctx));
    }
}

}  // namespace
