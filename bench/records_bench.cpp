// Sealing and opening records beside libsodium's raw ChaCha20-Poly1305 on the same sizes: the
// record layer should keep at least 90 % of the raw rate.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include "telvano/core/crypto/crypto.hpp"
#include "telvano/core/crypto/records.hpp"

using namespace telvano::core;

namespace {

// The key differs on every call, so a benchmark that opens what it sealed must keep one copy and
// give it to both sides.
std::array<std::uint8_t, 32> bench_key() {
    std::array<std::uint8_t, 32> k;
    crypto::random_bytes(k);
    return k;
}

// Runs before the timed loop, so generating the random bytes is not measured.
Bytes payload(std::size_t n) {
    Bytes b(n);
    crypto::random_bytes(b);
    return b;
}

void BM_RawEncrypt(benchmark::State& state) {
    const auto key = bench_key();
    const Bytes plain = payload(static_cast<std::size_t>(state.range(0)));
    // The ciphertext takes the first plain.size() bytes and the 16-byte tag follows it, the place
    // the encrypt call is given for its tag.
    Bytes out(plain.size() + 16);
    std::array<std::uint8_t, 12> nonce{};
    std::uint64_t c = 0;
    for (auto _ : state) {
        // Writes the counter over the last 8 nonce bytes and leaves the first 4 zero, so
        // successive iterations under the one key do not repeat a nonce.
        std::memcpy(nonce.data() + 4, &c, 8);
        ++c;
        crypto_aead_chacha20poly1305_ietf_encrypt_detached(out.data(), out.data() + plain.size(), nullptr,
                                                           plain.data(), plain.size(), nullptr, 0, nullptr,
                                                           nonce.data(), key.data());
        benchmark::DoNotOptimize(out.data());
    }
    // Counts plaintext and leaves out the tag: 1000 iterations at 64 KiB report 65,536,000 bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain.size()));
}

void BM_RawDecrypt(benchmark::State& state) {
    const auto key = bench_key();
    const Bytes plain = payload(static_cast<std::size_t>(state.range(0)));
    // Sealed once before the timed loop. The fixed zero nonce encrypts a single message under this
    // key, and decryption must use the same one.
    Bytes sealed(plain.size() + 16), out(plain.size());
    const std::array<std::uint8_t, 12> nonce{};
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(sealed.data(), sealed.data() + plain.size(), nullptr,
                                                       plain.data(), plain.size(), nullptr, 0, nullptr,
                                                       nonce.data(), key.data());
    for (auto _ : state) {
        // The tag is read from just past the ciphertext. The call returns 0 when it matches and -1
        // when it does not.
        const int rc = crypto_aead_chacha20poly1305_ietf_decrypt_detached(
            out.data(), nullptr, sealed.data(), plain.size(), sealed.data() + plain.size(), nullptr, 0,
            nonce.data(), key.data());
        benchmark::DoNotOptimize(rc);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain.size()));
}

void BM_Seal(benchmark::State& state) {
    SessionCipher tx(bench_key());
    const Bytes plain = payload(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        // The record is created and destroyed within the iteration, so that cost is part of the
        // figure. BM_SealInto measures the same work with a record that is kept.
        auto record = session::seal(tx, plain);
        benchmark::DoNotOptimize(record->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain.size()));
}

void BM_SealInto(benchmark::State& state) {
    SessionCipher tx(bench_key());
    const Bytes plain = payload(static_cast<std::size_t>(state.range(0)));
    // Declared outside the loop so that storage gained in one iteration can serve the next.
    Bytes record;
    for (auto _ : state) {
        (void)session::seal_into(tx, plain, record);
        benchmark::DoNotOptimize(record.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain.size()));
}

void BM_Open(benchmark::State& state) {
    const auto key = bench_key();
    SessionCipher tx(key);
    const Bytes plain = payload(static_cast<std::size_t>(state.range(0)));
    const Bytes record = *session::seal(tx, plain);
    for (auto _ : state) {
        // A fresh receiver each round: the same record would otherwise be a replay.
        SessionCipher rx(key);
        auto opened = session::open(rx, record);
        benchmark::DoNotOptimize(opened->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain.size()));
}

void BM_OpenInto(benchmark::State& state) {
    const auto key = bench_key();
    SessionCipher tx(key);
    const Bytes plain = payload(static_cast<std::size_t>(state.range(0)));
    const Bytes record = *session::seal(tx, plain);
    Bytes out;
    for (auto _ : state) {
        // Building the receiver is timed too, as in BM_Open. What differs here is that out lives
        // across the rounds.
        SessionCipher rx(key);
        (void)session::open_into(rx, record, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain.size()));
}

}  // namespace

// Payloads of 65,536 and 4,194,304 bytes. Registration order puts the raw rate directly above the
// record-layer rows to be compared with it.
BENCHMARK(BM_RawEncrypt)->Arg(64 << 10)->Arg(4 << 20);
BENCHMARK(BM_Seal)->Arg(64 << 10)->Arg(4 << 20);
BENCHMARK(BM_SealInto)->Arg(64 << 10)->Arg(4 << 20);
BENCHMARK(BM_RawDecrypt)->Arg(64 << 10)->Arg(4 << 20);
BENCHMARK(BM_Open)->Arg(64 << 10)->Arg(4 << 20);
BENCHMARK(BM_OpenInto)->Arg(64 << 10)->Arg(4 << 20);
BENCHMARK_MAIN();
