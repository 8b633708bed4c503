/*
 * Runs the password-authenticated handshake between a host and a technician over in-memory
 * transports and checks the resulting keys, errors and messages. The technician speaks first: it
 * sends its Hello, the host answers with its own, the technician sends a proof, and the host
 * replies with a proof or a rejection. Some tests run the library on both ends, with wrappers that
 * record, alter or lose messages; others put a scripted peer on one end. Coroutines run on a local
 * io_context that is driven until no work is left, so a side that ends early has to close its
 * transport or the other would wait on it.
 */
#include "telvano/core/crypto/key_exchange.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <functional>

#include "telvano/core/crypto/crypto.hpp"
#include "telvano/core/wire/handshake.hpp"
#include "telvano/core/wire/transport.hpp"

using namespace telvano::core;
using asio::awaitable;
using session::CipherPair;
using session::PasswordInput;
using session::PasswordText;
using session::Role;

namespace {

constexpr DeviceId kHostId{123456789};

// PasswordKey cannot be copied, so a shared pointer lets both ends of an exchange use the same
// key.
std::shared_ptr<const PasswordKey> key_of(std::string_view password, DeviceId device = kHostId) {
    auto k = crypto::hash_password(password, device);
    return std::make_shared<const PasswordKey>(std::move(*k));
}

// Sees what passes one end: every handshake message received, and a hook that may change a
// payload before it is sent.
class Tap final : public SessionTransport {
public:
    explicit Tap(SessionTransport& inner) : inner_(inner) {}
    std::function<void(Bytes&)> on_send;
    std::vector<HandshakeMessage> received;

    awaitable<Status> send(Bytes payload) override {
        // The hook is removed as it fires, so it touches only the first message sent, which for
        // the technician is its Hello. The sender has already built the message and knows nothing
        // of the change.
        if (on_send) std::exchange(on_send, nullptr)(payload);
        co_return co_await inner_.send(std::move(payload));
    }
    awaitable<Result<Bytes>> recv() override {
        auto r = co_await inner_.recv();
        // A payload that does not decode is not recorded but is still handed on, so the tap never
        // alters what the library sees.
        if (r)
            if (auto m = session::decode_handshake(*r)) received.push_back(*m);
        co_return r;
    }

private:
    SessionTransport& inner_;
};

template <class A, class B>
std::pair<A, B> run_both(awaitable<A> a, awaitable<B> b) {
    // One thread drives both coroutines, so they interleave only where they wait. Once both have
    // finished, the futures are ready and get() does not block.
    asio::io_context ctx;
    auto fa = asio::co_spawn(ctx, std::move(a), asio::use_future);
    auto fb = asio::co_spawn(ctx, std::move(b), asio::use_future);
    ctx.run();
    return {fa.get(), fb.get()};
}

struct Run {
    Result<CipherPair> host, technician;
    std::vector<HandshakeMessage> host_received, technician_received;
};

Run run_exchange(PasswordInput host_pw, PasswordInput tech_pw,
                 std::function<void(Bytes&)> tamper_tech_hello = {}) {
    auto [h, t] = memory_transport_pair();
    // The coroutines hold references to the taps. That works because run_both finishes before this
    // function returns.
    Tap host_tap(h), tech_tap(t);
    tech_tap.on_send = std::move(tamper_tech_hello);
    auto [host, tech] = run_both(session::handshake(host_tap, Role::Host, std::move(host_pw)),
                                 session::handshake(tech_tap, Role::Technician, std::move(tech_pw)));
    return {std::move(host), std::move(tech), host_tap.received, tech_tap.received};
}

// Records pass both ways, and the two directions never share a key.
void expect_connected(CipherPair& host, CipherPair& tech) {
    const Bytes m1 = {1, 2, 3}, m2 = {4, 5};
    auto r1 = session::seal(host.sending, m1);
    ASSERT_TRUE(r1);
    auto o1 = session::open(tech.receiving, *r1);
    ASSERT_TRUE(o1);
    EXPECT_EQ(*o1, m1);
    auto r2 = session::seal(tech.sending, m2);
    ASSERT_TRUE(r2);
    auto o2 = session::open(host.receiving, *r2);
    ASSERT_TRUE(o2);
    EXPECT_EQ(*o2, m2);
    // Both host counters stand at 1 here, one record sealed and one opened, so the counter cannot
    // explain the failure: if the directions shared a key, this record would open.
    auto own = session::seal(host.sending, m1);
    EXPECT_FALSE(session::open(host.receiving, *own));
    // The host sealed two records but the technician opened only the first, hence 2 and 1.
    EXPECT_EQ(host.sending.counter(), 2u);
    EXPECT_EQ(tech.receiving.counter(), 1u);
}

TEST(Handshake, BothRolesSucceedWithTheSameKey) {
    const auto key = key_of("abcdefghjk");
    auto r = run_exchange(key, key);
    ASSERT_TRUE(r.host) << r.host.error().message();
    ASSERT_TRUE(r.technician) << r.technician.error().message();
    expect_connected(*r.host, *r.technician);
    // The host sends exactly two messages in a good run. Its proof comes last, after the
    // technician's has been checked.
    ASSERT_EQ(r.technician_received.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<handshake::Hello>(r.technician_received[0]));
    EXPECT_TRUE(std::holds_alternative<handshake::Proof>(r.technician_received[1]));
}

TEST(Handshake, TextPathGivesTheSameKeysAsTheKeyPath) {
    {
        // One end starts from text and derives the key itself while the other is given the
        // finished key. Both must reach the same session keys.
        auto r = run_exchange(PasswordText("abcdefghjk", kHostId), key_of("abcdefghjk"));
        ASSERT_TRUE(r.host && r.technician);
        expect_connected(*r.host, *r.technician);
    }
    {
        auto r = run_exchange(key_of("abcdefghjk"), PasswordText("abcdefghjk", kHostId));
        ASSERT_TRUE(r.host && r.technician);
        expect_connected(*r.host, *r.technician);
    }
    // The text is salted with the host's ID: the right text for another device does not match.
    auto wrong_device = run_exchange(key_of("abcdefghjk"), PasswordText("abcdefghjk", DeviceId{123456788}));
    ASSERT_FALSE(wrong_device.host);
    EXPECT_EQ(wrong_device.host.error(), CoreError::bad_password());
}

TEST(Handshake, WrongPasswordIsRejectedOnBothSides) {
    auto r = run_exchange(key_of("abcdefghjk"), PasswordText("abcdefghjm", kHostId));
    ASSERT_FALSE(r.host);
    // The last letter differs, so the host finds the technician's proof wrong and sends Rejected
    // in place of its own proof. The technician turns that message into the same error.
    EXPECT_EQ(r.host.error(), CoreError::bad_password());
    ASSERT_FALSE(r.technician);
    EXPECT_EQ(r.technician.error(), CoreError::bad_password());
    ASSERT_EQ(r.technician_received.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<handshake::Rejected>(r.technician_received[1]));
}

TEST(Handshake, ChangedNonceOnTheWayMakesTheTranscriptsDiffer) {
    const auto key = key_of("abcdefghjk");
    // Tag, version, 32 key bytes: the nonce starts at byte 34 of the technician's hello.
    auto r = run_exchange(key, key, [](Bytes& hello) { hello[34 + 5] ^= 0x01; });
    // The password and the exchanged public keys are right, but the host has seen nonce byte 5
    // changed (index 39 of the message) and the technician has not. The proofs cover the nonces,
    // so they no longer match, and the result looks the same as a wrong password.
    ASSERT_FALSE(r.host);
    EXPECT_EQ(r.host.error(), CoreError::bad_password());
    ASSERT_FALSE(r.technician);
    EXPECT_EQ(r.technician.error(), CoreError::bad_password());
    EXPECT_TRUE(std::holds_alternative<handshake::Rejected>(r.technician_received.back()));
}

// A scripted peer on the other end of the pair: sends `script`, then collects what the library
// side sent until it is done.
struct Scripted {
    Result<CipherPair> result;
    std::vector<HandshakeMessage> sent_by_library;
    // Copy of the flag that handshake sets through its last argument once it has compared a proof.
    bool proof_checked = false;
};

Scripted against_script(Role role, std::vector<HandshakeMessage> script) {
    auto [ours, theirs] = memory_transport_pair();
    asio::io_context ctx;
    bool checked = false;
    auto fut = asio::co_spawn(
        ctx,
        [&]() -> awaitable<Result<CipherPair>> {
            auto r = co_await session::handshake(ours, role, key_of("abcdefghjk"), &checked);
            ours.close();  // the owner ends the transport afterwards
            co_return r;
        },
        asio::use_future);
    std::vector<HandshakeMessage> seen;
    asio::co_spawn(
        ctx,
        [&]() -> awaitable<void> {
            // The whole script goes out without waiting for answers. Send errors are ignored
            // because the library side may already have given up; the loop after it ends when that
            // side closes its transport.
            for (const auto& m : script) (void)co_await session::send_handshake(theirs, m);
            while (auto m = co_await session::recv_handshake(theirs)) seen.push_back(*m);
        },
        asio::detached);
    ctx.run();
    // Read only after run() has returned, since the coroutines write to these locals by reference.
    return {fut.get(), std::move(seen), checked};
}

TEST(Handshake, ProtocolViolations) {
    std::array<std::uint8_t, 32> valid_key;
    {
        // Only the public half is kept, so the script can send an acceptable Hello but cannot
        // compute a matching proof.
        auto kp = crypto::ephemeral_keypair();
        valid_key = kp.public_key;
    }
    const handshake::Hello good{1, valid_key, {}};
    const handshake::Hello v2{2, valid_key, {}};
    const handshake::Hello zero_key{1, {}, {}};
    // An all-zero proof has the right shape, so it reaches the comparison and fails there instead
    // of while decoding.
    const handshake::Proof proof{};
    struct Case {
        const char* name;
        Role role;
        std::vector<HandshakeMessage> script;
        CoreError error;
        std::size_t library_sent;  // messages the library side sent before failing
        bool proof_checked = false;
    };
    // The sent counts show how far each side got. A host sends nothing until it has accepted a
    // Hello, so a wrong version or an early proof gives 0, while a technician has already sent its
    // Hello and gives 1. A zero key fails after the host's Hello has gone out, and a wrong proof
    // still gets the host's second message.
    const std::vector<Case> cases = {
        {"host: version 2", Role::Host, {v2}, CoreError::version(1, 2), 0},
        {"host: proof first", Role::Host, {proof}, CoreError::unexpected(), 0},
        {"host: rejected where the proof is due",
         Role::Host,
         {good, handshake::Rejected{}},
         CoreError::unexpected(),
         1},
        {"host: second hello where the proof is due", Role::Host, {good, good}, CoreError::unexpected(), 1},
        {"host: all-zero public key", Role::Host, {zero_key}, CoreError::crypto(), 1},
        {"host: wrong proof", Role::Host, {good, proof}, CoreError::bad_password(), 2, true},
        {"technician: version 2", Role::Technician, {v2}, CoreError::version(1, 2), 1},
        {"technician: hello answers the proof", Role::Technician, {good, good}, CoreError::unexpected(), 2},
        {"technician: all-zero public key", Role::Technician, {zero_key}, CoreError::crypto(), 1},
        {"technician: wrong proof", Role::Technician, {good, proof}, CoreError::bad_password(), 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = against_script(c.role, c.script);
        ASSERT_FALSE(r.result);
        EXPECT_EQ(r.result.error(), c.error) << r.result.error().debug();
        EXPECT_EQ(r.sent_by_library.size(), c.library_sent);
        // True just for the two wrong-proof rows: a message of the wrong type in the proof's place
        // does not count as a checked proof.
        EXPECT_EQ(r.proof_checked, c.proof_checked);
        // A host that refuses the first message has sent nothing, so there is no Hello to look at.
        if (!r.sent_by_library.empty()) {
            EXPECT_TRUE(std::holds_alternative<handshake::Hello>(r.sent_by_library[0]));
        }
    }
}

// Gives up its second send: the host's answer to a proof.
class LosesTheAnswer final : public SessionTransport {
public:
    explicit LosesTheAnswer(MemoryTransport& inner) : inner_(inner) {}
    awaitable<Status> send(Bytes payload) override {
        // The host's first send is its Hello and the second its answer to the proof. Closing the
        // inner transport also ends the technician's wait for that answer.
        if (++sends_ == 2) {
            inner_.close();
            co_return fail(CoreError::closed());
        }
        co_return co_await inner_.send(std::move(payload));
    }
    awaitable<Result<Bytes>> recv() override { return inner_.recv(); }

private:
    MemoryTransport& inner_;
    int sends_ = 0;
};

// A right proof whose answer is lost ends the exchange with the transport's error, yet the
// proof was checked.
TEST(Handshake, AProofCheckedBeforeTheExchangeFailsIsReported) {
    auto [h, t] = memory_transport_pair();
    LosesTheAnswer host_side(h);
    bool checked = false;
    auto [host, tech] = run_both(session::handshake(host_side, Role::Host, key_of("abcdefghjk"), &checked),
                                 session::handshake(t, Role::Technician, key_of("abcdefghjk")));
    ASSERT_FALSE(host);
    // The password was right, so the error must be the transport's and not bad_password. The flag
    // below is the only sign that a proof was compared.
    EXPECT_EQ(host.error(), CoreError::closed());
    EXPECT_FALSE(tech);
    EXPECT_TRUE(checked);
}

TEST(Handshake, TransportFailuresPassUnchanged) {
    {
        auto [h, t] = memory_transport_pair();
        // With the peer gone before the start, the host fails while waiting for the first Hello.
        t.close();
        asio::io_context ctx;
        auto fut =
            asio::co_spawn(ctx, session::handshake(h, Role::Host, key_of("abcdefghjk")), asio::use_future);
        ctx.run();
        auto r = fut.get();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), CoreError::closed());
    }
    {
        auto [h, t] = memory_transport_pair();
        t.fail_sends(CoreError::io(IoError::other("quebrou")));
        // The coroutine reaches its captures through this lambda object, so the lambda is held in
        // a variable that outlives run_both.
        auto tech = [&]() -> awaitable<Result<CipherPair>> {
            auto r = co_await session::handshake(t, Role::Technician, key_of("abcdefghjk"));
            // The technician's Hello was never delivered. Without this close the host would have
            // nothing to end its wait for it.
            t.close();
            co_return r;
        };
        auto [host, technician] = run_both(session::handshake(h, Role::Host, key_of("abcdefghjk")), tech());
        ASSERT_FALSE(technician);
        EXPECT_EQ(technician.error(), CoreError::io(IoError::other("quebrou")));
        ASSERT_FALSE(host);
        EXPECT_EQ(host.error(), CoreError::closed());
    }
}

}  // namespace
