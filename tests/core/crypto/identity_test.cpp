/*
 * Checks that the device key and the fixed password survive in a secret store and that store
 * failures reach the caller with context. Each case uses a fresh in-memory store, runs the library
 * function on it, and then compares the raw entry with the returned value. The device key goes
 * through an atomic set-if-absent, which the race test enters from two runs at once. Log output is
 * captured to prove that creation is announced a single time.
 */
#include "telvano/core/crypto/identity.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <functional>
#include <map>
#include <mutex>
#include <sstream>

#include "support/bytes.hpp"
#include "telvano/core/crypto/crypto.hpp"
#include "telvano/core/log.hpp"

using namespace telvano::core;
using telvano::test::to_hex;

namespace {

// An in-memory vault with switchable failures and a hook that runs inside set_if_absent
// before it takes effect, to play another process's write landing between our read and write.
class MemoryStore final : public SecretStore {
public:
    // The store's interface is const, so the state its methods change has to be mutable.
    mutable std::mutex mutex;
    // The transparent comparator lets find take a string_view without building a string.
    mutable std::map<std::string, Bytes, std::less<>> entries;
    // fail_set covers both set and set_if_absent. The entry accessor ignores these switches, so a
    // test can still inspect the store after a failure.
    bool fail_get = false, fail_set = false;
    mutable std::function<void()> before_set_if_absent;

    Result<std::optional<SecretBytes>> get(std::string_view key) const override {
        if (fail_get) return fail(CoreError::secrets("leitura falhou"));
        std::lock_guard lock(mutex);
        auto it = entries.find(key);
        // An absent key is a success holding an empty optional, which lets callers tell "not
        // there" from "could not read".
        if (it == entries.end()) return std::optional<SecretBytes>{};
        return std::optional<SecretBytes>(to_secret_bytes(it->second));
    }
    Status set(std::string_view key, ByteView value) const override {
        if (fail_set) return fail(CoreError::secrets("gravação falhou"));
        std::lock_guard lock(mutex);
        entries[std::string(key)] = Bytes(value.begin(), value.end());
        return {};
    }
    Status remove(std::string_view key) const override {
        std::lock_guard lock(mutex);
        entries.erase(std::string(key));
        return {};
    }
    Result<SetIfAbsent> set_if_absent(std::string_view key, ByteView value) const override {
        // The hook is taken out before it runs because it calls back into this method; left in
        // place it would call itself without end. It also has to run before the lock is taken,
        // since the mutex is not recursive and the nested calls lock it too.
        if (auto hook = std::exchange(before_set_if_absent, nullptr)) hook();
        if (fail_set) return fail(CoreError::secrets("gravação falhou"));
        std::lock_guard lock(mutex);
        // try_emplace leaves an existing entry alone, and the value returned is the one now
        // stored, whoever wrote it. A caller that lost the race can thus adopt the winner's value,
        // with inserted telling it which case applies.
        auto [it, inserted] = entries.try_emplace(std::string(key), value.begin(), value.end());
        return SetIfAbsent{to_secret_bytes(it->second), inserted};
    }

    std::optional<Bytes> entry(std::string_view key) const {
        std::lock_guard lock(mutex);
        auto it = entries.find(key);
        return it == entries.end() ? std::nullopt : std::optional<Bytes>(it->second);
    }
};

// Counts the log lines written while it lives.
class LogCapture {
public:
    // This replaces the logging setup of the whole process, so two captures must not overlap. The
    // sink keeps a reference to out_.
    LogCapture() { log::configure({std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)}, log::Filter{}); }
    // Runs before out_ is destroyed, so the logger is moved to another sink while the stream still
    // exists. It installs a plain stdout sink, not whatever was configured before.
    ~LogCapture() { log::configure({std::make_shared<spdlog::sinks::stdout_sink_mt>()}, log::Filter{}); }
    std::size_t count(std::string_view text) const {
        const std::string s = out_.str();
        std::size_t n = 0;
        // Counts occurrences of the text, not lines. The search resumes one character after each
        // hit, so "aa" is found twice in "aaa".
        for (auto at = s.find(text); at != std::string::npos; at = s.find(text, at + 1)) ++n;
        return n;
    }
    std::string text() const { return out_.str(); }

private:
    std::ostringstream out_;
};

TEST(DeviceKey, CreatedOnceThenLoaded) {
    MemoryStore store;
    LogCapture logs;
    auto first = identity::load_or_create_device_key(store);
    ASSERT_TRUE(first) << first.error().message();
    const auto entry = store.entry("device-key");
    ASSERT_TRUE(entry);
    // The entry is the raw 32-byte seed; the public key and the ID are derived again on loading.
    EXPECT_EQ(to_hex(*entry), to_hex((*first)->seed()));
    EXPECT_EQ(logs.count("nova identidade do dispositivo criada"), 1u);
    EXPECT_EQ(logs.count(id::fmt_device_id((*first)->device_id())), 1u);

    // A second load must take the stored seed. A new key would show up as a different public key
    // and a second creation message.
    auto second = identity::load_or_create_device_key(store);
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)->public_key(), (*first)->public_key());
    EXPECT_EQ((*second)->device_id(), (*first)->device_id());
    EXPECT_EQ(logs.count("nova identidade do dispositivo criada"), 1u);
}

TEST(DeviceKey, TwoFirstRunsEndWithOneIdentity) {
    MemoryStore store;
    LogCapture logs;
    std::shared_ptr<const DeviceIdentity> other;
    // The other run reads, creates and stores its key after we read "absent".
    store.before_set_if_absent = [&] {
        // This nested run finds the store empty, inserts its key and finishes. The outer run then
        // resumes inside set_if_absent, where try_emplace finds that entry, so it must drop its
        // own key and use this one.
        auto r = identity::load_or_create_device_key(store);
        // A failed assertion here leaves only the lambda, so the test checks other again after the
        // outer call.
        ASSERT_TRUE(r);
        other = *r;
    };
    auto ours = identity::load_or_create_device_key(store);
    ASSERT_TRUE(ours);
    ASSERT_TRUE(other);
    EXPECT_EQ((*ours)->public_key(), other->public_key());
    EXPECT_EQ(to_hex(*store.entry("device-key")), to_hex(other->seed()));
    // Both runs generated a key, yet only the one whose key was inserted may log a creation.
    EXPECT_EQ(logs.count("nova identidade do dispositivo criada"), 1u);
}

TEST(DeviceKey, Failures) {
    {
        MemoryStore store;
        // One byte short of a seed. Replacing it would change the device's identity, so it must be
        // an error and the entry must stay as it is.
        store.entries["device-key"] = Bytes(31, 7);
        auto r = identity::load_or_create_device_key(store);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "chave do dispositivo no cofre tem tamanho inválido");
        EXPECT_EQ(*store.entry("device-key"), Bytes(31, 7)) << "never replaced";
    }
    {
        MemoryStore store;
        store.fail_get = true;
        auto r = identity::load_or_create_device_key(store);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(),
                  "lendo a chave do dispositivo no cofre: cofre de segredos: leitura falhou");
    }
    {
        MemoryStore store;
        store.fail_set = true;
        auto r = identity::load_or_create_device_key(store);
        ASSERT_FALSE(r);
        // The failure is kept as a chain: the context says what was being done, and the source is
        // the store's own error unchanged.
        EXPECT_EQ(r.error().context, "guardando a chave do dispositivo no cofre");
        EXPECT_EQ(r.error().source, CoreError::secrets("gravação falhou"));
    }
}

TEST(UnattendedPassword, RulesInOrder) {
    constexpr const char* kTooShort = "a senha fixa precisa ter pelo menos 8 caracteres";
    constexpr const char* kSpace = "a senha fixa não pode começar nem terminar com espaço";
    struct Case {
        const char* password;
        const char* error;  // nullptr: accepted
    };
    // Length is counted in characters, not bytes: three ã take 6 bytes but are still too short.
    // U+00A0 and U+3000 show that the space rule covers Unicode whitespace and not just ASCII,
    // while a space in the middle is allowed.
    const Case cases[] = {
        {"abcdefg", kTooShort},     {"abcdefgh", nullptr},
        {"ããããããããã", nullptr},  // 9 characters, 18 bytes
        {"ãããããããã", nullptr},   // 8 characters, 16 bytes
        {"ããã", kTooShort},      // 6 bytes
        {"   ", kTooShort},      // length comes before whitespace
        {" abcdefgh", kSpace},      {"abcdefgh ", kSpace},
        {"abcdefgh\t", kSpace},     {"abcdefgh\u00A0", kSpace},
        {"\u3000abcdefgh", kSpace}, {"abcd efgh", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.password);
        MemoryStore store;
        auto r = identity::store_unattended(store, DeviceId{123456789}, c.password);
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.error);
            // A refusal by the rules has no underlying error, unlike a store failure.
            EXPECT_FALSE(r.error().source);
            EXPECT_FALSE(store.entry("unattended")) << "a refused password changes nothing";
        } else {
            ASSERT_TRUE(r) << r.error().message();
            // What is stored is the key derived from the password and the device ID, never the
            // text itself.
            auto expected = crypto::hash_password(c.password, DeviceId{123456789});
            EXPECT_EQ(to_hex(r->view()), to_hex(expected->view()));
            EXPECT_EQ(to_hex(*store.entry("unattended")), to_hex(expected->view()));
        }
    }
}

TEST(UnattendedPassword, StoreLoadAndReplace) {
    MemoryStore store;
    // No password set yet is a normal state, not an error.
    auto none = identity::load_unattended(store);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    ASSERT_TRUE(identity::store_unattended(store, DeviceId{111111111}, "primeira senha"));
    // Unlike the device key, the password entry is overwritten by a later store.
    auto second = identity::store_unattended(store, DeviceId{111111111}, "segunda senha");
    ASSERT_TRUE(second);
    auto loaded = identity::load_unattended(store);
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ(to_hex((*loaded)->view()), to_hex(second->view()));
}

TEST(UnattendedPassword, StoredValueOfWrongSizeAndVaultFailures) {
    // One byte below and one above the 32-byte key size: a longer value is refused, not cut.
    for (std::size_t size : {31u, 33u}) {
        MemoryStore store;
        store.entries["unattended"] = Bytes(size, 1);
        auto r = identity::load_unattended(store);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "material da senha fixa no cofre tem tamanho inválido");
        EXPECT_EQ(*store.entry("unattended"), Bytes(size, 1));
    }
    MemoryStore store;
    store.fail_get = true;
    store.fail_set = true;
    auto load = identity::load_unattended(store);
    ASSERT_FALSE(load);
    EXPECT_EQ(load.error().message(),
              "lendo o acesso não supervisionado no cofre: cofre de segredos: leitura falhou");
    // This password satisfies the rules, so the error can only come from the store.
    auto put = identity::store_unattended(store, DeviceId{111111111}, "senha comprida");
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().message(),
              "guardando o acesso não supervisionado no cofre: cofre de segredos: gravação falhou");
}

}  // namespace
