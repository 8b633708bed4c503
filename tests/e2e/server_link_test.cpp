// The host's server link against the real telvano-rendezvous on loopback: connection, the
// server's proof of identity, registration, every way these fail, and the relay on the link.

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <regex>

#include "host/host.hpp"
#include "host/relay.hpp"
#include "host/server_key.hpp"
#include "support/async_run.hpp"
#include "support/log_capture.hpp"
#include "support/rendezvous.hpp"
#include "telvano/core/crypto/crypto.hpp"
#include "telvano/core/crypto/id.hpp"
#include "telvano/core/wire/link.hpp"

namespace {

using namespace telvano;
using namespace std::chrono_literals;
using test::Rendezvous;
using test::run_for;

// The key the test server signs with by default. A server started with "--signature foreign"
// presents another one, so pinning this key makes that server fail as a mismatch.
app::host::ServerKey fixture_key() {
    return *app::host::parse_server_key(test::server_public_key_hex());
}

// Each call gives a fresh identity. A test that needs two links under one device ID has to share a
// single result, as the takeover test does.
std::shared_ptr<const core::DeviceIdentity> new_identity() {
    return std::make_shared<const core::DeviceIdentity>(core::identity::generate_device_key());
}

// How far link_and_register got. If opening the link fails, error is set and link is empty; if
// registration fails, both are set; on success there is a link and no error. Check error before
// dereferencing link.
struct Linked {
    std::optional<app::relay::ServerLink> link;
    std::optional<app::Error> error;
    bool registered = false;
};

// Opens a link and registers on it, as the host does before it waits for technicians.
Linked link_and_register(asio::io_context& ctx, const std::string& server,
                         std::optional<app::host::ServerKey> key, const core::DeviceIdentity& identity) {
    // The lambda captures by reference, and its coroutine reaches those captures through the
    // closure object. That temporary lives until the end of the full return expression, so it
    // outlasts the run that run_for drives.
    return run_for(ctx, [&]() -> asio::awaitable<Linked> {
        Linked out;
        std::atomic<bool> registered = false;
        // With no key the server is accepted on any valid signature; with one, the key it presents
        // must also match.
        auto link = co_await app::host::open_link(server, key);
        if (!link) {
            out.error = std::move(link.error());
            co_return out;
        }
        // No early return here, unlike a failed open: a refused registration still hands back the
        // link and the flag, so that a test can check the flag stayed false.
        if (auto r = co_await app::host::register_device(*link, identity, registered); !r) {
            out.error = std::move(r.error());
        }
        out.registered = registered;
        // Moved out so that the link outlives the coroutine. The takeover test needs the first
        // link still held when the second one registers.
        out.link.emplace(std::move(*link));
        co_return out;
    }());
}

// A technician's side on the test server: the hello, then Connect to the device.
app::relay::ServerLink technician(asio::io_context& ctx, const std::string& server, core::DeviceId target) {
    // Failures here throw instead of using ASSERT_*, because gtest's fatal assertions return
    // without a value and so do not compile in a function that returns one.
    auto link = run_for(ctx, app::relay::connect(server, fixture_key()));
    if (!link) throw std::runtime_error(link.error().message());
    // No answer is awaited. Whatever the server replies to Connect stays unread on the link, for
    // the caller to take with next_message.
    auto sent = run_for(ctx, core::relay::send_to_server(link->writer, core::client::Connect{target}));
    if (!sent) throw std::runtime_error(sent.error().message());
    return std::move(*link);
}

// Takes exactly one message and throws if the link gives an error. A test that expects the link to
// be closed has to call recv_from_server itself.
core::ServerMessage next_message(asio::io_context& ctx, app::relay::ServerLink& link) {
    auto m = run_for(ctx, core::relay::recv_from_server(link.reader));
    if (!m) throw std::runtime_error(m.error().message());
    return std::move(*m);
}

std::string own_id_field(const core::DeviceIdentity& identity) {
    return "info registrado no servidor id=\"" + core::id::fmt_device_id(identity.device_id()) + "\"";
}

TEST(ServerLink, RegistersWithThePinnedKeyOverIpv4AndIpv6) {
    // Port 0 lets the system choose a free port; server.address() then gives the one to connect
    // to.
    for (const char* listen : {"127.0.0.1:0", "[::1]:0"}) {
        test::LogCapture logs;
        Rendezvous server({}, listen);
        asio::io_context ctx;
        const auto identity = new_identity();
        Linked r = link_and_register(ctx, server.address(), fixture_key(), *identity);
        // Must stay fatal: the lines below dereference r.link, which is sure to be set when there
        // is no error. The streamed text is evaluated on failure, when r.error does hold a value.
        ASSERT_FALSE(r.error) << listen << ": " << r.error->text();
        EXPECT_TRUE(r.registered);
        EXPECT_EQ(r.link->server_addr.to_string(), server.address());
        // Comparing the whole list also proves that nothing else was logged by the relay, such as
        // the warning about a key that is not pinned.
        EXPECT_EQ(logs.lines("telvano_app::relay"),
                  std::vector<std::string>{"info identidade do servidor verificada (chave fixada)"});
        EXPECT_EQ(logs.lines("telvano_app::host"), std::vector<std::string>{own_id_field(*identity)});
    }
}

TEST(ServerLink, WithoutAPinnedKeyAnyValidServerIsAcceptedWithAWarning) {
    // The second server signs with a key of its own, which the warning shows.
    for (const bool foreign : {false, true}) {
        test::LogCapture logs;
        Rendezvous server(foreign ? std::vector<std::string>{"--signature", "foreign"}
                                  : std::vector<std::string>{});
        asio::io_context ctx;
        const auto identity = new_identity();
        Linked r = link_and_register(ctx, server.address(), std::nullopt, *identity);
        ASSERT_FALSE(r.error) << r.error->text();
        EXPECT_TRUE(r.registered);
        const auto relay_lines = logs.lines("telvano_app::relay");
        ASSERT_EQ(relay_lines.size(), 1u);
        // The group takes 64 hex digits, a 32-byte key. Being static, the pattern is compiled once
        // for both passes.
        static const std::regex warning(
            "warning chave do servidor NÃO fixada; conectado sem verificar identidade. Chave apresentada: "
            "([0-9a-f]{64})");
        std::smatch m;
        // The match results point into relay_lines[0], so that string has to be a named local that
        // outlives m; matching on a temporary would leave m[1] dangling.
        ASSERT_TRUE(std::regex_match(relay_lines[0], m, warning)) << relay_lines[0];
        // Both directions are checked: with foreign false the key shown must equal the fixture's,
        // with foreign true it must differ.
        EXPECT_EQ(m[1].str() == test::server_public_key_hex(), !foreign);
        EXPECT_EQ(logs.lines("telvano_app::host"), std::vector<std::string>{own_id_field(*identity)});
    }
}

// Every way the connection, the hello or the registration fails, with the error the host gets
// and whether that error ends the host for good.
TEST(ServerLink, EachFailureGivesItsError) {
    // Context put before errors met while connecting and during the hello. The rows that fail at
    // registration expect their text without it.
    const std::string ctx_ = "conectando ao servidor {server}: ";
    struct Row {
        const char* name;
        std::vector<std::string> server_args;
        // False passes no key at all. The invalid key shows the difference: unpinned it fails as a
        // cryptographic error and the host may go on, pinned it is reported as a mismatch, which
        // is fatal.
        bool pinned;
        std::string error;  // "{server}" stands for the address
        bool fatal;
    };
    const std::string crypto = ctx_ + "falha na verificação criptográfica";
    const std::string mismatch =
        ctx_ + "a chave do servidor não confere com a chave fixada (possível servidor falso)";
    // The same answer can appear twice with a different verdict: Replaced and IdentityMismatch are
    // not fatal in place of the hello, but are fatal as the reply to registration. Keep both rows
    // of such a pair when changing is_fatal.
    const Row rows[] = {
        {"other version",
         {"--hello-version", "2"},
         true,
         ctx_ + "versão de protocolo incompatível (local 1, remoto 2)",
         true},
        {"63-byte signature", {"--signature", "short"}, true, crypto, false},
        {"65-byte signature", {"--signature", "long"}, false, crypto, false},
        {"no signature", {"--signature", "missing"}, true, crypto, false},
        {"bad signature", {"--signature", "bad"}, false, crypto, false},
        {"key not a valid point", {"--signature", "invalid-key"}, false, crypto, false},
        {"foreign key, pinned", {"--signature", "foreign"}, true, mismatch, true},
        {"invalid key, pinned", {"--signature", "invalid-key"}, true, mismatch, true},
        {"error in place of hello",
         {"--inject", "hello=error:RateLimited"},
         true,
         ctx_ + "servidor recusou: limite de tentativas atingido; aguarde um pouco",
         false},
        // Nothing a server says before it has proved its identity ends the host for good.
        {"takeover before hello",
         {"--inject", "hello=error:Replaced"},
         true,
         ctx_ + "servidor recusou: outra instância deste dispositivo assumiu o ID",
         false},
        {"proof refused before hello",
         {"--inject", "hello=error:IdentityMismatch"},
         false,
         ctx_ + "servidor recusou: a prova de posse do ID não confere",
         false},
        {"registered in place of hello",
         {"--inject", "hello=registered"},
         true,
         ctx_ + "mensagem inesperada nesta etapa do protocolo",
         false},
        {"closed instead of hello",
         {"--inject", "hello=close"},
         true,
         ctx_ + "conexão encerrada pelo outro lado",
         false},
        {"hello cut midway",
         {"--inject", "hello=cut"},
         true,
         ctx_ + "conexão encerrada pelo outro lado",
         false},
        {"undecodable hello",
         {"--inject", "hello=malformed"},
         true,
         ctx_ + "mensagem inválida ou corrompida",
         false},
        {"oversized hello",
         {"--inject", "hello=oversize"},
         true,
         ctx_ + "quadro excede o tamanho máximo permitido (4194305 bytes)",
         false},
        {"closed after hello",
         {"--inject", "register=close"},
         true,
         "conexão encerrada pelo outro lado",
         false},
        {"registration cut midway",
         {"--inject", "register=cut"},
         true,
         "conexão encerrada pelo outro lado",
         false},
        {"proof refused",
         {"--inject", "register=error:IdentityMismatch"},
         true,
         "registro recusado: a prova de posse do ID não confere",
         true},
        {"taken over at registration",
         {"--inject", "register=error:Replaced"},
         true,
         "registro recusado: outra instância deste dispositivo assumiu o ID",
         true},
        {"already registered",
         {"--inject", "register=error:AlreadyRegistered"},
         true,
         "registro recusado: este ID já está registrado em outra conexão",
         false},
        {"peer connected in place of registered",
         {"--inject", "register=peer-connected"},
         true,
         "mensagem inesperada nesta etapa do protocolo",
         false},
    };
    for (const Row& row : rows) {
        // A new server and a new identity for each row, so an injected fault or a leftover
        // registration cannot affect the next one.
        Rendezvous server(row.server_args);
        asio::io_context ctx;
        const auto identity = new_identity();
        Linked r = link_and_register(ctx, server.address(),
                                     row.pinned ? std::optional(fixture_key()) : std::nullopt, *identity);
        ASSERT_TRUE(r.error) << row.name;
        // The braces are escaped because a regex reads them as a repeat count. Rows without the
        // placeholder pass through unchanged and are compared as they are.
        EXPECT_EQ(r.error->text(),
                  std::regex_replace(row.error, std::regex("\\{server\\}"), server.address()))
            << row.name;
        EXPECT_EQ(app::host::is_fatal(*r.error), row.fatal) << row.name;
        EXPECT_FALSE(r.registered) << row.name;
    }
}

TEST(ServerLink, ConnectionFailuresCarryTheConfiguredAddress) {
    // A port nobody listens on: bound once to find a free one, then released.
    asio::io_context ctx;
    // Binding to port 0 picks a free port. It has to be read before close(), after which the
    // acceptor has no endpoint, and closed before the loop, or the connection would be accepted
    // instead of refused.
    asio::ip::tcp::acceptor probe(ctx, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const std::string refused = "127.0.0.1:" + std::to_string(probe.local_endpoint().port());
    probe.close();
    // In order: an address without a port, a name without a port, a refused connection, a name
    // that cannot resolve (.invalid is reserved for that) and a port that is not a number. All
    // must surface as Io errors.
    for (const std::string& server :
         {std::string("127.0.0.1"), std::string("localhost"), refused,
          std::string("telvano-nao-existe.invalid:7000"), std::string("[::1]:porta")}) {
        // The temporary shared_ptr lives until the end of this statement, so the identity
        // reference stays valid for the whole call.
        Linked r = link_and_register(ctx, server, fixture_key(), *new_identity());
        ASSERT_TRUE(r.error) << server;
        // The front of the chain is the outermost context, and it must repeat the address exactly
        // as configured, even when it could not be parsed or resolved.
        EXPECT_EQ(r.error->chain().front(), "conectando ao servidor " + server);
        ASSERT_TRUE(r.error->core()) << server;
        EXPECT_EQ(r.error->core()->kind(), core::CoreError::Kind::Io) << server << ": " << r.error->text();
        EXPECT_FALSE(app::host::is_fatal(*r.error));
    }
}

TEST(ServerLink, RegisteredWithAnotherIdIsAcceptedAndLogsOurs) {
    test::LogCapture logs;
    // The server confirms with an ID that is not the host's. The expected log line is built from
    // the host's identity, so it would differ if the host logged the ID from the reply.
    Rendezvous server({"--inject", "register=registered:123456789"});
    asio::io_context ctx;
    const auto identity = new_identity();
    Linked r = link_and_register(ctx, server.address(), fixture_key(), *identity);
    ASSERT_FALSE(r.error) << r.error->text();
    EXPECT_TRUE(r.registered);
    EXPECT_EQ(logs.lines("telvano_app::host"), std::vector<std::string>{own_id_field(*identity)});
}

TEST(ServerLink, ASecondInstanceTakesTheIdOver) {
    Rendezvous server;
    asio::io_context ctx;
    const auto identity = new_identity();
    Linked first = link_and_register(ctx, server.address(), fixture_key(), *identity);
    ASSERT_FALSE(first.error) << first.error->text();
    Linked second = link_and_register(ctx, server.address(), fixture_key(), *identity);
    ASSERT_FALSE(second.error) << second.error->text();

    // The replaced link first delivers the reason and then closes, so this message has to be read
    // before the check for closure below.
    EXPECT_EQ(next_message(ctx, *first.link),
              core::ServerMessage(core::server::Error{core::ErrorCode::Replaced}));
    // Read directly, since next_message would throw on the closed link that is expected here.
    auto after = run_for(ctx, core::relay::recv_from_server(first.link->reader));
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(), core::CoreError::closed());

    // The ID now leads to the second link.
    auto tech = technician(ctx, server.address(), identity->device_id());
    EXPECT_TRUE(std::holds_alternative<core::server::PeerConnected>(next_message(ctx, *second.link)));
}

// A registered host and a technician paired with it.
struct Session {
    // The default member initializers, identity included, have run before this body, so the
    // constructor can register at once.
    explicit Session(std::vector<std::string> server_args = {}) : server(std::move(server_args)) {
        Linked r = link_and_register(ctx, server.address(), fixture_key(), *identity);
        if (r.error) throw std::runtime_error(r.error->text());
        host.emplace(std::move(*r.link));
    }
    // Consumes PeerConnected on both links, so that the next thing either side reads is relayed
    // payload. Skipping one would make the first recv meet a control message.
    void pair() {
        tech.emplace(technician(ctx, server.address(), identity->device_id()));
        if (!std::holds_alternative<core::server::PeerConnected>(next_message(ctx, *tech)) ||
            !std::holds_alternative<core::server::PeerConnected>(next_message(ctx, *host))) {
            throw std::runtime_error("sem PeerConnected");
        }
    }

    Rendezvous server;
    // Declared before host and tech so that both links are destroyed before the io_context they
    // run on.
    asio::io_context ctx;
    std::shared_ptr<const core::DeviceIdentity> identity = new_identity();
    std::optional<app::relay::ServerLink> host;
    std::optional<app::relay::ServerLink> tech;
};

core::Bytes pattern(std::size_t n) {
    core::Bytes b(n);
    // Bytes run 7, 138, 13 (269 - 256) and so on. As 131 is odd, 256 consecutive bytes all differ,
    // so lost or shifted data shows up unless the shift is a multiple of 256.
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return b;
}

TEST(Relay, TheLargestPayloadPassesAndOneMoreByteIsRefusedUnsent) {
    Session s;
    s.pair();
    // Five bytes below 4 MiB: 4,194,304 - 5. The frame adds those five, so this payload fills the
    // largest frame exactly.
    constexpr std::size_t largest = 4'194'299;
    const core::Bytes big = pattern(largest);
    // The send has to complete before the technician begins to read, as the two calls run one
    // after the other.
    ASSERT_TRUE(run_for(s.ctx, core::relay::send(s.host->writer, big)));
    auto got = run_for(s.ctx, core::relay::recv(s.tech->reader));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(*got == big);

    auto refused = run_for(s.ctx, core::relay::send(s.host->writer, pattern(largest + 1)));
    ASSERT_FALSE(refused);
    // The error gives the size of the frame, not of the payload: 4,194,300 + 5 = 4,194,305, one
    // over the limit.
    EXPECT_EQ(refused.error(), core::CoreError::frame_too_large(4'194'305));
    // Nothing of it reached the link: the next payload arrives whole and next.
    ASSERT_TRUE(run_for(s.ctx, core::relay::send(s.host->writer, core::Bytes{1, 2, 3})));
    got = run_for(s.ctx, core::relay::recv(s.tech->reader));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, (core::Bytes{1, 2, 3}));
}

TEST(Relay, AReadAbandonedMidFrameResumesWhereItStopped) {
    // Once registered, the server sends half a Relay frame, pauses, then the rest.
    const core::Bytes payload = pattern(1000);
    std::string hex;
    for (const std::uint8_t b : payload) hex += fmt::format("{:02x}", b);
    // No pair() here: the server itself sends the Relay frame after registration, so no technician
    // is needed. The payload travels in the argument as two hex digits a byte, 2000 in all.
    Session s({"--inject", "registered=slow-relay:400:" + hex});

    using namespace asio::experimental::awaitable_operators;
    auto raced = run_for(s.ctx, [&]() -> asio::awaitable<bool> {
        // Has to fire within the server's pause. Too early and no part of the frame may have been
        // read; too late and the whole frame has arrived and the receive wins.
        asio::steady_timer timer(co_await asio::this_coro::executor, 150ms);
        // The operator runs both, cancels the one still pending when the other finishes, and
        // returns a variant; index 1 means that the timer won and the receive was cancelled.
        auto r = co_await (core::relay::recv(s.host->reader) || timer.async_wait(asio::use_awaitable));
        co_return r.index() == 1;
    }());
    ASSERT_TRUE(raced) << "the receive should have lost the race";
    // The part already read must be kept in the reader, because the cancelled coroutine and its
    // locals are gone.
    EXPECT_TRUE(s.host->reader.mid_frame());
    // Uses the same reader, which has to carry on from the kept half. Starting afresh would take
    // bytes from the middle of the payload for the start of a frame.
    auto got = run_for(s.ctx, core::relay::recv(s.host->reader));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, payload);
}

}  // namespace
