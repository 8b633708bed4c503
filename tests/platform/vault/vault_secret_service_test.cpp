/*
 * Runs the credential store against a real Secret Service, through libsecret, and checks what it
 * stores, refuses and reports. The first group of tests shares one unlocked keyring session for
 * the whole suite, while each test gets its own temporary directory, lock path and store. Cases
 * that need a locked, incomplete or unreachable service run in child processes instead. There the
 * mismatches are counted and turned into an exit status, and the parent test accepts only status
 * 0.
 */
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/secret_service_session.hpp"
#include "support/bytes.hpp"
#include "telvano/platform/vault.hpp"

using namespace telvano;
using core::Bytes;
using core::SecretBytes;
using platform::secrets::CredentialStore;
using test::bytes_of;
using test::random_bytes;
using test::same;
namespace fs = std::filesystem;

namespace {

// The item as another Secret Service client sees it: found by its target name alone.
std::optional<Bytes> lookup_target(const char* target) {
    // Zeroing matters twice: the attribute list ends at the first entry without a name, and the
    // flags stay at SECRET_SCHEMA_NONE, with which libsecret matches the schema name as well as
    // the target.
    SecretSchema schema{};
    schema.name = "org.telvano.Vault";
    schema.attributes[0] = {"target", SECRET_SCHEMA_ATTRIBUTE_STRING};
    GError* err = nullptr;
    SecretValue* v = secret_password_lookup_binary_sync(&schema, nullptr, &err, "target", target, nullptr);
    // A failed lookup and a missing item both come back as nullopt, so either one shows up as a
    // mismatch against the expected bytes.
    if (err) g_error_free(err);
    if (!v) return std::nullopt;
    gsize len = 0;
    const auto* p = reinterpret_cast<const std::uint8_t*>(secret_value_get(v, &len));
    // The bytes belong to the secret value, so they are copied out before the unref below.
    Bytes out(p, p + len);
    secret_value_unref(v);
    return out;
}

// The keyring outlives each test, so items left by one would be visible to the next; SetUp
// therefore removes the shared key names before the body runs.
class SecretService : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The static pointer takes ownership from the smart pointer, and TearDownTestSuite deletes
        // it. If the start fails the pointer is null, and SetUp stops each test with the text kept
        // in error_.
        session_ = test::SecretServiceSession::start(test::SecretServiceSession::Keyring::Unlocked, error_)
                       .release();
    }
    static void TearDownTestSuite() {
        delete session_;
        session_ = nullptr;
    }
    void SetUp() override {
        // sodium_init returns 1 when the library is already initialised, as happens from the
        // second test on, and a negative number on failure.
        ASSERT_GE(sodium_init(), 0);
        ASSERT_NE(session_, nullptr) << error_;
        // Every test works on keys of its own, starting empty.
        for (const char* k : {"device-key", "unattended", "a.b"}) ASSERT_TRUE(store.remove(k));
    }

    static test::SecretServiceSession* session_;
    static std::string error_;
    test::TempDir tmp;
    // Declared after tmp because its path comes from there: members are built in order and
    // destroyed in reverse, so the directory outlasts the store.
    CredentialStore store{tmp.path() / "data" / "secret-service.lock"};
};
test::SecretServiceSession* SecretService::session_ = nullptr;
std::string SecretService::error_;

TEST_F(SecretService, RoundTripReplaceAndDelete) {
    // Two layers are checked here: the result says whether the call worked, the optional inside it
    // whether the item exists. An absent item is a success holding nothing.
    auto absent = store.get("device-key");
    ASSERT_TRUE(absent) << absent.error().message();
    EXPECT_FALSE(*absent);
    EXPECT_TRUE(store.remove("device-key"));

    // The explicit length 5 keeps the embedded zero bytes, which would otherwise end the string at
    // once. 2560 bytes is the largest size accepted, and the empty value must stay distinct from
    // an absent one.
    const Bytes values[] = {bytes_of(std::string("\0a\0b\xff", 5)), random_bytes(32), random_bytes(2560),
                            Bytes{}};
    for (const Bytes& v : values) {
        auto st = store.set("device-key", v);
        ASSERT_TRUE(st) << st.error().message();
        auto got = store.get("device-key");
        ASSERT_TRUE(got && *got) << v.size();
        EXPECT_TRUE(same(**got, v)) << v.size();
    }
    ASSERT_TRUE(store.set("unattended", bytes_of("fixa")));
    ASSERT_TRUE(store.remove("device-key"));
    EXPECT_FALSE(*store.get("device-key"));
    EXPECT_TRUE(same(**store.get("unattended"), bytes_of("fixa")));
}

TEST_F(SecretService, ItemsAreNamedByTargetName) {
    ASSERT_TRUE(store.set("device-key", bytes_of("k")));
    ASSERT_TRUE(store.set("a.b", bytes_of("ponto")));
    // The target name is the key, a dot and "telvano", so "device-key" becomes
    // "device-key.telvano".
    EXPECT_EQ(lookup_target("device-key.telvano"), bytes_of("k"));
    // A key with a dot is accepted; its target name holds the key's dot and the separator.
    EXPECT_EQ(lookup_target("a.b.telvano"), bytes_of("ponto"));
    EXPECT_TRUE(same(**store.get("a.b"), bytes_of("ponto")));
}

TEST_F(SecretService, LimitsRefuseBeforeStoring) {
    ASSERT_TRUE(store.set("unattended", bytes_of("anterior")));
    // One byte over the limit of 2560. The earlier value must survive the refusal, which is read
    // back below.
    auto big = store.set("unattended", Bytes(2561, 1));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message(),
              "cofre de segredos: Attribute 'secret' is longer than platform limit of 2560 chars");
    EXPECT_TRUE(same(**store.get("unattended"), bytes_of("anterior")));
    EXPECT_FALSE(store.set_if_absent("device-key", Bytes(2561, 1)));
    EXPECT_FALSE(*store.get("device-key"));

    // One character over the limit of 513. Reading and removing refuse such a key just as writing
    // does; text() gives the message without the "cofre de segredos: " prefix that message()
    // carries.
    const std::string long_key(514, 'k');
    const std::string text = "Attribute 'username' is longer than platform limit of 513 chars";
    EXPECT_EQ(store.get(long_key).error().text(), text);
    EXPECT_EQ(store.set(long_key, bytes_of("x")).error().text(), text);
    EXPECT_EQ(store.remove(long_key).error().text(), text);
}

// Eight threads, each with its own store on the same lock path, offer different random values for
// one absent key. Exactly one may report that it stored; the others must return the winner's
// value.
TEST_F(SecretService, FirstWritesFromManyThreadsAgree) {
    constexpr int kThreads = 8;
    std::vector<std::optional<core::SetIfAbsent>> results(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            CredentialStore own(tmp.path() / "data" / "secret-service.lock");
            auto r = own.set_if_absent("device-key", random_bytes(32));
            // Each thread writes only its own element of a vector sized beforehand, so no mutex is
            // needed. A failed call leaves the element empty, which the main thread catches after
            // the joins.
            if (r) results[i] = std::move(*r);
        });
    }
    for (auto& t : threads) t.join();
    int stored = 0;
    for (const auto& r : results) {
        ASSERT_TRUE(r);
        stored += r->stored ? 1 : 0;
        EXPECT_EQ(r->value, results[0]->value);
    }
    EXPECT_EQ(stored, 1);
    EXPECT_EQ(**store.get("device-key"), results[0]->value);
    EXPECT_EQ(::access((tmp.path() / "data" / "secret-service.lock").c_str(), F_OK), 0);
}

TEST_F(SecretService, OneStoreServesManyThreads) {
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            // A key per thread means that no other thread can overwrite the value between the set
            // and the get. SetUp does not clear these keys, so each thread removes its own at the
            // end.
            const std::string key = "thread-" + std::to_string(i);
            for (int n = 0; n < 20; ++n) {
                const Bytes v = random_bytes(16);
                // A failed set yields a default result, which holds no secret and so is counted as
                // a failure by the next line.
                auto got = store.set(key, v) ? store.get(key) : core::Result<std::optional<SecretBytes>>();
                if (!got || !*got || !same(**got, v)) ++failures;
            }
            if (!store.remove(key)) ++failures;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
}

TEST_F(SecretService, SeparateFromTheFileVault) {
    auto files = platform::secrets::SealedFileStore::open(tmp.path() / "secrets");
    ASSERT_TRUE(files);
    ASSERT_TRUE(store.set("device-key", bytes_of("do chaveiro")));
    EXPECT_FALSE(*(*files)->get("device-key"));
    ASSERT_TRUE((*files)->set("unattended", bytes_of("do arquivo")));
    EXPECT_FALSE(*store.get("unattended"));
}

// Each case runs in a fresh process: the bus connection that libsecret opens is kept for the
// life of a process, so the environment it sees must be set before the first call.
class SecretServiceStateDeathTest : public ::testing::Test {
protected:
    // The threadsafe style runs the test binary again for the child instead of carrying on from a
    // plain fork.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Reports a mismatch on standard error and counts it.
struct Checks {
    int bad = 0;
    // The expected text is given without the common prefix. An operation that succeeds has no
    // error and counts as a mismatch too.
    void text(const char* what, const std::optional<core::CoreError>& e, const std::string& expected) {
        if (!e || e->message() != "cofre de segredos: " + expected) {
            std::fprintf(stderr, "%s: %s\n", what, e ? e->message().c_str() : "succeeded");
            ++bad;
        }
    }
    void that(const char* what, bool ok) {
        if (!ok) {
            std::fprintf(stderr, "%s\n", what);
            ++bad;
        }
    }
};

template <class R>
std::optional<core::CoreError> error_of(const R& r) {
    return r ? std::nullopt : std::optional<core::CoreError>(r.error());
}

// Runs body against a fresh Secret Service in a child process and exits with its verdict.
template <class F>
[[noreturn]] void run_with_keyring(test::SecretServiceSession::Keyring kind, F body) {
    std::string error;
    auto session = test::SecretServiceSession::start(kind, error);
    if (!session) {
        std::fprintf(stderr, "%s\n", error.c_str());
        // Status 2 means the session did not start, as opposed to 1 for failed checks.
        std::_Exit(2);
    }
    Checks checks;
    {
        CredentialStore store(session->dir() / "lock");
        body(*session, store, checks);
    }
    // _Exit runs no destructors, so the session is stopped by hand, after the inner scope has
    // destroyed the store that uses it.
    session.reset();
    std::fflush(stderr);
    std::_Exit(checks.bad == 0 ? 0 : 1);
}

TEST_F(SecretServiceStateDeathTest, LockedCollectionIsNeverTakenForAbsent) {
    EXPECT_EXIT(
        run_with_keyring(test::SecretServiceSession::Keyring::Unlocked,
                         [](auto& session, CredentialStore& store, Checks& c) {
                             c.that("set device-key", bool(store.set("device-key", Bytes(32, 7))));
                             c.that("set unattended", bool(store.set("unattended", Bytes(32, 8))));
                             // Locking comes after both writes, so the items exist and only their
                             // collection is closed.
                             c.that("lock", session.lock_login());
                             const std::string locked =
                                 "Couldn't access platform secure storage: the collection holding the item "
                                 "is locked";
                             c.text("get", error_of(store.get("device-key")), locked);
                             // A first run must not mint a second identity over the locked one.
                             c.text("set_if_absent",
                                    error_of(store.set_if_absent("device-key", Bytes(32, 9))), locked);
                             // Turning the fixed password off must not report success while it stays.
                             c.text("remove", error_of(store.remove("unattended")), locked);
                             // Replacing an existing item is reported as a failed creation, hence
                             // a different text from the other three operations.
                             c.text("set", error_of(store.set("device-key", Bytes(32, 9))),
                                    "Couldn't access platform secure storage: Cannot create an item in a "
                                    "locked collection");
                         }),
        ::testing::ExitedWithCode(0), "");
}

TEST_F(SecretServiceStateDeathTest, NoDefaultCollection) {
    EXPECT_EXIT(run_with_keyring(test::SecretServiceSession::Keyring::NoLogin,
                                 [](auto&, CredentialStore& store, Checks& c) {
                                     auto got = store.get("device-key");
                                     c.that("get finds nothing", got && !*got);
                                     // Without a default collection only the write fails; reading
                                     // and removing treat the item as simply absent.
                                     c.text("set", error_of(store.set("device-key", Bytes(32, 1))),
                                            "No matching entry found in secure storage");
                                     c.that("remove of nothing", bool(store.remove("device-key")));
                                 }),
                ::testing::ExitedWithCode(0), "");
}

class SecretServiceUnreachableDeathTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Exits 0 when every operation fails with the "couldn't access" text and its hint to the
// file vault, and the value limit is still checked first; prints what differed otherwise.
[[noreturn]] void check_unreachable_and_exit() {
    // The process id keeps the lock paths of concurrent runs apart.
    const fs::path lock = fs::temp_directory_path() / ("telvano-vault-lock-" + std::to_string(::getpid()));
    CredentialStore store(lock);
    const std::string prefix = "cofre de segredos: Couldn't access platform secure storage: ";
    const std::string hint = "para usar o cofre em arquivo, defina TELVANO_VAULT=file)";
    int bad = 0;
    auto check = [&](const char* op, const std::optional<core::CoreError>& e) {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test; the hint may stand anywhere.
        const bool ok =
            e && e->message().rfind(prefix, 0) == 0 && e->message().find(hint) != std::string::npos;
        if (!ok) {
            std::fprintf(stderr, "%s: %s\n", op, e ? e->message().c_str() : "succeeded");
            ++bad;
        }
    };
    check("get", error_of(store.get("device-key")));
    check("set", error_of(store.set("device-key", Bytes(32, 1))));
    check("remove", error_of(store.remove("device-key")));
    check("set_if_absent", error_of(store.set_if_absent("device-key", Bytes(32, 1))));
    // The service is still unreachable here, so getting the limit text instead of the access error
    // shows that the size is checked first.
    auto big = store.set("device-key", Bytes(2561, 1));
    if (big || big.error().text() != "Attribute 'secret' is longer than platform limit of 2560 chars") {
        std::fprintf(stderr, "limit: %s\n", big ? "succeeded" : big.error().message().c_str());
        ++bad;
    }
    ::unlink(lock.c_str());
    std::fflush(stderr);
    std::_Exit(bad == 0 ? 0 : 1);
}

// DISPLAY is cleared along with the bus address because D-Bus can launch a bus through an X
// display.
TEST_F(SecretServiceUnreachableDeathTest, NoSessionBus) {
    EXPECT_EXIT(
        {
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
            ::unsetenv("DISPLAY");
            check_unreachable_and_exit();
        },
        ::testing::ExitedWithCode(0), "");
}

// The forked child's status is passed on as it is, or as 3 if a signal ended it. The child leaves
// through _Exit, so its copy of the bus object is never destroyed there.
TEST_F(SecretServiceUnreachableDeathTest, SessionBusWithoutSecretService) {
    EXPECT_EXIT(
        {
            std::string error;
            auto bus = test::SecretServiceSession::start(test::SecretServiceSession::Keyring::None, error);
            if (!bus) {
                std::fprintf(stderr, "%s\n", error.c_str());
                std::_Exit(2);
            }
            // The checks exit their process; this one stays to stop the bus.
            pid_t child = ::fork();
            if (child == 0) check_unreachable_and_exit();
            int status = 0;
            ::waitpid(child, &status, 0);
            bus.reset();
            std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
