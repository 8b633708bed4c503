#include "telvano/core/p2p/quic.hpp"

#include <gnutls/x509.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <optional>
#include <thread>

#include "core/async_support.hpp"
#include "core/p2p/p2p_test_support.hpp"
#include "support/log_capture.hpp"
#include "telvano/core/log.hpp"
#include "telvano/core/p2p/punch_packet.hpp"
#include "telvano/core/wire/transport.hpp"

namespace {

quic::Endpoint endpoint_on(const asio::any_io_executor& ex) {
    auto ep = quic::make_endpoint(udp::socket(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
    EXPECT_TRUE(ep.has_value()) << (ep ? "" : ep.error().message());
    return std::move(*ep);
}

quic::Endpoint endpoint(asio::io_context& ctx, quic::EndpointOptions options = {}) {
    auto ep = quic::make_endpoint(loopback_socket(ctx), std::move(options));
    EXPECT_TRUE(ep.has_value()) << (ep ? "" : ep.error().message());
    return std::move(*ep);
}

Bytes random_bytes(std::size_t n) {
    Bytes b(n);
    if (n) randombytes_buf(b.data(), n);
    return b;
}

// g++ 12 cannot brace-initialise a temporary inside a co_await expression; named values instead.
const Bytes kHi{'h', 'i'};

struct Channels {
    Result<quic::QuicChannel> host;
    Result<quic::QuicChannel> tech;
};

// The host accepts while the technician connects; the technician's first frame makes its
// stream visible, as the session handshake's first message does.
awaitable<Channels> open_pair(quic::Endpoint& host, quic::Endpoint& tech,
                              std::chrono::milliseconds limit = 5000ms) {
    auto connect_and_greet = [&]() -> awaitable<Result<quic::QuicChannel>> {
        auto ch = co_await quic::connect(tech, host.local_endpoint(), limit);
        if (ch) {
            if (auto st = co_await quic::send_frame(ch->send_stream, Bytes(kHi)); !st)
                co_return fail(st.error());
        }
        co_return ch;
    };
    auto [h, t] = co_await (quic::accept(host, limit) && connect_and_greet());
    if (h) {
        auto hi = co_await quic::recv_frame(h->recv_stream);
        EXPECT_TRUE(hi.has_value());
        if (hi) {
            EXPECT_EQ(*hi, kHi);
        }
    }
    co_return Channels{std::move(h), std::move(t)};
}

// Two loopback endpoints with a channel open between them.
struct Opened {
    quic::Endpoint& host;
    quic::Endpoint& tech;
    Result<quic::QuicChannel>& h;  // the host's side
    Result<quic::QuicChannel>& t;  // the technician's side
};

// Opens the channel on a context of its own, then runs body(Opened&) there; a channel that does
// not open fails the test.
template <class Body>
void with_channel(Body body, const quic::EndpointOptions& options = {}) {
    asio::io_context ctx;
    run(ctx, [&]() -> awaitable<void> {
        auto host = endpoint(ctx, options);
        auto tech = endpoint(ctx, options);
        auto [h, t] = co_await open_pair(host, tech);
        if (!h || !t) {
            ADD_FAILURE() << "no channel: " << (h ? t.error().message() : h.error().message());
            co_return;
        }
        Opened opened{host, tech, h, t};
        co_await body(opened);
    }());
}

TEST(Quic, FramesBothWaysThenCloseOnRelease) {
    with_channel([](Opened& opened) -> awaitable<void> {
        auto& [host, tech, h, t] = opened;
        EXPECT_EQ(h->connection.remote_endpoint(), tech.local_endpoint());
        EXPECT_EQ(t->connection.remote_endpoint(), host.local_endpoint());

        // Sizes around the framing's edges, then a limit-sized frame, both ways at once.
        const std::vector<std::size_t> sizes{0, 1, 1200, 65'536 + 24, wire::kMaxFrame};
        auto sender = [&](quic::SendStream& s) -> awaitable<std::vector<Bytes>> {
            std::vector<Bytes> sent;
            for (std::size_t n : sizes) {
                sent.push_back(random_bytes(n));
                auto st = co_await quic::send_frame(s, sent.back());
                EXPECT_TRUE(st.has_value()) << n;
            }
            co_return sent;
        };
        auto receiver = [&](quic::RecvStream& r) -> awaitable<std::vector<Bytes>> {
            std::vector<Bytes> got;
            for (std::size_t i = 0; i < sizes.size(); ++i) {
                auto f = co_await quic::recv_frame(r);
                if (!f) {
                    ADD_FAILURE() << f.error().message();
                    break;
                }
                got.push_back(std::move(*f));
            }
            co_return got;
        };
        auto [up, down, up_got, down_got] = co_await (sender(t->send_stream) && sender(h->send_stream) &&
                                                      receiver(h->recv_stream) && receiver(t->recv_stream));
        EXPECT_EQ(up, up_got);
        EXPECT_EQ(down, down_got);

        // Releasing the technician's side ends the stream and then the connection: the host reads
        // the end and can no longer send, long before any idle timeout.
        t = fail(CoreError::closed());
        auto end = co_await quic::recv_frame(h->recv_stream);
        CO_ASSERT(!(end.has_value()));
        EXPECT_EQ(end.error(), CoreError::closed());
        Status after;
        for (int i = 0; i < 50 && after; ++i) {
            after = co_await quic::send_frame(h->send_stream, Bytes(1, 1));
            if (after) co_await sleep_for(10ms);
        }
        CO_ASSERT(!(after.has_value()));
        EXPECT_TRUE(after.error().is(CoreError::Kind::Io)) << after.error().debug();
    });
}

TEST(Quic, FrameLimitOnTheStream) {
    with_channel([](Opened& opened) -> awaitable<void> {
        auto& [host, tech, h, t] = opened;
        // One byte over the limit is refused before anything is written: the stream stays usable.
        auto too_big = co_await quic::send_frame(t->send_stream, Bytes(wire::kMaxFrame + 1));
        CO_ASSERT(!(too_big.has_value()));
        EXPECT_EQ(too_big.error(), CoreError::frame_too_large(wire::kMaxFrame + 1));
        CO_ASSERT((co_await quic::send_frame(t->send_stream, Bytes(1, 7))).has_value());
        auto seven = co_await quic::recv_frame(h->recv_stream);
        CO_ASSERT(seven.has_value());
        EXPECT_EQ(*seven, Bytes{7});

        // An announced length over the limit is refused without reading the payload.
        const std::array<std::uint8_t, 4> header{0x00, 0x40, 0x00, 0x01};
        auto [ec, n] = co_await asio::async_write(t->send_stream, asio::buffer(header),
                                                  asio::experimental::as_tuple(use_awaitable));
        CO_ASSERT(!(ec));
        auto refused = co_await quic::recv_frame(h->recv_stream);
        CO_ASSERT(!(refused.has_value()));
        EXPECT_EQ(refused.error(), CoreError::frame_too_large(wire::kMaxFrame + 1));
    });
}

// Frames whose payload buffers the connection keeps, frames it copies and raw stream writes,
// one after the other, arrive in the order written: copies never land inside or before a kept
// buffer.
TEST(Quic, KeptAndCopiedFramesKeepTheirOrder) {
    with_channel([](Opened& opened) -> awaitable<void> {
        auto& [host, tech, h, t] = opened;
        const std::size_t sizes[] = {100'000, 10, 20'000, 20'000, 0, 3, 70'000, 64 * 1024, 1, 300'000};
        std::vector<Bytes> sent;
        for (std::size_t i = 0; i < std::size(sizes); ++i) {
            sent.push_back(random_bytes(sizes[i]));
            if (i % 3 == 2) {
                // By hand, as bytes on the stream.
                const auto header = wire::detail::frame_header(static_cast<std::uint32_t>(sizes[i]));
                Bytes raw(header.begin(), header.end());
                raw.insert(raw.end(), sent.back().begin(), sent.back().end());
                auto [ec, n] = co_await asio::async_write(t->send_stream, asio::buffer(raw),
                                                          asio::experimental::as_tuple(use_awaitable));
                CO_ASSERT(!ec);
            } else {
                Bytes copy = sent.back();
                CO_ASSERT((co_await quic::send_frame(t->send_stream, std::move(copy))).has_value());
            }
        }
        for (const Bytes& want : sent) {
            auto got = co_await quic::recv_frame(h->recv_stream);
            CO_ASSERT(got.has_value());
            EXPECT_EQ(got->size(), want.size());
            EXPECT_TRUE(*got == want);
        }
        // Kept frames each acknowledged before the next is written: the buffer runs empty with a
        // kept frame last, and the next one starts after it.
        for (int round = 0; round < 3; ++round) {
            Bytes big = random_bytes(40'000 + round);
            Bytes copy = big;
            CO_ASSERT((co_await quic::send_frame(t->send_stream, std::move(copy))).has_value());
            auto got = co_await quic::recv_frame(h->recv_stream);
            CO_ASSERT(got.has_value());
            EXPECT_TRUE(*got == big);
            // Longer than the peer's acknowledgement delay.
            co_await sleep_for(60ms);
        }
    });
}

TEST(Quic, FinishedStreamEndsTheNextFrameWithClosed) {
    // Where the technician's side finishes: between frames, after a length, inside a payload.
    for (std::size_t cut : {std::size_t{0}, std::size_t{4}, std::size_t{4 + 500}}) {
        SCOPED_TRACE(cut);
        with_channel([cut](Opened& opened) -> awaitable<void> {
            auto& [host, tech, h, t] = opened;
            Bytes partial{0x00, 0x00, 0x10, 0x00};  // announces 4096 bytes
            partial.resize(cut, 0x55);
            if (!partial.empty()) {
                auto [ec, n] = co_await asio::async_write(t->send_stream, asio::buffer(partial),
                                                          asio::experimental::as_tuple(use_awaitable));
                CO_ASSERT(!ec);
            }
            t->send_stream.finish();
            auto end = co_await quic::recv_frame(h->recv_stream);
            CO_ASSERT(!end.has_value());
            EXPECT_EQ(end.error(), CoreError::closed());
            // Nothing more can be written on a finished stream.
            auto more = co_await quic::send_frame(t->send_stream, Bytes(1, 1));
            CO_ASSERT(!more.has_value());
            EXPECT_TRUE(more.error().is(CoreError::Kind::Io));
        });
    }
}

TEST(Quic, ApplicationProtocolIsRequired) {
    struct Case {
        const char* name;
        std::string tech_alpn;
    };
    for (const Case& c : {Case{"another protocol", "other/1"}, Case{"none", ""}}) {
        SCOPED_TRACE(c.name);
        asio::io_context ctx;
        run(ctx, [&]() -> awaitable<void> {
            auto host = endpoint(ctx);
            quic::EndpointOptions opts;
            opts.alpn = c.tech_alpn;
            auto tech = endpoint(ctx, opts);
            auto [h, t] = co_await (quic::accept(host, 3s) && quic::connect(tech, host.local_endpoint(), 3s));
            CO_ASSERT(!(h.has_value()));
            CO_ASSERT(!(t.has_value()));
            // Refused by TLS itself, at once, with the alert that says why.
            const std::string alert = gnutls_alert_get_name(GNUTLS_A_NO_APPLICATION_PROTOCOL);
            EXPECT_EQ(h.error(), CoreError::p2p("falha no TLS: " + alert));
            EXPECT_EQ(t.error(), CoreError::p2p("o outro lado recusou o TLS: " + alert));
        }());
    }
}

TEST(Quic, AcceptDeadline) {
    // Nobody connects; or a technician connects but opens no stream (it sends nothing).
    for (bool connects : {false, true}) {
        SCOPED_TRACE(connects ? "silent technician" : "no technician");
        asio::io_context ctx;
        run(ctx, [&]() -> awaitable<void> {
            auto host = endpoint(ctx);
            auto tech = endpoint(ctx);
            std::optional<quic::QuicChannel> tech_channel;
            auto technician = [&]() -> awaitable<void> {
                if (!connects) co_return;
                auto ch = co_await quic::connect(tech, host.local_endpoint(), 3s);
                EXPECT_TRUE(ch.has_value());
                if (ch) tech_channel = std::move(*ch);
            };
            const auto start = std::chrono::steady_clock::now();
            auto h = co_await (quic::accept(host, 300ms) && technician());
            EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
            CO_ASSERT(!(h.has_value()));
            EXPECT_EQ(h.error(), CoreError::p2p("tempo esgotado aguardando o suporte"));
            EXPECT_EQ(h.error().message(), "conexão direta: tempo esgotado aguardando o suporte");
            if (tech_channel) {
                // The pending connection went with the wait: the technician learns it at once.
                auto end = co_await quic::recv_frame(tech_channel->recv_stream);
                EXPECT_FALSE(end.has_value());
            }
        }());
    }
}

TEST(Quic, ClosedEndpointEndsTheWait) {
    asio::io_context ctx;
    run(ctx, [&]() -> awaitable<void> {
        auto host = endpoint(ctx);
        auto closer = [&]() -> awaitable<void> {
            co_await sleep_for(20ms);
            host.close();
        };
        auto h = co_await (quic::accept(host, 5s) && closer());
        CO_ASSERT(!(h.has_value()));
        EXPECT_EQ(h.error(), CoreError::p2p("endpoint fechado"));
        auto again = co_await quic::accept(host, 5s);
        CO_ASSERT(!(again.has_value()));
        EXPECT_EQ(again.error(), CoreError::p2p("endpoint fechado"));
    }());
}

TEST(Quic, VanishedPeerEndsAtTheIdleTimeout) {
    asio::io_context host_ctx;
    asio::io_context tech_ctx;
    auto tech_work = asio::make_work_guard(tech_ctx);
    std::thread tech_thread([&] { tech_ctx.run(); });

    quic::EndpointOptions host_opts;
    host_opts.transport.idle_timeout = 400ms;
    auto tech = endpoint(tech_ctx);
    std::optional<quic::QuicChannel> tech_channel;
    run(host_ctx, [&]() -> awaitable<void> {
        auto host = endpoint(host_ctx, host_opts);
        auto connect = asio::co_spawn(
            tech_ctx,
            [&]() -> awaitable<Result<quic::QuicChannel>> {
                auto ch = co_await quic::connect(tech, host.local_endpoint(), 3s);
                if (ch) (void)co_await quic::send_frame(ch->send_stream, Bytes(kHi));
                co_return ch;
            },
            asio::use_future);
        auto h = co_await quic::accept(host, 3s);
        auto t = connect.get();
        CO_ASSERT(h.has_value());
        CO_ASSERT(t.has_value());
        tech_channel = std::move(*t);
        CO_ASSERT((co_await quic::recv_frame(h->recv_stream)).has_value());

        // The technician's side stops dead: no packet, no close.
        tech_work.reset();
        tech_ctx.stop();
        tech_thread.join();

        const auto start = std::chrono::steady_clock::now();
        auto r = co_await quic::recv_frame(h->recv_stream);
        CO_ASSERT(!(r.has_value()));
        EXPECT_TRUE(r.error().is(CoreError::Kind::Io)) << r.error().debug();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        auto w = co_await quic::send_frame(h->send_stream, Bytes(1, 1));
        CO_ASSERT(!(w.has_value()));
        EXPECT_TRUE(w.error().is(CoreError::Kind::Io));
    }());
    tech_channel.reset();
    tech = quic::Endpoint();
}

TEST(Quic, KeepAliveHoldsAQuietConnection) {
    quic::EndpointOptions opts;
    opts.transport.idle_timeout = 300ms;
    opts.transport.keep_alive = 50ms;
    with_channel(
        [](Opened& opened) -> awaitable<void> {
            auto& [host, tech, h, t] = opened;
            co_await sleep_for(1s);
            CO_ASSERT((co_await quic::send_frame(t->send_stream, Bytes(1, 9))).has_value());
            auto nine = co_await quic::recv_frame(h->recv_stream);
            EXPECT_TRUE(nine.has_value()) << (nine ? "" : nine.error().debug());
            CO_ASSERT(nine.has_value());
            EXPECT_EQ(*nine, Bytes{9});
        },
        opts);
}

TEST(Quic, StrayPunchDatagramsDoNoHarm) {
    asio::io_context ctx;
    run(ctx, [&]() -> awaitable<void> {
        auto host = endpoint(ctx);
        auto tech = endpoint(ctx);
        auto stray = loopback_socket(ctx);
        auto spray = [&]() -> awaitable<void> {
            for (PunchPacket::Kind k :
                 {PunchPacket::Kind::Probe, PunchPacket::Kind::Punch, PunchPacket::Kind::Reply}) {
                PunchPacket p{k, {}};
                p.body.fill(0x5a);
                const auto bytes = p.encode();
                co_await stray.async_send_to(asio::buffer(bytes), host.local_endpoint(), use_awaitable);
                co_await stray.async_send_to(asio::buffer(bytes), tech.local_endpoint(), use_awaitable);
            }
        };
        // Before there is any connection: no connection attempt comes of them.
        co_await spray();
        auto [h, t] = co_await open_pair(host, tech);
        CO_ASSERT(h.has_value() && t.has_value());
        EXPECT_EQ(h->connection.remote_endpoint(), tech.local_endpoint());
        // After the choice, interleaved with the session's frames.
        for (int i = 0; i < 20; ++i) {
            co_await spray();
            CO_ASSERT((co_await quic::send_frame(t->send_stream, Bytes(3000, static_cast<std::uint8_t>(i))))
                          .has_value());
            auto f = co_await quic::recv_frame(h->recv_stream);
            EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().debug());
            CO_ASSERT(f.has_value());
            EXPECT_EQ(*f, Bytes(3000, static_cast<std::uint8_t>(i)));
        }
    }());
}

TEST(Quic, AForgedInitialDoesNotTakeTheEndpoint) {
    asio::io_context ctx;
    run(ctx, [&]() -> awaitable<void> {
        auto host = endpoint(ctx);
        auto tech = endpoint(ctx);
        // A long-header Initial of version 1 that no key opens.
        Bytes forged(1200);
        randombytes_buf(forged.data(), forged.size());
        const Bytes header{0xc0, 0x00, 0x00, 0x00, 0x01, 0x08, 1, 2, 3, 4, 5,    6,    7,
                           8,    0x08, 8,    7,    6,    5,    4, 3, 2, 1, 0x00, 0x44, 0x90};
        std::copy(header.begin(), header.end(), forged.begin());
        auto stranger = loopback_socket(ctx);
        co_await stranger.async_send_to(asio::buffer(forged), host.local_endpoint(), use_awaitable);
        co_await sleep_for(20ms);
        auto [h, t] = co_await open_pair(host, tech);
        EXPECT_TRUE(h.has_value()) << (h ? "" : h.error().message());
        EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().message());
    }());
}

// Forwards datagrams between a technician and a host, dropping some in each direction.
class LossyRelay {
public:
    LossyRelay(asio::io_context& ctx, udp::endpoint host, unsigned drop_every)
        : front_(loopback_socket(ctx)), host_(host), drop_every_(drop_every) {}

    udp::endpoint address() const { return front_.local_endpoint(); }

    // Forwards until cancelled. A datagram already received when the cancellation comes is still
    // handled, so the relay must outlive this coroutine: await it, never detach it.
    awaitable<void> run() {
        std::vector<std::uint8_t> buf(65536);
        udp::endpoint from;
        for (;;) {
            if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
                co_return;
            auto [ec, n] = co_await front_.async_receive_from(asio::buffer(buf), from,
                                                              asio::experimental::as_tuple(use_awaitable));
            if (ec) co_return;
            const bool from_host = from == host_;
            if (!from_host) tech_ = from;
            if (++count_ % drop_every_ == 0) continue;
            if (from_host && !tech_) continue;
            std::error_code ignored;
            front_.send_to(asio::buffer(buf.data(), n), from_host ? *tech_ : host_, 0, ignored);
        }
    }
    unsigned dropped() const { return count_ / drop_every_; }

private:
    udp::socket front_;
    udp::endpoint host_;
    std::optional<udp::endpoint> tech_;
    unsigned drop_every_;
    unsigned count_ = 0;
};

TEST(Quic, BulkBothWaysThroughLossIsDeliveredIntact) {
    asio::io_context ctx;
    run(ctx, [&]() -> awaitable<void> {
        auto host = endpoint(ctx);
        auto tech = endpoint(ctx);
        LossyRelay relay(ctx, host.local_endpoint(), 23);
        auto transfer = [&]() -> awaitable<void> {
            auto connect_and_greet = [&]() -> awaitable<Result<quic::QuicChannel>> {
                auto ch = co_await quic::connect(tech, relay.address(), 5s);
                if (ch) (void)co_await quic::send_frame(ch->send_stream, Bytes());
                co_return ch;
            };
            auto [h, t] = co_await (quic::accept(host, 5s) && connect_and_greet());
            CO_ASSERT(h.has_value() && t.has_value());
            CO_ASSERT((co_await quic::recv_frame(h->recv_stream)).has_value());

            // More than every window and the send buffer, in frames of uneven sizes.
            constexpr std::size_t kTotal = 16 * 1024 * 1024;
            auto sender = [&](quic::SendStream& s, std::uint32_t seed) -> awaitable<Bytes> {
                crypto_generichash_state hs;
                crypto_generichash_init(&hs, nullptr, 0, 32);
                std::size_t sent = 0;
                while (sent < kTotal) {
                    const std::size_t n = std::min<std::size_t>(
                        kTotal - sent, 1 + (seed = seed * 1103515245 + 12345) % 300'000);
                    Bytes b = random_bytes(n);
                    crypto_generichash_update(&hs, b.data(), b.size());
                    auto st = co_await quic::send_frame(s, std::move(b));
                    if (!st) {
                        ADD_FAILURE() << st.error().debug();
                        break;
                    }
                    sent += n;
                }
                Bytes digest(32);
                crypto_generichash_final(&hs, digest.data(), digest.size());
                co_return digest;
            };
            auto receiver = [&](quic::RecvStream& r) -> awaitable<Bytes> {
                crypto_generichash_state hs;
                crypto_generichash_init(&hs, nullptr, 0, 32);
                std::size_t got = 0;
                while (got < kTotal) {
                    auto f = co_await quic::recv_frame(r);
                    if (!f) {
                        ADD_FAILURE() << f.error().debug();
                        break;
                    }
                    crypto_generichash_update(&hs, f->data(), f->size());
                    got += f->size();
                }
                Bytes digest(32);
                crypto_generichash_final(&hs, digest.data(), digest.size());
                co_return digest;
            };
            auto [up, down, up_got, down_got] =
                co_await (sender(t->send_stream, 1) && sender(h->send_stream, 2) &&
                          receiver(h->recv_stream) && receiver(t->recv_stream));
            EXPECT_EQ(up, up_got);
            EXPECT_EQ(down, down_got);
            EXPECT_GT(relay.dropped(), 100u);
        };
        // The transfer's end, early or not, cancels the relay, which has stopped when this returns.
        co_await (transfer() || relay.run());
    }());
}

TEST(Quic, EveryEndpointHasItsOwnSelfSignedCertificate) {
    std::vector<Bytes> certs;
    for (int i = 0; i < 2; ++i) {
        with_channel([&certs](Opened& opened) -> awaitable<void> {
            EXPECT_TRUE(opened.h->connection.peer_certificate().empty());  // no client certificate asked
            certs.push_back(opened.t->connection.peer_certificate());
            co_return;
        });
    }
    ASSERT_EQ(certs.size(), 2u);
    EXPECT_NE(certs[0], certs[1]);
    for (const Bytes& der : certs) {
        gnutls_x509_crt_t crt;
        ASSERT_EQ(gnutls_x509_crt_init(&crt), 0);
        const gnutls_datum_t d{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
        ASSERT_EQ(gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER), 0);
        unsigned bits = 0;
        EXPECT_EQ(gnutls_x509_crt_get_pk_algorithm(crt, &bits), GNUTLS_PK_ECDSA);
        gnutls_ecc_curve_t curve{};
        EXPECT_EQ(gnutls_x509_crt_get_pk_ecc_raw(crt, &curve, nullptr, nullptr), 0);
        EXPECT_EQ(curve, GNUTLS_ECC_CURVE_SECP256R1);
        EXPECT_EQ(gnutls_x509_crt_get_signature_algorithm(crt), GNUTLS_SIGN_ECDSA_SHA256);
        std::array<char, 64> name{};
        std::size_t len = name.size();
        unsigned critical = 0;
        EXPECT_EQ(gnutls_x509_crt_get_subject_alt_name(crt, 0, name.data(), &len, &critical),
                  GNUTLS_SAN_DNSNAME);
        EXPECT_EQ(std::string(name.data(), len), "telvano.p2p");
        len = name.size();
        EXPECT_LT(gnutls_x509_crt_get_subject_alt_name(crt, 1, name.data(), &len, &critical),
                  0);  // exactly one
        unsigned status = 0;
        EXPECT_EQ(gnutls_x509_crt_verify(crt, &crt, 1, 0, &status), 0);
        EXPECT_EQ(status, 0u);  // signed by its own key
        gnutls_x509_crt_deinit(crt);
    }
}

// What Linux grants for a requested buffer: the request capped by the system's maximum, doubled
// for its bookkeeping.
std::optional<unsigned> granted(const char* max_file) {
    std::ifstream in(max_file);
    unsigned long max = 0;
    if (!(in >> max)) return std::nullopt;
    return static_cast<unsigned>(2 * std::min<unsigned long>(quic::kSocketBufferSize, max));
}

TEST(Quic, SocketBuffersAreRaisedAndTheGrantLogged) {
    telvano::test::LogCapture logs;
    asio::io_context ctx;
    { auto ep = endpoint(ctx); }
    ctx.run();
    const auto lines = logs.lines("telvano_core::p2p::quic");
    ASSERT_EQ(lines.size(), 1u);
    unsigned recv = 0, send = 0;
    ASSERT_EQ(std::sscanf(lines[0].c_str(), "debug buffers do socket UDP recv=%u send=%u", &recv, &send), 2)
        << lines[0];
    if (auto want = granted("/proc/sys/net/core/rmem_max")) {
        EXPECT_EQ(recv, *want);
    }
    if (auto want = granted("/proc/sys/net/core/wmem_max")) {
        EXPECT_EQ(send, *want);
    }
}

TEST(Quic, SessionTransportOverTheChannel) {
    with_channel([](Opened& opened) -> awaitable<void> {
        auto ht = quic::make_transport(std::move(*opened.h));
        auto tt = quic::make_transport(std::move(*opened.t));
        const Bytes one_two_three{1, 2, 3};
        CO_ASSERT((co_await tt->send(one_two_three)).has_value());
        auto got = co_await ht->recv();
        CO_ASSERT(got.has_value());
        EXPECT_EQ(*got, one_two_three);
        tt.reset();
        auto end = co_await ht->recv();
        CO_ASSERT(!(end.has_value()));
        EXPECT_EQ(end.error(), CoreError::closed());
    });
}

// The host's side on a pool of threads and its tasks on a strand of it, as the program runs
// them: its reader goes on on whichever thread the connection's work ran on. Every frame arrives
// whole and in order, and both ends close cleanly.
// A connected pair with the host's side on a pool and its tasks on a strand, as console_host
// runs the session, and the technician's side on a thread of its own.
struct PooledPair {
    asio::thread_pool pool{4};
    asio::strand<asio::thread_pool::executor_type> host_tasks = asio::make_strand(pool);
    asio::io_context tech_ctx;
    asio::executor_work_guard<asio::io_context::executor_type> tech_work = asio::make_work_guard(tech_ctx);
    std::thread tech_thread{[this] { tech_ctx.run(); }};
    std::optional<quic::Endpoint> host = endpoint_on(pool.get_executor());
    std::optional<quic::Endpoint> tech = endpoint_on(tech_ctx.get_executor());
    Result<quic::QuicChannel> h = fail(CoreError::closed());
    Result<quic::QuicChannel> t = fail(CoreError::closed());

    PooledPair() {
        auto accepted = asio::co_spawn(host_tasks, quic::accept(*host, 5s), asio::use_future);
        t = asio::co_spawn(
                tech_ctx,
                [this]() -> awaitable<Result<quic::QuicChannel>> {
                    auto ch = co_await quic::connect(*tech, host->local_endpoint(), 5s);
                    if (ch) (void)co_await quic::send_frame(ch->send_stream, Bytes());
                    co_return ch;
                }(),
                asio::use_future)
                .get();
        h = accepted.get();
    }
    ~PooledPair() {
        asio::co_spawn(
            host_tasks,
            [this]() -> awaitable<void> {
                h = fail(CoreError::closed());
                host.reset();
                co_return;
            }(),
            asio::use_future)
            .get();
        asio::co_spawn(
            tech_ctx,
            [this]() -> awaitable<void> {
                t = fail(CoreError::closed());
                tech.reset();
                co_return;
            }(),
            asio::use_future)
            .get();
        tech_work.reset();
        tech_thread.join();
        pool.join();
    }

    // Frames of 1..100 000 bytes.
    static std::vector<Bytes> frames(std::size_t count) {
        std::vector<Bytes> out;
        for (std::uint32_t i = 0, seed = 7; i < count; ++i)
            out.push_back(random_bytes(1 + (seed = seed * 1103515245 + 12345) % 100'000));
        return out;
    }
    // On the host's side: the greeting, then `frames` in order; with `race`, each read races a
    // timer of that length and a lost race reads again. How many frames arrived right.
    awaitable<std::size_t> receive_all(const std::vector<Bytes>& frames,
                                       std::optional<std::chrono::microseconds> race = std::nullopt) {
        using asio::experimental::as_tuple;
        if (!(co_await quic::recv_frame(h->recv_stream))) co_return 0;
        std::size_t good = 0;
        while (good < frames.size()) {
            Result<Bytes> f = fail(CoreError::closed());
            if (race) {
                asio::steady_timer timer(co_await asio::this_coro::executor, *race);
                auto r =
                    co_await (quic::recv_frame(h->recv_stream) || timer.async_wait(as_tuple(use_awaitable)));
                if (r.index() == 1) continue;
                f = std::move(std::get<0>(r));
            } else {
                f = co_await quic::recv_frame(h->recv_stream);
            }
            if (!f || *f != frames[good]) {
                ADD_FAILURE() << "frame " << good << (f ? " differs" : " failed: " + f.error().debug());
                co_return good;
            }
            ++good;
        }
        co_return good;
    }
    bool send_all(const std::vector<Bytes>& frames) {
        return asio::co_spawn(
                   tech_ctx,
                   [&]() -> awaitable<bool> {
                       for (const Bytes& f : frames) {
                           if (!co_await quic::send_frame(t->send_stream, f)) co_return false;
                       }
                       co_return true;
                   }(),
                   asio::use_future)
            .get();
    }
};

TEST(Quic, FramesArriveWholeWithTheHostOnAPool) {
    PooledPair p;
    ASSERT_TRUE(p.h.has_value() && p.t.has_value());
    const std::vector<Bytes> frames = PooledPair::frames(400);
    auto received = asio::co_spawn(p.host_tasks, p.receive_all(frames), asio::use_future);
    EXPECT_TRUE(p.send_all(frames));
    EXPECT_EQ(received.get(), frames.size());
}

// Each read races a timer short enough to win now and then: a frame that arrives whole as its
// read loses is handed out by the next read, so none goes missing.
TEST(Quic, FramesReadAgainstAShortTimerArriveWhole) {
    PooledPair p;
    ASSERT_TRUE(p.h.has_value() && p.t.has_value());
    const std::vector<Bytes> frames = PooledPair::frames(400);
    auto received = asio::co_spawn(p.host_tasks, p.receive_all(frames, 50us), asio::use_future);
    EXPECT_TRUE(p.send_all(frames));
    EXPECT_EQ(received.get(), frames.size());
}

// A technician's endpoint on a thread of its own, and its channel.
struct TechnicianThread {
    asio::io_context ctx;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ctx);
    std::thread thread{[this] { ctx.run(); }};
    std::optional<quic::Endpoint> endpoint = endpoint_on(ctx.get_executor());
    Result<quic::QuicChannel> channel = fail(CoreError::closed());
    template <class T>
    T on_its_thread(awaitable<T> a) {
        return asio::co_spawn(ctx, std::move(a), asio::use_future).get();
    }
    ~TechnicianThread() {
        on_its_thread([this]() -> awaitable<void> {
            channel = fail(CoreError::closed());
            endpoint.reset();
            co_return;
        }());
        work.reset();
        thread.join();
    }
};

// The host's runtime shut down around a busy session, as when the program ends: its writer
// waits on a stream the technician has stopped reading, and nothing closes the connection on
// the way. It still sends its CONNECTION_CLOSE, and the technician reads the end at once, not
// at its idle timeout.
TEST(Quic, ARuntimeShutDownMidWriteStillClosesTheConnection) {
    TechnicianThread tech;
    // Nothing of the pool, a strand among them, may outlive it.
    std::optional<asio::thread_pool> pool(std::in_place, 2);
    quic::Endpoint host = endpoint_on(pool->get_executor());

    auto accepted = asio::co_spawn(asio::make_strand(*pool), quic::accept(host, 5s), asio::use_future);
    tech.channel = tech.on_its_thread([&]() -> awaitable<Result<quic::QuicChannel>> {
        auto ch = co_await quic::connect(*tech.endpoint, host.local_endpoint(), 5s);
        if (ch) (void)co_await quic::send_frame(ch->send_stream, Bytes());
        co_return ch;
    }());
    Result<quic::QuicChannel> h = accepted.get();
    ASSERT_TRUE(h.has_value() && tech.channel.has_value());
    // The runtime owns everything of the host's side, as the session set-up does in the program.
    std::atomic<std::uint64_t> written{0};
    asio::co_spawn(
        asio::make_strand(*pool),
        [](quic::Endpoint endpoint, quic::QuicChannel ch, std::atomic<std::uint64_t>& n) -> awaitable<void> {
            const Bytes chunk(64 * 1024, 7);
            while (co_await quic::send_frame(ch.send_stream, chunk)) n += chunk.size();
            (void)endpoint;
        }(std::move(host), std::move(*h), written),
        asio::detached);
    // Busy: more written than the technician's flow-control windows let through (3 MiB while it
    // reads nothing), so stream data waits in the host's send buffer.
    const auto busy = std::chrono::steady_clock::now() + 10s;
    while (written < (6u << 20) && std::chrono::steady_clock::now() < busy) std::this_thread::sleep_for(5ms);
    ASSERT_GE(written, 6u << 20);

    pool.reset();
    const auto ended = std::chrono::steady_clock::now();
    Result<Bytes> last = tech.on_its_thread([&]() -> awaitable<Result<Bytes>> {
        for (;;) {
            auto f = co_await quic::recv_frame(tech.channel->recv_stream);
            if (!f) co_return f;
        }
    }());
    EXPECT_TRUE(last.error().is(CoreError::Kind::Closed)) << last.error().debug();
    EXPECT_LT(std::chrono::steady_clock::now() - ended, 5s);
}

}  // namespace
