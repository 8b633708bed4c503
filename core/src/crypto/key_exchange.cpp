#include "telvano/core/crypto/key_exchange.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <cstring>

#include "telvano/core/runtime/blocking.hpp"
#include "telvano/core/crypto/crypto.hpp"
#include "telvano/core/crypto/labels.hpp"
#include "telvano/core/runtime/queue.hpp"

namespace telvano::core::session {
namespace {

using DerivedKey = Result<PasswordKey>;

asio::awaitable<void> derive(Sender<DerivedKey> tx, PasswordText password) {
    // Named, not built inside the co_await: g++ 12 destroys such temporaries twice.
    auto job = [&password] { return crypto::hash_password(password.text, password.host); };
    DerivedKey key = co_await spawn_blocking(std::move(job));
    wipe_string(password.text);
    (void)tx.try_send(std::move(key));
}

// Starts hashing the text on the blocking pool at once; the key arrives on the returned queue.
// When the exchange ends first, the task still finishes and its key is dropped (and wiped).
Receiver<DerivedKey> start_derivation(const asio::any_io_executor& ex, PasswordText password) {
    auto [tx, rx] = make_queue<DerivedKey>(1);
    asio::co_spawn(ex, derive(std::move(tx), std::move(password)), asio::detached);
    return std::move(rx);
}

void put_block(std::uint8_t* at, const handshake::Hello& hello) {
    std::memcpy(at, hello.public_key.data(), 32);
    std::memcpy(at + 32, hello.nonce.data(), 32);
}

handshake::Proof proof_of(const Secret<32>& tag) {
    handshake::Proof p;
    std::memcpy(p.tag.data(), tag.data(), 32);
    return p;
}

}  // namespace

asio::awaitable<Result<CipherPair>> handshake(SessionTransport& transport, Role role, PasswordInput password,
                                              bool* proof_checked) {
    const bool host = role == Role::Host;

    // Every secret below is a Secret (or PasswordKey) and is wiped by its destructor on each
    // early return, and explicitly once it is no longer needed.
    auto ephemeral = crypto::ephemeral_keypair();
    handshake::Hello own{kSessionVersion, ephemeral.public_key, {}};
    crypto::random_bytes(own.nonce);

    std::optional<Receiver<DerivedKey>> derivation;
    std::shared_ptr<const PasswordKey> given;
    if (auto* text = std::get_if<PasswordText>(&password)) {
        derivation.emplace(start_derivation(co_await asio::this_coro::executor, std::move(*text)));
    } else {
        given = std::move(std::get<std::shared_ptr<const PasswordKey>>(password));
    }

    // Hellos: the technician speaks first; the host answers only a hello it accepts.
    if (!host) {
        if (auto s = co_await send_handshake(transport, own); !s) co_return fail(std::move(s.error()));
    }
    auto received = co_await recv_handshake(transport);
    if (!received) co_return fail(std::move(received.error()));
    const auto* peer = std::get_if<handshake::Hello>(&*received);
    if (!peer) co_return fail(CoreError::unexpected());
    if (peer->version != kSessionVersion) co_return fail(CoreError::version(kSessionVersion, peer->version));
    if (host) {
        if (auto s = co_await send_handshake(transport, own); !s) co_return fail(std::move(s.error()));
    }

    // Consumes (and wipes) the ephemeral secret.
    auto shared = crypto::x25519_shared(std::move(ephemeral.secret), peer->public_key);
    if (!shared) co_return fail(std::move(shared.error()));

    PasswordKey password_key;
    if (derivation) {
        auto derived = co_await derivation->recv();
        if (!derived || !*derived) co_return fail(CoreError::crypto());
        password_key = std::move(**derived);
    } else {
        if (!given) co_return fail(CoreError::crypto());
        password_key = given->clone();
    }

    crypto::Transcript transcript;
    put_block(transcript.data(), host ? own : *peer);
    put_block(transcript.data() + 64, host ? *peer : own);

    Secret<96> material = crypto::derive_session_keys(*shared, password_key, transcript);
    shared->wipe();
    password_key.wipe();
    const auto confirmation = material.view().subspan<64, 32>();
    const Secret<32> own_proof(crypto::confirmation_tag(
        confirmation, host ? labels::kHostProof : labels::kTechnicianProof, transcript));
    const Secret<32> expected(crypto::confirmation_tag(
        confirmation, host ? labels::kTechnicianProof : labels::kHostProof, transcript));

    // Key confirmation: the technician proves first; the host answers a wrong proof with
    // Rejected and nothing else.
    if (!host) {
        if (auto s = co_await send_handshake(transport, proof_of(own_proof)); !s)
            co_return fail(std::move(s.error()));
    }
    auto answer = co_await recv_handshake(transport);
    if (!answer) co_return fail(std::move(answer.error()));
    if (const auto* proof = std::get_if<handshake::Proof>(&*answer)) {
        const bool matches = crypto::ct_eq32(proof->tag, expected.view());
        if (proof_checked) *proof_checked = true;
        if (!matches) {
            if (host) (void)co_await send_handshake(transport, handshake::Rejected{});
            co_return fail(CoreError::bad_password());
        }
    } else if (!host && std::holds_alternative<handshake::Rejected>(*answer)) {
        co_return fail(CoreError::bad_password());
    } else {
        co_return fail(CoreError::unexpected());
    }
    if (host) {
        if (auto s = co_await send_handshake(transport, proof_of(own_proof)); !s)
            co_return fail(std::move(s.error()));
    }

    const auto host_to_technician = material.view().subspan<0, 32>();
    const auto technician_to_host = material.view().subspan<32, 32>();
    CipherPair pair{SessionCipher(host ? host_to_technician : technician_to_host),
                    SessionCipher(host ? technician_to_host : host_to_technician)};
    crypto::zeroize96(material.span());
    co_return pair;
}

}  // namespace telvano::core::session
