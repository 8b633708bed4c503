/*
 * Pairs technicians with registered devices over TCP and carries their messages between them, with
 * faults put in at chosen moments. accept_loop starts one serve coroutine per connection, which
 * does the Hello exchange and then becomes serve_host or serve_technician, depending on the second
 * message. The coroutines share one State without locks, on the understanding that a single thread
 * runs the context; state can change at a co_await, so what must hold together is set before one.
 * pair ties two connections, udp_loop fills in their public addresses, and unpair undoes the tie
 * from whichever side ends it first.
 */
#include "server.hpp"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstring>
#include <exception>

#include "telvano/core/crypto/crypto.hpp"
#include "telvano/core/crypto/id.hpp"
#include "telvano/core/wire/link.hpp"
#include "telvano/core/log.hpp"
#include "telvano/core/socket_addr.hpp"

namespace telvano::rendezvous {
namespace {

using asio::ip::tcp;
using asio::ip::udp;
using Token = std::array<std::uint8_t, 16>;
namespace client = core::client;
namespace server = core::server;

// Makes an operation return its error code in a tuple instead of throwing, so a cancelled timer or
// a broken socket is an ordinary result.
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
// How long the candidate exchange waits for the probes that tell each side's public address.
constexpr std::chrono::milliseconds kProbeWait{1000};

struct Conn;

// A technician paired with a registered device, from Connect until one side leaves or the
// device says it is free again.
struct Pairing {
    // Both connections own the pairing and it refers back weakly, which avoids a cycle that would
    // keep all three alive.
    explicit Pairing(const asio::any_io_executor& ex) : wake(ex) {}
    std::weak_ptr<Conn> host;
    std::weak_ptr<Conn> tech;
    asio::steady_timer wake;  // cancelled when a probe brings an address
    // Set once and never cleared, so further Candidates messages in the same pairing start no
    // second exchange.
    bool exchange_started = false;
};

// The server's side of one TCP connection. The pairing, token, public address and candidates
// belong to the current pairing: pair sets the first two and clears the others, and unpair drops
// the pairing, address and list and takes the token out of the map.
struct Conn {
    enum class Role { Unknown, Host, Technician };

    Conn(std::uint64_t n, core::SocketAddr from, core::relay::LinkWriter w)
        : serial(n), peer(from), writer(std::move(w)) {}

    const std::uint64_t serial;
    const core::SocketAddr peer;
    core::relay::LinkWriter writer;
    Role role = Role::Unknown;
    core::DeviceId id;
    // Used for devices. pair sets it and only the device's Available clears it, so a device whose
    // technician has left still counts as busy until it says it is free.
    bool busy = false;
    // False once this side is being let go: nothing more is sent, what arrives is discarded.
    bool open = true;
    std::shared_ptr<Pairing> pairing;
    Token token{};
    std::optional<core::SocketAddr> public_addr;
    std::optional<std::vector<core::SocketAddr>> candidates;

    tcp::socket& socket() { return writer.stream().socket(); }

    // Ends the sending direction; the peer reads the end of the stream after what was sent.
    // The socket closes once the peer has closed its side too.
    void finish() {
        // Several paths may end the same connection, so a second call does nothing. Only sending
        // stops here; the coroutine that owns the reader goes on reading until the peer leaves.
        if (!open) return;
        open = false;
        std::error_code ignored;
        socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
};

}  // namespace

// Held through shared_ptr by the Server, the two loops and each connection's coroutine, so it
// outlives the Server object while any of them still needs it.
struct Server::State : std::enable_shared_from_this<Server::State> {
    State(asio::io_context& c, Options o)
        : ctx(c), opt(std::move(o)), acceptor(c), udp_socket(c), log(core::log::get("telvano_rendezvous")) {
        key = core::crypto::ed25519_from_seed(opt.seed.view());
        // The foreign key pair is made from a fresh random seed at each start. The seed is wiped
        // once the pair exists.
        std::array<std::uint8_t, 32> other{};
        core::crypto::random_bytes(other);
        foreign = core::crypto::ed25519_from_seed(other);
        core::secure_wipe(other.data(), other.size());
        // uses[i] counts how often injections[i] has been taken, so the two lists must keep the
        // same length and order.
        uses.assign(opt.injections.size(), 0);
    }

    asio::io_context& ctx;
    Options opt;
    tcp::acceptor acceptor;
    udp::socket udp_socket;
    core::crypto::Ed25519Keypair key;
    core::crypto::Ed25519Keypair foreign;
    std::shared_ptr<spdlog::logger> log;
    // Registered devices by ID. An entry owns its connection and is replaced when the same device
    // registers again.
    std::map<std::uint32_t, std::shared_ptr<Conn>> hosts;
    // Finds the paired side a UDP probe belongs to. The references are weak, so an entry does not
    // keep a connection alive.
    std::map<Token, std::weak_ptr<Conn>> tokens;
    std::vector<std::uint32_t> uses;
    std::uint64_t next_serial = 1;

    // The items of the first injection for this moment that still applies.
    const std::vector<Item>* take_injection(Moment m) {
        // With "registered*2=close" before "registered=wait:50", the first two registrations are
        // closed and the third waits 50 ms. Counts run over the whole server, not per connection.
        // The pointer returned is used across suspensions, so the list of injections must not
        // change after the start.
        for (std::size_t i = 0; i < opt.injections.size(); ++i) {
            const Injection& inj = opt.injections[i];
            if (inj.moment != m || (inj.times && uses[i] >= *inj.times)) continue;
            ++uses[i];
            return &inj.items;
        }
        return nullptr;
    }

    // The signature covers the client's challenge and so proves the server's key for this
    // connection. The nonce goes the other way: a device must sign it in its Register.
    server::Hello make_hello(const std::array<std::uint8_t, 32>& challenge,
                             const std::array<std::uint8_t, 32>& nonce) {
        const auto message = core::id::server_auth_message(challenge);
        server::Hello h;
        h.version = opt.hello_version;
        h.public_key = key.public_key;
        h.nonce = nonce;
        const auto sig = core::crypto::ed25519_sign(key.secret_key, message);
        h.signature.assign(sig.begin(), sig.end());
        switch (opt.signature) {
            case SignatureFault::Good: break;
            // Flips the lowest bit of the first byte; the length stays right, so only verification
            // can notice.
            case SignatureFault::Bad: h.signature[0] ^= 1; break;
            case SignatureFault::Short: h.signature.pop_back(); break;
            case SignatureFault::Long: h.signature.push_back(0); break;
            case SignatureFault::Missing: h.signature.clear(); break;
            // Key and signature are both replaced, so the signature verifies against the key
            // presented. Only a comparison with the key the client expects tells this Hello from a
            // good one.
            case SignatureFault::Foreign: {
                h.public_key = foreign.public_key;
                const auto other = core::crypto::ed25519_sign(foreign.secret_key, message);
                h.signature.assign(other.begin(), other.end());
                break;
            }
            case SignatureFault::InvalidKey: h.public_key.fill(0); break;
        }
        return h;
    }
};

namespace {

using StatePtr = std::shared_ptr<Server::State>;

// Messages are passed in named: g++ 12 destroys an owning temporary built inside a co_await
// expression twice.
asio::awaitable<void> send(const std::shared_ptr<Conn>& c, const core::ServerMessage& m) {
    // A closed side is skipped silently, which lets callers send without checking. A failed send
    // closes the side, and its reading loop learns of the end by itself.
    if (!c->open) co_return;
    if (auto r = co_await core::wire::send_message(c->writer, m); !r) {
        core::log::get("telvano_rendezvous")
            ->warn("conexão #{}: envio falhou: {}", c->serial, r.error().message());
        c->finish();
    }
}

// Puts bytes on the stream as they are, without the framing of send_message, so it can write
// broken frames. The bytes must stay alive until the write is done.
asio::awaitable<void> write_raw(const std::shared_ptr<Conn>& c, core::ByteView bytes) {
    if (!c->open) co_return;
    auto [ec, n] =
        co_await asio::async_write(c->writer.stream(), asio::buffer(bytes.data(), bytes.size()), kNoThrow);
    (void)n;
    if (ec) c->finish();
}

asio::awaitable<void> run_items(const StatePtr& st, const std::shared_ptr<Conn>& c,
                                const std::vector<Item>& items) {
    // Items run strictly in order, and the list is not cut short by a close: later sends find the
    // side closed and do nothing, while a wait still takes its time. The coroutine that called
    // this reads no messages meanwhile; other connections go on.
    for (const Item& it : items) {
        if (const auto* s = std::get_if<item::Send>(&it)) {
            co_await send(c, s->message);
        } else if (std::holds_alternative<item::Malformed>(it)) {
            // Tag 7 names no server message.
            static constexpr std::array<std::uint8_t, 5> frame{0, 0, 0, 1, 7};
            co_await write_raw(c, frame);
        } else if (std::holds_alternative<item::Oversize>(it)) {
            // 0x00400001 is 4194305, one more than 4 MiB. The stream stays open afterwards, so it
            // is for the receiver to refuse the length without waiting for a payload.
            static constexpr std::array<std::uint8_t, 4> header{0x00, 0x40, 0x00, 0x01};
            co_await write_raw(c, header);
        } else if (std::holds_alternative<item::Cut>(it)) {
            // A header announcing 100 bytes, 10 of them, then the end of the stream.
            const std::array<std::uint8_t, 14> half{0, 0, 0, 100, 5, 98};
            co_await write_raw(c, half);
            c->finish();
        } else if (std::holds_alternative<item::Close>(it)) {
            c->finish();
        } else if (const auto* w = std::get_if<item::Wait>(&it)) {
            asio::steady_timer t(st->ctx, w->duration);
            co_await t.async_wait(kNoThrow);
        } else if (const auto* slow = std::get_if<item::SlowRelay>(&it)) {
            const core::Bytes payload = core::wire::encode_server_message(server::Relay{slow->data});
            const auto header = core::wire::detail::frame_header(static_cast<std::uint32_t>(payload.size()));
            core::Bytes frame(header.size() + payload.size());
            std::memcpy(frame.data(), header.data(), header.size());
            std::memcpy(frame.data() + header.size(), payload.data(), payload.size());
            // A frame of 11 bytes goes out as 5 and then 6. The buffer lives in this coroutine, so
            // it is still there after the pause. If the side closes meanwhile, the second write is
            // skipped.
            const std::size_t half = frame.size() / 2;
            co_await write_raw(c, core::ByteView(frame).first(half));
            asio::steady_timer t(st->ctx, slow->pause);
            co_await t.async_wait(kNoThrow);
            co_await write_raw(c, core::ByteView(frame).subspan(half));
        }
    }
}

// A failed read, whatever the cause, is taken by the callers as the client having left.
asio::awaitable<core::Result<core::ClientMessage>> recv(core::relay::LinkReader& reader) {
    co_return co_await core::wire::recv_message<core::ClientMessage>(reader);
}

// The other side of a pairing, which ends; both sides forget it.
std::shared_ptr<Conn> unpair(const StatePtr& st, const std::shared_ptr<Conn>& c) {
    // Taking the pointer out first makes a second call return null, so when both sides end the
    // same pairing only the first caller has someone to tell. The caller sends the PeerGone;
    // nothing is sent here, and busy is left as it was.
    std::shared_ptr<Pairing> p = std::move(c->pairing);
    if (!p) return nullptr;
    auto host = p->host.lock();
    auto tech = p->tech.lock();
    for (const auto& side : {host, tech}) {
        if (!side) continue;
        side->pairing.reset();
        st->tokens.erase(side->token);
        side->public_addr.reset();
        side->candidates.reset();
    }
    // Wakes an exchange still waiting for probes, which then finds the pairing gone and stops.
    p->wake.cancel();
    return host == c ? tech : host;
}

// Once both sides have sent their candidates: each gets the other's list and the address its
// probes came from, after a short wait for those probes.
asio::awaitable<void> exchange_candidates(StatePtr st, std::shared_ptr<Pairing> p) {
    // The deadline is fixed once. If the first probe comes after 300 ms, the loop sees the other
    // address still missing and waits at most the remaining 700 ms. When time runs out, the
    // exchange goes on and sends the missing address as empty.
    const auto deadline = std::chrono::steady_clock::now() + kProbeWait;
    // Comparing with p matters because the device may by now be paired with someone else.
    const auto both = [&] { return p->host.lock() && p->tech.lock() && p->host.lock()->pairing == p; };
    while (both() && (!p->host.lock()->public_addr || !p->tech.lock()->public_addr) &&
           std::chrono::steady_clock::now() < deadline) {
        p->wake.expires_at(deadline);
        co_await p->wake.async_wait(kNoThrow);
    }
    if (st->opt.candidates_delay.count() > 0) {
        asio::steady_timer t(st->ctx, st->opt.candidates_delay);
        co_await t.async_wait(kNoThrow);
    }
    // Checked again because the pairing may have ended during the waits.
    if (st->opt.withhold_candidates || !both()) co_return;
    auto host = p->host.lock();
    auto tech = p->tech.lock();
    {
        const core::ServerMessage out = server::PeerCandidates{tech->public_addr, *tech->candidates};
        co_await send(host, out);
    }
    {
        const core::ServerMessage out = server::PeerCandidates{host->public_addr, *host->candidates};
        co_await send(tech, out);
    }
}

// Called for either side. The first list is stored and waits; the second one starts the exchange.
// A list sent before the pairing has no effect, since pair clears it.
void on_candidates(const StatePtr& st, const std::shared_ptr<Conn>& c, std::vector<core::SocketAddr> local) {
    c->candidates = std::move(local);
    const auto& p = c->pairing;
    if (!p || p->exchange_started) return;
    auto host = p->host.lock();
    auto tech = p->tech.lock();
    if (!host || !tech || !host->candidates || !tech->candidates) return;
    p->exchange_started = true;
    asio::co_spawn(st->ctx, exchange_candidates(st, p), asio::detached);
}

asio::awaitable<void> forward_relay(const std::shared_ptr<Conn>& c, core::Bytes& data) {
    // Relay data from an unpaired side is dropped without an error, as it may have been on its way
    // when the pairing ended. The sender's loop waits for this send before it reads the next
    // message.
    if (!c->pairing) co_return;
    auto other = c->role == Conn::Role::Host ? c->pairing->tech.lock() : c->pairing->host.lock();
    if (other) {
        const core::ServerMessage out = server::Relay{std::move(data)};
        co_await send(other, out);
    }
}

asio::awaitable<void> pair(const StatePtr& st, const std::shared_ptr<Conn>& host,
                           const std::shared_ptr<Conn>& tech) {
    auto p = std::make_shared<Pairing>(st->ctx.get_executor());
    p->host = host;
    p->tech = tech;
    // busy and both pairing pointers are set before the first co_await, so another technician's
    // Connect handled meanwhile is answered with TargetBusy.
    host->busy = true;
    host->pairing = p;
    tech->pairing = p;
    std::array<std::uint8_t, 16> nonce{};
    core::crypto::random_bytes(nonce);
    // Each side gets a token of its own, by which udp_loop tells their probes apart. The nonce is
    // the same in both tickets.
    for (const auto& side : {host, tech}) {
        core::crypto::random_bytes(side->token);
        st->tokens[side->token] = side;
        side->public_addr.reset();
        side->candidates.reset();
    }
    // Asked of the socket rather than the options, where 0 stands for any free port.
    const auto udp_port = st->udp_socket.local_endpoint().port();
    const auto ticket = [&](const std::shared_ptr<Conn>& side) -> std::optional<core::P2pTicket> {
        if (st->opt.no_ticket) return std::nullopt;
        return core::P2pTicket{side->token, nonce, udp_port};
    };
    st->log->info("técnico #{} conectou ao dispositivo {}", tech->serial, core::id::fmt_device_id(host->id));
    {
        const core::ServerMessage out = server::PeerConnected{ticket(tech)};
        co_await send(tech, out);
    }
    {
        const core::ServerMessage out = server::PeerConnected{ticket(host)};
        co_await send(host, out);
    }
    // The items go to the device, but they run in the technician's coroutine: until they end, the
    // technician's messages are not read.
    if (const auto* items = st->take_injection(Moment::Connected)) co_await run_items(st, host, *items);
}

// Reads and drops what the client still sends, until it leaves. The read result is named: g++ 12
// lays out the frame of a coroutine without local variables wrongly when a co_await sits in a
// condition, and resumes it at an invalid point.
asio::awaitable<void> drain(core::relay::LinkReader& reader) {
    // Closing a TCP socket with unread input can reset the connection and lose an error just sent
    // to the peer. Callers that refuse a client therefore finish the sending side and then read on
    // here.
    for (;;) {
        auto m = co_await recv(reader);
        if (!m) co_return;
    }
}

asio::awaitable<void> serve_host(const StatePtr& st, const std::shared_ptr<Conn>& c,
                                 core::relay::LinkReader& reader, const client::Register& reg,
                                 const std::array<std::uint8_t, 32>& nonce) {
    // Comes before the proof is checked, so it applies to a wrong Register too. The device does
    // not enter the map of hosts and cannot be reached by a technician.
    if (const auto* items = st->take_injection(Moment::Register)) {
        co_await run_items(st, c, *items);
        co_return co_await drain(reader);
    }
    const auto message = core::id::registration_message(nonce, reg.id);
    // The ID must be derived from the key presented, otherwise a device could claim any ID with a
    // valid signature by its own key. The signature covers this connection's nonce, so a Register
    // recorded from another connection does not pass.
    if (reg.id != core::id::device_id(reg.public_key) ||
        !core::crypto::ed25519_verify(reg.public_key, message, core::ByteView(reg.signature))) {
        st->log->warn("conexão #{}: prova de posse do ID {} não confere", c->serial,
                      core::id::fmt_device_id(reg.id));
        {
            const core::ServerMessage out = server::Error{core::ErrorCode::IdentityMismatch};
            co_await send(c, out);
        }
        c->finish();
        co_return co_await drain(reader);
    }
    c->role = Conn::Role::Host;
    c->id = reg.id;
    if (auto it = st->hosts.find(reg.id.value); it != st->hosts.end()) {
        // A copy is needed because the old connection's coroutine may erase the map entry while
        // the send below is suspended, which would leave the iterator dangling.
        std::shared_ptr<Conn> old = it->second;
        st->log->info("dispositivo {}: conexão #{} substitui a #{}", core::id::fmt_device_id(reg.id),
                      c->serial, old->serial);
        {
            const core::ServerMessage out = server::Error{core::ErrorCode::Replaced};
            co_await send(old, out);
        }
        old->finish();
        // The old coroutine calls unpair as well when it ends, but finds nothing left, so the
        // technician gets one PeerGone.
        if (auto tech = unpair(st, old)) {
            const core::ServerMessage out = server::PeerGone{};
            co_await send(tech, out);
        }
    }
    // Entered before Registered goes out, so a technician that connects as soon as the device
    // reports itself ready will find it.
    st->hosts[reg.id.value] = c;
    st->log->info("dispositivo {} registrado (conexão #{})", core::id::fmt_device_id(reg.id), c->serial);
    {
        const core::ServerMessage out = server::Registered{reg.id};
        co_await send(c, out);
    }
    // Runs before the reading loop starts, so what the device sends during a wait is handled after
    // it.
    if (const auto* items = st->take_injection(Moment::Registered)) co_await run_items(st, c, *items);

    for (;;) {
        auto m = co_await recv(reader);
        if (!m) break;
        // A closed side is still read to its end, with its messages thrown away, instead of
        // leaving the loop at once.
        if (!c->open) continue;
        if (auto* cand = std::get_if<client::Candidates>(&*m)) {
            on_candidates(st, c, std::move(cand->local));
        } else if (auto* r = std::get_if<client::Relay>(&*m)) {
            co_await forward_relay(c, r->data);
        } else if (std::holds_alternative<client::Available>(*m)) {
            // Nothing suspends between clearing busy and dropping the pairing, so no Connect finds
            // the device free but still paired. If the technician left earlier, unpair returns
            // null and no PeerGone is sent.
            c->busy = false;
            if (auto tech = unpair(st, c)) {
                const core::ServerMessage out = server::PeerGone{};
                co_await send(tech, out);
            }
            if (const auto* items = st->take_injection(Moment::Available)) co_await run_items(st, c, *items);
        } else {
            {
                // A message that does not belong here is answered with an error, but the
                // connection stays open and registered.
                const core::ServerMessage out = server::Error{core::ErrorCode::Protocol};
                co_await send(c, out);
            }
        }
    }
    // The entry may already belong to a newer connection of the same device, which must stay;
    // hence the comparison.
    if (auto it = st->hosts.find(reg.id.value); it != st->hosts.end() && it->second == c) st->hosts.erase(it);
    if (auto tech = unpair(st, c)) {
        const core::ServerMessage out = server::PeerGone{};
        co_await send(tech, out);
    }
    st->log->info("dispositivo {} saiu (conexão #{})", core::id::fmt_device_id(reg.id), c->serial);
}

asio::awaitable<void> serve_technician(const StatePtr& st, const std::shared_ptr<Conn>& c,
                                       core::relay::LinkReader& reader, core::ClientMessage& first) {
    c->role = Conn::Role::Technician;
    // The Connect that serve has already read goes through the loop like any later message, so
    // there is one place that handles it.
    std::optional<core::ClientMessage> next = std::move(first);
    for (;;) {
        if (!next) {
            auto m = co_await recv(reader);
            if (!m) break;
            next = std::move(*m);
        }
        core::ClientMessage m = std::move(*next);
        next.reset();
        if (!c->open) continue;
        if (const auto* conn = std::get_if<client::Connect>(&m)) {
            auto it = st->hosts.find(conn->target.value);
            // Refusals leave the connection open, so the technician may try again. One who is
            // already paired gets Protocol, whatever the target.
            if (c->pairing) {
                {
                    const core::ServerMessage out = server::Error{core::ErrorCode::Protocol};
                    co_await send(c, out);
                }
            } else if (it == st->hosts.end() || !it->second->open) {
                {
                    const core::ServerMessage out = server::Error{core::ErrorCode::TargetOffline};
                    co_await send(c, out);
                }
            } else if (it->second->busy) {
                {
                    const core::ServerMessage out = server::Error{core::ErrorCode::TargetBusy};
                    co_await send(c, out);
                }
            } else {
                // The map may change while the pairing is announced.
                const std::shared_ptr<Conn> target = it->second;
                co_await pair(st, target, c);
            }
        } else if (auto* cand = std::get_if<client::Candidates>(&m)) {
            on_candidates(st, c, std::move(cand->local));
        } else if (auto* r = std::get_if<client::Relay>(&m)) {
            co_await forward_relay(c, r->data);
        } else {
            {
                const core::ServerMessage out = server::Error{core::ErrorCode::Protocol};
                co_await send(c, out);
            }
        }
    }
    // The device learns that its technician has left, but stays busy until it sends Available.
    if (auto host = unpair(st, c)) {
        const core::ServerMessage out = server::PeerGone{};
        co_await send(host, out);
    }
}

asio::awaitable<void> serve(StatePtr st, tcp::socket socket) {
    std::error_code ec;
    // Small frames go out at once instead of waiting to be joined with later ones. An error here
    // or in remote_endpoint is ignored; the read that follows will show a broken connection.
    socket.set_option(tcp::no_delay(true), ec);
    const tcp::endpoint from = socket.remote_endpoint(ec);
    auto halves = core::relay::split_link(std::move(socket));
    core::relay::LinkReader& reader = halves.first;
    auto c = std::make_shared<Conn>(st->next_serial++, core::endpoint_addr(from), std::move(halves.second));
    st->log->info("conexão #{} de {}", c->serial, c->peer.to_string());

    auto first = co_await recv(reader);
    if (!first) co_return;
    const auto* hello = std::get_if<client::Hello>(&*first);
    // The version must match exactly, and a client that opens with anything else is refused.
    // --hello-version changes only what the server announces, not what it accepts.
    if (!hello || hello->version != core::kLinkVersion) {
        {
            const core::ServerMessage out = server::Error{core::ErrorCode::Protocol};
            co_await send(c, out);
        }
        c->finish();
        co_return co_await drain(reader);
    }
    // Fresh for each connection and sent in the answer built by make_hello. serve_host later
    // checks the device's signature against the same value.
    std::array<std::uint8_t, 32> nonce{};
    core::crypto::random_bytes(nonce);
    if (const auto* items = st->take_injection(Moment::Hello)) {
        co_await run_items(st, c, *items);
    } else {
        {
            const core::ServerMessage out = st->make_hello(hello->nonce, nonce);
            co_await send(c, out);
        }
    }

    auto second = co_await recv(reader);
    if (!second) co_return;
    // An injection in place of the Hello may have closed the link; the message just read is then
    // dropped unanswered.
    if (!c->open) co_return co_await drain(reader);
    if (auto* reg = std::get_if<client::Register>(&*second)) {
        co_await serve_host(st, c, reader, *reg, nonce);
    } else if (std::holds_alternative<client::Connect>(*second)) {
        co_await serve_technician(st, c, reader, *second);
    } else {
        {
            const core::ServerMessage out = server::Error{core::ErrorCode::Protocol};
            co_await send(c, out);
        }
        c->finish();
        co_await drain(reader);
    }
}

void log_exception(const StatePtr& st, std::exception_ptr e) {
    // co_spawn calls its handler with a null pointer when the coroutine ends normally.
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        st->log->error("tarefa terminou com exceção: {}", x.what());
    }
}

asio::awaitable<void> accept_loop(StatePtr st) {
    for (;;) {
        auto [ec, socket] = co_await st->acceptor.async_accept(kNoThrow);
        // Closing the acceptor, as the Server's destructor does, ends the loop. Other errors
        // concern a single attempt, so accepting goes on.
        if (ec == asio::error::operation_aborted || !st->acceptor.is_open()) co_return;
        if (ec) continue;
        asio::co_spawn(st->ctx, serve(st, std::move(socket)),
                       [st](std::exception_ptr e) { log_exception(st, e); });
    }
}

// Learns each paired side's public address from its "TVP1" probe; answers nothing.
asio::awaitable<void> udp_loop(StatePtr st) {
    // The buffer is larger than a probe on purpose: with only 20 bytes, a longer datagram could be
    // cut to 20 and pass the length test below.
    std::array<std::uint8_t, 64> buf{};
    udp::endpoint from;
    for (;;) {
        auto [ec, n] = co_await st->udp_socket.async_receive_from(asio::buffer(buf), from, kNoThrow);
        if (ec == asio::error::operation_aborted || !st->udp_socket.is_open()) co_return;
        // A probe is exactly 20 bytes, the 4 of the mark and the 16 of the token. Anything else is
        // dropped, and so is a token that unpair has removed.
        if (ec || n != 20 || std::memcmp(buf.data(), "TVP1", 4) != 0) continue;
        Token token;
        std::memcpy(token.data(), buf.data() + 4, token.size());
        auto it = st->tokens.find(token);
        if (it == st->tokens.end()) continue;
        if (auto c = it->second.lock()) {
            // A later probe overwrites the address. The cancel makes a waiting exchange look
            // again; with none waiting, it does nothing.
            c->public_addr = core::endpoint_addr(from);
            if (c->pairing) c->pairing->wake.cancel();
        }
    }
}

}  // namespace

Server::Server(asio::io_context& ctx, Options options)
    : st_(std::make_shared<State>(ctx, std::move(options))) {}

// Closing the two sockets ends their loops. Connections already accepted are not closed here;
// their coroutines hold the state themselves.
Server::~Server() {
    std::error_code ignored;
    st_->acceptor.close(ignored);
    st_->udp_socket.close(ignored);
}

// Returns nothing on success, else a text naming the protocol and address that failed. Each step
// runs only if the one before it succeeded, so the first error is the one reported.
std::optional<std::string> Server::start() {
    std::error_code ec;
    const tcp::endpoint& at = st_->opt.listen;
    st_->acceptor.open(at.protocol(), ec);
    if (!ec) st_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) st_->acceptor.bind(at, ec);
    if (!ec) st_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fmt::format("TCP {}: {}", core::endpoint_addr(at).to_string(), ec.message());
    // The probes are received on the same address as the TCP connections, on a port of their own.
    const udp::endpoint uat(at.address(), st_->opt.udp_port);
    st_->udp_socket.open(uat.protocol(), ec);
    if (!ec) st_->udp_socket.bind(uat, ec);
    if (ec) return fmt::format("UDP {}: {}", core::endpoint_addr(uat).to_string(), ec.message());
    // The loops are spawned only after both sockets are bound, so a failed start leaves none
    // running. They begin to work once the context runs.
    auto st = st_;
    asio::co_spawn(st_->ctx, accept_loop(st_), [st](std::exception_ptr e) { log_exception(st, e); });
    asio::co_spawn(st_->ctx, udp_loop(st_), [st](std::exception_ptr e) { log_exception(st, e); });
    return std::nullopt;
}

// Gives the port actually bound, also when 0 was asked for. Before a successful start the error is
// swallowed and the endpoint is a default one with port 0.
tcp::endpoint Server::tcp_endpoint() const {
    std::error_code ec;
    return st_->acceptor.local_endpoint(ec);
}

std::uint16_t Server::udp_port() const {
    std::error_code ec;
    return st_->udp_socket.local_endpoint(ec).port();
}

}  // namespace telvano::rendezvous
