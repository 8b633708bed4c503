// Vaults of sealed files: the machine vault and the per-user file vault.

#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "telvano/platform/vault.hpp"
#include "vault/vault_io.hpp"

namespace telvano::platform::secrets {
using core::secrets::path_text;
using detail::file_error;

namespace detail {

// Puts the system's text for err into the overload below.
CoreError file_error(std::string_view verb, const fs::path& path, int err) {
    return file_error(verb, path, core::IoError::from_errno(err).display());
}

CoreError file_error(std::string_view verb, const fs::path& path, std::string_view text) {
    return CoreError::secrets(fmt::format("{} {}: {}", verb, path_text(path), text));
}

// Creates the missing folders from the top down and returns 0 or an errno. For /a/b/secrets, /a
// and /a/b get 0755 and only secrets gets 0700, before the umask. Folders that exist keep their
// mode, which is why open_dir checks the vault folder afterwards.
int make_private_dirs(const fs::path& dir) {
    fs::path target = dir.lexically_normal();
    // A path ending in a slash has an empty last part. Left in place, the comparison with target
    // below would not match at "secrets", and that folder would be made with 0755.
    if (!target.has_filename()) target = target.parent_path();
    fs::path partial;
    for (const fs::path& part : target) {
        partial /= part;
        if (partial == partial.root_path()) continue;
        if (::mkdir(partial.c_str(), partial == target ? 0700 : 0755) != 0 && errno != EEXIST) return errno;
    }
    return 0;
}

// Waits until the lock is free. The lock lasts as long as the returned descriptor, so the caller
// must keep it for the whole operation. A negative dirfd means that path is resolved in the usual
// way; on failure the descriptor is empty and the number is the errno.
std::pair<Fd, int> lock_exclusive(int dirfd, const fs::path& path) {
    Fd fd(::openat(dirfd >= 0 ? dirfd : AT_FDCWD, path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                   0600));
    if (!fd) return {Fd(), errno};
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return {Fd(), errno};
    }
    return {std::move(fd), 0};
}

}  // namespace detail

namespace {

constexpr const char* kKeyFile = "vault.key";
constexpr const char* kKeyTemp = "vault.key.tmp";
// A file of its own, because the key and the entries are replaced by renaming: a lock on a
// replaced file would no longer keep anyone out.
constexpr const char* kLockFile = "vault.lock";

// File layout: magic, nonce, ciphertext with its tag. The associated data binds the entry's
// key, so a file copied or renamed onto another entry does not open.
constexpr std::array<std::uint8_t, 4> kMagic = {'T', 'V', 'S', '1'};
// Part of what every entry is sealed with, so changing it makes the existing entries unreadable.
constexpr std::string_view kAdLabel = "telvano-vault-entry-v1";
constexpr std::size_t kNonceLen = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagLen = crypto_aead_xchacha20poly1305_ietf_ABYTES;
// 4 + 24 = 28 bytes. With the 16-byte tag, the shortest valid file has 44 bytes and holds an empty
// value.
constexpr std::size_t kHeaderLen = kMagic.size() + kNonceLen;
constexpr std::size_t kKeyLen = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
// The key file holds the raw key bytes, so a different length would no longer match existing
// vaults.
static_assert(kKeyLen == 32);

// Wiped when it goes, with a call that the compiler does not optimise away. It cannot be copied,
// so no second copy is left unwiped, and load_key hands it out by pointer.
struct VaultKey {
    std::array<std::uint8_t, kKeyLen> bytes{};
    VaultKey() = default;
    VaultKey(const VaultKey&) = delete;
    VaultKey& operator=(const VaultKey&) = delete;
    ~VaultKey() { sodium_memzero(bytes.data(), bytes.size()); }
};

// The static runs the initialisation once, even with several threads. sodium_init returns 1 when
// the library was already set up, which counts as success too.
bool init_sodium() {
    static const bool ok = sodium_init() >= 0;
    return ok;
}

// Label, a zero byte, then the entry's key: for "a" that is 22 + 1 + 1 = 24 bytes. seal and unseal
// must build it alike, or nothing opens.
core::Bytes associated_data(std::string_view key) {
    core::Bytes ad(kAdLabel.begin(), kAdLabel.end());
    ad.push_back(0);
    ad.insert(ad.end(), key.begin(), key.end());
    return ad;
}

// The vault folder, opened for one call and checked: a folder that someone else could have
// placed or could change under us is refused.
Result<Fd> open_dir(const fs::path& dir, std::string_view verb) {
    // Later steps work relative to this descriptor, so they stay in the folder that was checked
    // even if its path is given to another one meanwhile.
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return core::fail(file_error(verb, dir, errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return core::fail(file_error(verb, dir, errno));
    // The checks read the opened folder and not the path, so both speak of the same folder.
    if (st.st_uid != ::geteuid()) {
        return core::fail(CoreError::secrets(
            fmt::format("pasta do cofre recusada: {} pertence a outro usuário", path_text(dir))));
    }
    // Only write access matters here: 0775 is refused for its group bit, 0755 passes.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return core::fail(CoreError::secrets(
            fmt::format("pasta do cofre recusada: {} pode ser alterada por outros usuários (permissões {:o})",
                        path_text(dir), st.st_mode & 07777)));
    }
    return fd;
}

// The lock ends when the returned descriptor closes.
Result<Fd> lock_dir(int dirfd, const fs::path& dir, std::string_view verb) {
    auto [fd, err] = detail::lock_exclusive(dirfd, kLockFile);
    if (!fd) return core::fail(file_error(verb, dir / kLockFile, err));
    return std::move(fd);
}

// Reads a whole regular file; ENOENT comes back as nullopt, other errors as errno.
struct ReadResult {
    std::optional<SecretBytes> bytes;  // wiped: it may be the vault key
    int err = 0;
};

ReadResult read_file(int dirfd, const char* name) {
    // O_NONBLOCK keeps the open from hanging when a FIFO stands at this name; the check for a
    // regular file then refuses it.
    Fd fd(::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // A missing file is the one case with neither bytes nor an error number, and callers rely on
    // that to recognise it.
    if (!fd) return {std::nullopt, errno == ENOENT ? 0 : errno};
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return {std::nullopt, errno};
    if (!S_ISREG(st.st_mode)) return {std::nullopt, S_ISDIR(st.st_mode) ? EISDIR : EINVAL};
    // The size is only a first guess, as the file may change while it is read. A 100-byte file
    // fills the buffer, which grows to 4196; the next read gives 0 and the result is cut back to
    // 100.
    SecretBytes out(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    for (;;) {
        if (done == out.size()) out.resize(out.size() + 4096);
        const ssize_t n = ::read(fd.get(), out.data() + done, out.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return {std::nullopt, errno};
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    out.resize(done);
    return {std::move(out), 0};
}

// Writes bytes to name through a fresh 0600 temporary file, synced, renamed over name, and
// syncs the folder, so a crash leaves either the old complete file or the new one. Failures
// name the temporary file or the target; while the store is being created, its target.
Status write_replace(int dirfd, const fs::path& dir, const fs::path& name, const fs::path& temp,
                     ByteView bytes, bool creating = false) {
    const fs::path temp_full = dir / temp;
    auto write_error = [&](int err) {
        return creating ? file_error("criando", dir / name, err) : file_error("gravando", temp_full, err);
    };
    // A stale temporary file of an interrupted write may have any mode; never reuse it.
    if (::unlinkat(dirfd, temp.c_str(), 0) != 0 && errno != ENOENT) return core::fail(write_error(errno));
    Fd fd(::openat(dirfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return core::fail(write_error(errno));
    // Takes the error number by value, because closing and unlinking may change errno before the
    // message is made.
    auto abandon = [&](int err) {
        fd.reset();
        ::unlinkat(dirfd, temp.c_str(), 0);
        return core::fail(write_error(err));
    };
    if (const int err = write_all(fd.get(), bytes.data(), bytes.size()); err != 0) return abandon(err);
    // The data must be on disk before the rename, or a power loss could leave the final name on an
    // empty or partial file.
    if (::fsync(fd.get()) != 0) return abandon(errno);
    if (const int err = fd.close_checked(); err != 0) return abandon(err);
    const std::string_view rename_verb = creating ? "criando" : "renomeando para";
    // The rename replaces the target in one step, so a reader finds the old file or the new one
    // and never a gap.
    if (::renameat(dirfd, temp.c_str(), dirfd, name.c_str()) != 0) {
        return core::fail(file_error(rename_verb, dir / name, errno));
    }
    // Makes the rename itself last through a power loss. When this fails, an error is returned
    // although the new file already stands under its name.
    if (::fsync(dirfd) != 0) return core::fail(file_error(rename_verb, dir / name, errno));
    return {};
}

// Reads the key anew for each operation, so it stays in memory only as long as that operation
// needs it. A missing key is an error here and never a reason to make a new one: entries sealed
// with the old key would not open with it.
Result<std::unique_ptr<VaultKey>> load_key(int dirfd, const fs::path& dir) {
    const fs::path path = dir / kKeyFile;
    ReadResult r = read_file(dirfd, kKeyFile);
    // read_file gives 0 for a missing file, which is turned back into ENOENT for the message.
    if (!r.bytes) return core::fail(file_error("lendo", path, r.err != 0 ? r.err : ENOENT));
    auto key = std::make_unique<VaultKey>();
    const bool ok = r.bytes->size() == key->bytes.size();
    if (ok) std::memcpy(key->bytes.data(), r.bytes->data(), key->bytes.size());
    if (!ok) return core::fail(file_error("interpretando", path, "chave do cofre com tamanho inválido"));
    return key;
}

// Creates the folder's key when it has none. The caller holds the folder lock.
Status ensure_key(int dirfd, const fs::path& dir) {
    struct stat st {};
    // Whatever already has this name is left alone, since replacing a key would make the entries
    // sealed with it unreadable.
    if (::fstatat(dirfd, kKeyFile, &st, AT_SYMLINK_NOFOLLOW) == 0) return {};
    if (errno != ENOENT) return core::fail(file_error("criando", dir / kKeyFile, errno));
    VaultKey key;
    randombytes_buf(key.bytes.data(), key.bytes.size());
    // Goes through the temporary file as entries do, so an interrupted start leaves no
    // half-written key under the final name.
    return write_replace(dirfd, dir, kKeyFile, kKeyTemp, key.bytes, true);
}

// Builds the whole file in one buffer. A 10-byte value gives 4 + 24 + 10 + 16 = 54 bytes.
core::Bytes seal(const VaultKey& key, std::string_view name, ByteView value) {
    core::Bytes out(kHeaderLen + value.size() + kTagLen);
    std::memcpy(out.data(), kMagic.data(), kMagic.size());
    std::uint8_t* nonce = out.data() + kMagic.size();
    // Fresh for each call, also when the same value is stored again: using a nonce twice with one
    // key would break the encryption. At 24 bytes, random nonces do not collide in practice.
    randombytes_buf(nonce, kNonceLen);
    const core::Bytes ad = associated_data(name);
    unsigned long long len = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + kHeaderLen, &len, value.data(), value.size(),
                                               ad.data(), ad.size(), nullptr, nonce, key.bytes.data());
    return out;
}

// The reverse of seal. A wrong length, a wrong magic and a failed tag all give the same error,
// with path used only for its text.
Result<SecretBytes> unseal(const VaultKey& key, std::string_view name, ByteView blob, const fs::path& path) {
    auto bad = [&] {
        return core::fail(
            file_error("interpretando", path, "lacre inválido (arquivo danificado ou de outro cofre)"));
    };
    // The length is checked first, because the subtraction below is unsigned and would wrap for a
    // shorter file, and because memcmp needs its four bytes.
    if (blob.size() < kHeaderLen + kTagLen || std::memcmp(blob.data(), kMagic.data(), kMagic.size()) != 0) {
        return bad();
    }
    const core::Bytes ad = associated_data(name);
    // For the 54-byte file, 54 - 28 - 16 = 10 bytes.
    SecretBytes plain(blob.size() - kHeaderLen - kTagLen);
    unsigned long long len = 0;
    // Fails when the key, the entry's name, the nonce or any sealed byte differs from what seal
    // used.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &len, nullptr, blob.data() + kHeaderLen,
                                                   blob.size() - kHeaderLen, ad.data(), ad.size(),
                                                   blob.data() + kMagic.size(), key.bytes.data()) != 0) {
        return bad();
    }
    return plain;
}

struct EntryNames {
    fs::path path;  // full path of <key>.bin
    std::string bin;
    std::string tmp;
};

// Fails when entry_path refuses the key, before the disk is touched.
Result<EntryNames> entry_names(const fs::path& dir, std::string_view key) {
    auto path = core::secrets::entry_path(dir, key);
    if (!path) return core::fail(path.error());
    EntryNames n;
    n.bin = path->filename();
    n.tmp = core::secrets::temp_path(*path).filename();
    // Moved last, since both names above are taken from it.
    n.path = std::move(*path);
    return n;
}

// One call's hold on an entry: its names, the checked folder and, for writers, the folder lock.
struct EntryAccess {
    EntryNames names;
    Fd dir;
    Fd lock;
};

// The common start of the store's operations on an entry. The verb only goes into error messages.
// The caller must keep the result until its work is done, as the descriptors in it hold the folder
// and the lock.
Result<EntryAccess> access_entry(const fs::path& dir, std::string_view key, std::string_view verb,
                                 bool locked) {
    auto names = entry_names(dir, key);
    if (!names) return core::fail(names.error());
    auto dirfd = open_dir(dir, verb);
    if (!dirfd) return core::fail(dirfd.error());
    EntryAccess a{std::move(*names), std::move(*dirfd), Fd()};
    if (locked) {
        auto lock = lock_dir(a.dir.get(), dir, verb);
        if (!lock) return core::fail(lock.error());
        a.lock = std::move(*lock);
    }
    return a;
}

// The entry's value, read and opened; the caller has checked the folder.
Result<std::optional<SecretBytes>> read_entry(int dirfd, const fs::path& dir, const EntryNames& n,
                                              std::string_view key) {
    ReadResult r = read_file(dirfd, n.bin.c_str());
    if (!r.bytes) {
        // A missing entry is an empty result, not an error. It is settled before the key is
        // loaded, so it does not depend on the key being readable.
        if (r.err == 0) return std::optional<SecretBytes>();
        return core::fail(file_error("lendo", n.path, r.err));
    }
    auto vault_key = load_key(dirfd, dir);
    if (!vault_key) return core::fail(vault_key.error());
    auto plain = unseal(**vault_key, key, *r.bytes, n.path);
    if (!plain) return core::fail(plain.error());
    return std::optional<SecretBytes>(std::move(*plain));
}

// The caller must hold the folder lock: an entry's temporary name is fixed, and write_replace
// deletes whatever has it, which could be another writer's unfinished file.
Status write_entry(int dirfd, const fs::path& dir, const EntryNames& n, std::string_view key,
                   ByteView value) {
    auto vault_key = load_key(dirfd, dir);
    if (!vault_key) return core::fail(vault_key.error());
    const core::Bytes blob = seal(**vault_key, key, value);
    return write_replace(dirfd, dir, n.bin, n.tmp, blob);
}

}  // namespace

// Prepares the folder and makes sure it has a key. libsodium comes first because the new key needs
// its random bytes. The key is made under the lock, so of two processes that open a new vault
// together, the second waits and then finds the first one's key. The lock ends with this call.
Result<std::shared_ptr<SealedFileStore>> SealedFileStore::open(const fs::path& dir) {
    if (!init_sodium()) return core::fail(CoreError::secrets("libsodium não iniciou"));
    if (const int err = detail::make_private_dirs(dir); err != 0) {
        return core::fail(file_error("criando", dir, err));
    }
    auto dirfd = open_dir(dir, "criando");
    if (!dirfd) return core::fail(dirfd.error());
    auto lock = lock_dir(dirfd->get(), dir, "criando");
    if (!lock) return core::fail(lock.error());
    if (auto st = ensure_key(dirfd->get(), dir); !st) return core::fail(st.error());
    return std::shared_ptr<SealedFileStore>(new SealedFileStore(dir));
}

Result<std::optional<SecretBytes>> SealedFileStore::get(std::string_view key) const {
    // Writers only ever rename complete files into place, so readers take no lock.
    auto a = access_entry(dir_, key, "lendo", false);
    if (!a) return core::fail(a.error());
    return read_entry(a->dir.get(), dir_, a->names, key);
}

// Replaces an existing value without reading it.
Status SealedFileStore::set(std::string_view key, ByteView value) const {
    auto a = access_entry(dir_, key, "gravando", true);
    if (!a) return core::fail(a.error());
    return write_entry(a->dir.get(), dir_, a->names, key, value);
}

// Removing an entry that does not exist counts as success, so the call can be repeated.
Status SealedFileStore::remove(std::string_view key) const {
    auto a = access_entry(dir_, key, "removendo", true);
    if (!a) return core::fail(a.error());
    if (::unlinkat(a->dir.get(), a->names.bin.c_str(), 0) != 0) {
        if (errno == ENOENT) return {};
        return core::fail(file_error("removendo", a->names.path, errno));
    }
    // A removed fixed password must stay removed after a power loss.
    if (::fsync(a->dir.get()) != 0) return core::fail(file_error("removendo", a->names.path, errno));
    return {};
}

// One lock covers the look and the write, so two callers cannot both find the entry missing and
// both store. The callbacks use read_entry and write_entry, which take no lock; calling set here
// would open the lock file a second time and wait for this very call to let go.
Result<core::SetIfAbsent> SealedFileStore::set_if_absent(std::string_view key, ByteView value) const {
    auto a = access_entry(dir_, key, "gravando", true);
    if (!a) return core::fail(a.error());
    const int dirfd = a->dir.get();
    return detail::keep_or_store(
        value, [&] { return read_entry(dirfd, dir_, a->names, key); },
        [&] { return write_entry(dirfd, dir_, a->names, key, value); });
}

}  // namespace telvano::platform::secrets
