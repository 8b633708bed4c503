/*
 * Tests the vault that keeps each secret in a sealed file, from single reads and writes to racing
 * processes, and the functions that choose a store. FileVault opens a store in a fresh folder, and
 * its tests then change the files behind the store's back: damage, links, modes, owners, a missing
 * vault key. Children forks processes that open the same folder on their own, so that locking and
 * replacement are tried across processes. The last tests steer the machine and user stores through
 * environment variables.
 */
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/secret_service_session.hpp"
#include "support/bytes.hpp"
#include "telvano/platform/vault.hpp"

using namespace telvano;
using core::Bytes;
using platform::secrets::SealedFileStore;
using test::bytes_of;
using test::random_bytes;
using test::same;
namespace fs = std::filesystem;

namespace {

// Uses lstat, so a link reports its own mode and not its target's. A missing path gives 0, which
// matches none of the modes expected here.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// A file that cannot be opened gives the same empty result as an empty file.
Bytes read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Overwrites in place and unsealed, which is how the tests plant damaged content. An existing file
// keeps its mode.
void write_all(const fs::path& p, const Bytes& b) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

class FileVault : public ::testing::Test {
protected:
    void SetUp() override {
        // sodium_init() returns 0 the first time and 1 when the library is already set up, as from
        // the second test on in one process; only a negative value is a failure.
        ASSERT_GE(sodium_init(), 0);
        auto s = SealedFileStore::open(dir());
        ASSERT_TRUE(s) << s.error().message();
        store = *s;
    }
    // The parent does not exist beforehand, so open() has to create both levels.
    fs::path dir() const { return tmp.path() / "parent" / "secrets"; }

    test::TempDir tmp;
    std::shared_ptr<SealedFileStore> store;
};

TEST_F(FileVault, RoundTripReplaceAndDelete) {
    // get() answers on two levels: the outer result tells whether the read worked, the inner one
    // whether the entry exists. An absent entry is a success with nothing in it.
    auto absent = store->get("device-key");
    ASSERT_TRUE(absent) << absent.error().message();
    EXPECT_FALSE(*absent);
    // Deleting what was never written succeeds.
    EXPECT_TRUE(store->remove("device-key"));

    // The explicit length 4 keeps the bytes after the NUL, where a plain C string would stop at
    // "a". The empty value must come back as present and empty, not as absent. The sizes go up to
    // 65536 and back to nothing in between, so a shorter value also replaces a longer one.
    const Bytes values[] = {Bytes{}, bytes_of(std::string("a\0b\xff", 4)), random_bytes(32),
                            random_bytes(65536)};
    for (const Bytes& v : values) {
        ASSERT_TRUE(store->set("device-key", v));
        auto got = store->get("device-key");
        ASSERT_TRUE(got && *got) << v.size();
        EXPECT_TRUE(same(**got, v)) << v.size();
        // Each write replaces the whole value and leaves no temporary file behind.
        EXPECT_FALSE(fs::exists(dir() / "device-key.tmp"));
    }
    ASSERT_TRUE(store->set("unattended", bytes_of("outra")));
    ASSERT_TRUE(store->remove("device-key"));
    EXPECT_FALSE(*store->get("device-key"));
    EXPECT_FALSE(fs::exists(dir() / "device-key.bin"));
    // Other entries are untouched.
    EXPECT_TRUE(same(**store->get("unattended"), bytes_of("outra")));
}

TEST_F(FileVault, ValuesAreSealedNotStoredInTheClear) {
    const Bytes secret = bytes_of("segredo-em-texto-claro-0123456789");
    ASSERT_TRUE(store->set("unattended", secret));
    const Bytes file = read_all(dir() / "unattended.bin");
    // The sealed file is 44 bytes longer than its value, here 77 bytes for a secret of 33.
    EXPECT_EQ(file.size(), 4 + 24 + secret.size() + 16);
    EXPECT_EQ(std::search(file.begin(), file.end(), secret.begin(), secret.end()), file.end());
}

TEST_F(FileVault, FoldersAndFilesArePrivateWhateverTheUmask) {
    // With umask 0 the system trims nothing from the modes asked for at creation, so the ones
    // checked below are the store's own choice: 0700 for the vault folder, 0755 for the parent it
    // had to create and 0600 for each file.
    const mode_t old = ::umask(0);
    test::TempDir other;
    const fs::path d = other.path() / "a" / "secrets";
    auto s = SealedFileStore::open(d);
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_TRUE((*s)->set("device-key", random_bytes(32)));
    ASSERT_TRUE((*s)->set_if_absent("unattended", random_bytes(32)));
    ::umask(old);
    EXPECT_EQ(mode_of(d), 0700u);
    EXPECT_EQ(mode_of(other.path() / "a"), 0755u);
    for (const char* f : {"vault.key", "vault.lock", "device-key.bin", "unattended.bin"}) {
        EXPECT_EQ(mode_of(d / f), 0600u) << f;
    }
}

TEST_F(FileVault, BadKeysAreRefusedByEveryOperation) {
    // A key becomes a file name with .bin added, so dots and slashes are kept out: "../x" would
    // name a file outside the vault folder. The refused key is repeated at the end of the message.
    for (std::string key : {"", "a.b", "a b", "a/b", "../x", "chave-ç"}) {
        const std::string text = "cofre de segredos: chave inválida: " + key;
        auto g = store->get(key);
        ASSERT_FALSE(g);
        EXPECT_EQ(g.error().message(), text);
        EXPECT_EQ(store->set(key, bytes_of("x")).error().message(), text);
        EXPECT_EQ(store->remove(key).error().message(), text);
        EXPECT_EQ(store->set_if_absent(key, bytes_of("x")).error().message(), text);
    }
    EXPECT_TRUE(store->set("Az09-_", bytes_of("x")));
}

TEST_F(FileVault, StaleTemporaryFileIsIgnoredAndReplaced) {
    ASSERT_TRUE(store->set("device-key", bytes_of("antigo")));
    // What an interrupted write may leave: any content, any mode.
    write_all(dir() / "device-key.tmp", bytes_of("lixo de uma gravação interrompida"));
    ::chmod((dir() / "device-key.tmp").c_str(), 0644);
    // Reads look at the .bin file alone, so the leftover cannot hide the last complete value.
    EXPECT_TRUE(same(**store->get("device-key"), bytes_of("antigo")));
    ASSERT_TRUE(store->set("device-key", bytes_of("novo")));
    EXPECT_TRUE(same(**store->get("device-key"), bytes_of("novo")));
    EXPECT_FALSE(fs::exists(dir() / "device-key.tmp"));
    // The leftover had 0644; the finished entry must not take that mode over.
    EXPECT_EQ(mode_of(dir() / "device-key.bin"), 0600u);
}

TEST_F(FileVault, DamagedOrForeignBlobFailsAndIsKept) {
    ASSERT_TRUE(store->set("device-key", random_bytes(32)));
    ASSERT_TRUE(store->set("unattended", random_bytes(32)));
    const Bytes good = read_all(dir() / "device-key.bin");

    // Holds an entry of the same name and size, correctly sealed, but under the key of its own
    // vault.
    test::TempDir elsewhere;
    auto other = SealedFileStore::open(elsewhere.path() / "secrets");
    ASSERT_TRUE(other);
    ASSERT_TRUE((*other)->set("device-key", random_bytes(32)));

    Bytes flipped = good;
    // One bit in the middle of the file: a 32-byte value takes 76 bytes, so this is byte 38.
    // Everything else stays as the store wrote it.
    flipped[flipped.size() / 2] ^= 0x01;
    struct Case {
        const char* what;
        Bytes content;
    } cases[] = {
        {"empty", Bytes{}},
        {"truncated", Bytes(good.begin(), good.begin() + 30)},
        {"flipped bit", flipped},
        {"bad magic",
         [&] {
             Bytes b = good;
             b[0] ^= 0xFF;
             return b;
         }()},
        {"sealed by another vault", read_all(elsewhere.path() / "secrets" / "device-key.bin")},
        {"sealed for another key", read_all(dir() / "unattended.bin")},
    };
    // All the cases share one text, so the caller learns which file is bad but not in what way.
    const std::string text = "cofre de segredos: interpretando " + (dir() / "device-key.bin").string() +
                             ": lacre inválido (arquivo danificado ou de outro cofre)";
    for (const auto& c : cases) {
        write_all(dir() / "device-key.bin", c.content);
        auto g = store->get("device-key");
        ASSERT_FALSE(g) << c.what;
        EXPECT_EQ(g.error().message(), text) << c.what;
        // A damaged entry is never mistaken for an absent one and overwritten.
        auto s = store->set_if_absent("device-key", random_bytes(32));
        ASSERT_FALSE(s) << c.what;
        EXPECT_EQ(s.error().message(), text) << c.what;
        // Neither the failed read nor the refused write may touch the file; its bytes stay as they
        // were planted.
        EXPECT_EQ(read_all(dir() / "device-key.bin"), c.content) << c.what;
    }
}

TEST_F(FileVault, MissingOrDamagedVaultKeyIsAnError) {
    ASSERT_TRUE(store->set("device-key", random_bytes(32)));
    // The store has been open since SetUp and has already sealed an entry, yet it notices the
    // change at the next call: the vault key on disk is what counts for each operation, not a copy
    // from an earlier one.
    write_all(dir() / "vault.key", Bytes(31, 1));
    auto g = store->get("device-key");
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().text(),
              "interpretando " + (dir() / "vault.key").string() + ": chave do cofre com tamanho inválido");
    fs::remove(dir() / "vault.key");
    g = store->get("device-key");
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().text(),
              "lendo " + (dir() / "vault.key").string() + ": No such file or directory (os error 2)");
    // Writing must not make a new vault key in place of the lost one, because entries sealed under
    // the old key could not be opened with it.
    EXPECT_FALSE(store->set("device-key", random_bytes(32)));
}

TEST_F(FileVault, UnsafeFolderIsRefused) {
    // The store was opened while the folder was still private, so a refusal here shows that each
    // operation checks the folder again. rfind with position 0 tests for a prefix, since what
    // follows the folder's name depends on the reason. An ASSERT that fails leaves only this
    // lambda, not the test.
    auto expect_refused = [&](const std::string& why) {
        auto g = store->get("device-key");
        ASSERT_FALSE(g) << why;
        EXPECT_EQ(g.error().text().rfind("pasta do cofre recusada: " + dir().string(), 0), 0u)
            << g.error().text();
        EXPECT_FALSE(store->set("device-key", bytes_of("x"))) << why;
        EXPECT_FALSE(store->remove("device-key")) << why;
        EXPECT_FALSE(store->set_if_absent("device-key", bytes_of("x"))) << why;
        EXPECT_FALSE(SealedFileStore::open(dir())) << why;
    };
    // One write bit for the group or for others is enough to be refused, as 0720 and 0702 show.
    // The label prints the mode in decimal: 0770 appears as 504.
    for (mode_t m : {0770, 0720, 0702, 0777}) {
        ::chmod(dir().c_str(), m);
        expect_refused("mode " + std::to_string(m));
    }
    ::chmod(dir().c_str(), 0755);  // readable by others but not writable: accepted
    EXPECT_TRUE(store->set("device-key", bytes_of("x")));
    ::chmod(dir().c_str(), 0700);

    // Owned by another user: as root, hand it to nobody; otherwise any root-owned folder does.
    if (::geteuid() == 0) {
        // Only root may give a folder away, and root gets past permission bits, so here the
        // refusal has to come from comparing the owner.
        ASSERT_EQ(::chown(dir().c_str(), 65534, 65534), 0);
        expect_refused("owner");
        ASSERT_EQ(::chown(dir().c_str(), 0, 0), 0);
    } else {
        auto s = SealedFileStore::open("/usr");
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().text(), "pasta do cofre recusada: /usr pertence a outro usuário");
    }
}

TEST_F(FileVault, SymlinksAreNotFollowed) {
    ASSERT_TRUE(store->set("device-key", bytes_of("x")));
    // A vault folder that is a symlink to a private folder of ours is still refused.
    const fs::path link = tmp.path() / "link";
    fs::create_directory_symlink(dir(), link);
    auto via_link = SealedFileStore::open(link);
    ASSERT_FALSE(via_link);
    EXPECT_EQ(via_link.error().text(), "criando " + link.string() + ": Not a directory (os error 20)");

    // An entry that is a symlink is not read through.
    const fs::path target = tmp.path() / "target.bin";
    // The target is a copy of a valid entry with the right name in its seal, so reading through
    // the link would succeed. The failure can only come from the link itself.
    fs::copy_file(dir() / "device-key.bin", target);
    fs::remove(dir() / "device-key.bin");
    fs::create_symlink(target, dir() / "device-key.bin");
    auto g = store->get("device-key");
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().text(), "lendo " + (dir() / "device-key.bin").string() +
                                    ": Too many levels of symbolic links (os error 40)");
    // A write replaces the link itself, never the file it points to.
    ASSERT_TRUE(store->set("device-key", bytes_of("y")));
    EXPECT_FALSE(fs::is_symlink(dir() / "device-key.bin"));
    EXPECT_EQ(read_all(target).size(), 4u + 24 + 1 + 16);
}

// Forked children, each running fn and sending back what it returns.
struct Children {
    std::vector<std::pair<pid_t, int>> kids;

    template <class F>
    Children(int n, F fn) {
        for (int i = 0; i < n; ++i) {
            int p[2];
            if (::pipe(p) != 0) std::abort();
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::close(p[0]);
                const Bytes out = fn(i);
                const bool ok = ::write(p[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
                // _Exit skips destructors and exit handlers: the child has copies of the fixture
                // and its temporary folder, which belong to the parent.
                std::_Exit(ok ? 0 : 1);
            }
            ::close(p[1]);
            // The parent's write end is closed before the next fork. If it stayed open here or in
            // a later child, the read in collect() would not see the end of the data.
            kids.emplace_back(pid, p[0]);
        }
    }

    // Reads each pipe to its end before waiting for the child; the other way round, a child
    // blocked on a full pipe would never exit. Results come in starting order, so the first
    // belongs to the child that got 0.
    std::vector<Bytes> collect() {
        std::vector<Bytes> outs;
        for (auto [pid, fd] : kids) {
            Bytes out;
            std::uint8_t buf[512];
            ssize_t r;
            while ((r = ::read(fd, buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + r);
            ::close(fd);
            int status = 0;
            ::waitpid(pid, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            outs.push_back(std::move(out));
        }
        kids.clear();
        return outs;
    }
};

TEST_F(FileVault, ConcurrentFirstWritesAgreeOnOneValue) {
    // Each process stands for a first run creating its own device key at the same moment.
    const fs::path d = dir();
    auto outs = Children(8, [&](int) {
                    auto s = SealedFileStore::open(d);
                    if (!s) return Bytes{};
                    const Bytes mine = random_bytes(32);
                    auto r = (*s)->set_if_absent("device-key", mine);
                    if (!r) return Bytes{};
                    // One flag byte and then the 32 bytes of the value that won, 33 in all. A
                    // failure sends nothing, which the size check in the parent catches.
                    Bytes out{static_cast<std::uint8_t>(r->stored ? 1 : 0)};
                    out.insert(out.end(), r->value.begin(), r->value.end());
                    return out;
                }).collect();
    int stored = 0;
    for (const Bytes& o : outs) {
        ASSERT_EQ(o.size(), 33u);
        // Adds up the flags: of eight processes exactly one may have stored its value, and the
        // other seven must report that one instead of their own.
        stored += o[0];
        EXPECT_TRUE(std::equal(o.begin() + 1, o.end(), outs[0].begin() + 1));
    }
    EXPECT_EQ(stored, 1);
    EXPECT_TRUE(same(**store->get("device-key"), Bytes(outs[0].begin() + 1, outs[0].end())));
}

TEST_F(FileVault, ConcurrentWritersNeverMixTheirBytes) {
    // Two processes rewrite one entry with values of their own while this one reads: every
    // read is a whole value of one writer, never a mixed or half-written file.
    ASSERT_TRUE(store->set("unattended", Bytes(4096, 'a')));
    const fs::path d = dir();
    // Forked before the reader thread starts, because a fork carries over only the calling thread
    // and any lock held by another would stay locked in the child.
    Children writers(2, [&](int i) {
        auto s = SealedFileStore::open(d);
        if (!s) return Bytes{0};
        for (int n = 0; n < 150; ++n) {
            if (!(*s)->set("unattended", Bytes(4096, static_cast<std::uint8_t>('b' + i)))) return Bytes{0};
        }
        return Bytes{1};
    });
    std::atomic<bool> done{false};
    int reads = 0, bad = 0;
    std::thread reader([&] {
        while (!done) {
            auto g = store->get("unattended");
            ++reads;
            // The values are 4096 times 'a' at first, then 'b' from one writer or 'c' from the
            // other. Two different bytes in one read, or another length, would mean a mixed or
            // partial file.
            const bool whole = g && *g && (*g)->size() == 4096 &&
                               std::ranges::all_of(**g, [&](std::uint8_t c) { return c == (**g)[0]; });
            if (!whole) ++bad;
        }
    });
    const std::vector<Bytes> outs = writers.collect();
    // Set only after both writers have ended, so the reader runs alongside all of their writes.
    // The plain counters are read after the join, when no other thread uses them.
    done = true;
    reader.join();
    for (const Bytes& o : outs) EXPECT_EQ(o, Bytes{1});
    EXPECT_GT(reads, 0);
    EXPECT_EQ(bad, 0);
    EXPECT_FALSE(fs::exists(d / "unattended.tmp"));
}

TEST(MachineVault, LivesUnderProgramDataTelvanoSecrets) {
    test::TempDir tmp;
    test::EnvGuard env;
    env.set("ProgramData", tmp.path());
    auto dir = platform::secrets::secrets_dir();
    ASSERT_TRUE(dir) << dir.error().message();
    EXPECT_EQ(*dir, tmp.path() / "Telvano" / "secrets");
    // Checked before any store is opened: secrets_dir() itself creates the folder, already
    // private.
    EXPECT_EQ(mode_of(*dir), 0700u);
    auto store = platform::secrets::machine_store();
    ASSERT_TRUE(store) << store.error().message();
    ASSERT_TRUE((*store)->set("device-key", bytes_of("m")));
    EXPECT_TRUE(fs::exists(tmp.path() / "Telvano" / "secrets" / "device-key.bin"));
}

TEST(MachineVault, CreationFailureNamesTheFolder) {
    test::TempDir tmp;
    // A plain file where a folder is needed makes the creation fail with error 20, ENOTDIR. The
    // message names the whole vault folder, not the component that stood in the way.
    write_all(tmp.path() / "Telvano", bytes_of("um arquivo no caminho"));
    test::EnvGuard env;
    env.set("ProgramData", tmp.path());
    auto store = platform::secrets::machine_store();
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().message(), "cofre de segredos: criando " +
                                           (tmp.path() / "Telvano" / "secrets").string() +
                                           ": Not a directory (os error 20)");
}

TEST(UserVaultSetting, SelectsTheBackendAndRefusesUnknownValues) {
    test::TempDir tmp;
    test::EnvGuard data;
    data.set("XDG_DATA_HOME", tmp.path());
    {
        test::EnvGuard env;
        env.set(platform::secrets::kVaultEnv, "file");
        auto store = platform::secrets::user_store();
        ASSERT_TRUE(store) << store.error().message();
        // This get() belongs to the smart pointer and yields the store itself; it does not read an
        // entry. The cast tells which backend was chosen.
        auto* files = dynamic_cast<const SealedFileStore*>(store->get());
        ASSERT_NE(files, nullptr);
        EXPECT_EQ(files->dir(), tmp.path() / "telvano" / "secrets");
        EXPECT_EQ(mode_of(files->dir()), 0700u);
    }
    // nullptr stands for the variable being unset; its cast gives the list a single element type.
    // These cases check only the type of store and read or write no entry.
    for (const char* v : {static_cast<const char*>(nullptr), "", "secret-service"}) {
        test::EnvGuard env;
        v ? env.set(platform::secrets::kVaultEnv, v) : env.unset(platform::secrets::kVaultEnv);
        auto store = platform::secrets::user_store();
        ASSERT_TRUE(store);
        EXPECT_NE(dynamic_cast<const platform::secrets::CredentialStore*>(store->get()), nullptr);
    }
    // The value must match exactly, so a capital letter or a trailing space is an error and does
    // not fall back to the default. The quotes in the message make the space in "file " visible.
    for (const char* v : {"File", "keyring", "file "}) {
        test::EnvGuard env;
        env.set(platform::secrets::kVaultEnv, v);
        auto store = platform::secrets::user_store();
        ASSERT_FALSE(store) << v;
        EXPECT_EQ(store.error().message(),
                  std::string("cofre de segredos: valor inválido em TELVANO_VAULT: \"") + v +
                      "\" (use \"secret-service\" ou \"file\")");
    }
}

}  // namespace
