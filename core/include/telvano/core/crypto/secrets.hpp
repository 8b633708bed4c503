#pragma once
// The secret store: an opaque byte value under a short ASCII key, kept in a per-user or a
// machine vault. The backends live in the platform library (telvano/platform/vault.hpp); this
// header holds the interface and the key rules and limits they share.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "telvano/core/wire/codec.hpp"
#include "telvano/core/error.hpp"

namespace telvano::core {

namespace secrets::detail {
// sodium_memzero, kept out of this header so that users need not include libsodium.
void wipe(void* p, std::size_t n) noexcept;
}  // namespace secrets::detail

// Wipes every block before handing it back, so no copy of a secret outlives its vector,
// not even the old buffer of a reallocation.
template <class T>
struct WipingAllocator {
    using value_type = T;

    WipingAllocator() = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        secrets::detail::wipe(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }

    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept {
        return true;
    }
};

// A vault value as it comes back from a store. Wiped when released.
using SecretBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

inline SecretBytes to_secret_bytes(ByteView v) {
    return SecretBytes(v.begin(), v.end());
}

// Result of SecretStore::set_if_absent.
struct SetIfAbsent {
    SecretBytes value;    // the value stored under the key once the call returns
    bool stored = false;  // true when that value is the caller's (there was no entry before)
};

// A vault. Implementations keep no mutable state and no cache: one object may be used from
// any number of threads at once, and every call goes to the backing system afresh. Every
// failure is CoreError::Secrets with the backend's text.
class SecretStore {
public:
    virtual ~SecretStore() = default;

    // The value under key, or nullopt when there is no entry.
    virtual Result<std::optional<SecretBytes>> get(std::string_view key) const = 0;
    // Creates the entry or replaces its whole value.
    virtual Status set(std::string_view key, ByteView value) const = 0;
    // Deletes the entry; deleting an absent entry succeeds. (The vault's "delete".)
    virtual Status remove(std::string_view key) const = 0;
    // Stores value only when key has no entry, as one step against every other process and
    // thread using the same vault, and returns what is stored afterwards. Two first runs that
    // each make a new device key thus both end up with the one that was stored first.
    virtual Result<SetIfAbsent> set_if_absent(std::string_view key, ByteView value) const = 0;
};

using SharedSecretStore = std::shared_ptr<const SecretStore>;

namespace secrets {

// The entries the program keeps.
inline constexpr std::string_view kDeviceKey = "device-key";   // 32-byte Ed25519 seed
inline constexpr std::string_view kUnattended = "unattended";  // 32-byte PasswordKey

// ---- Per-user vault (credential store) ---------------------------------------------------

// The lower-case project word that ends every credential's target name.
inline constexpr std::string_view kServiceWord = "telvano";

// Limits of a credential's description, in bytes of its UTF-8 text, and of its value.
inline constexpr std::size_t kMaxUsername = 513;
inline constexpr std::size_t kMaxTargetName = 32767;
inline constexpr std::size_t kMaxTargetAlias = 256;
inline constexpr std::size_t kMaxComment = 256;
inline constexpr std::size_t kMaxSecret = 2560;

// How one key's credential is described in the per-user vault.
struct CredentialEntry {
    std::string target_name;   // "<key>.telvano": the only attribute the vault matches on
    std::string username;      // the key itself
    std::string target_alias;  // empty
    std::string comment;       // names the credential client and its version
};

// The description of key's credential, checked against the limits above, in the order
// username, target_name, target_alias, comment. A key that is not UTF-8 text or holds a NUL
// byte cannot name a credential and fails with invalid_key. The per-user vault has no other
// key rule: "a.b" is a valid key, whose target name is "a.b.telvano".
Result<CredentialEntry> credential_entry(std::string_view key);
// The value limit of set: "Attribute 'secret' is longer than platform limit of 2560 chars".
Status check_secret_size(ByteView value);
// "Attribute '<name>' is longer than platform limit of <limit> chars".
CoreError too_long(std::string_view attribute, std::size_t limit);

// ---- File vaults (machine vault, per-user file vault) ------------------------------------

// The key rule of the file vaults: non-empty, only ASCII letters, digits, '-' and '_'.
bool valid_file_key(std::string_view key);
// "chave inválida: <key>", the key shown unchanged (any invalid UTF-8 as U+FFFD).
CoreError invalid_key(std::string_view key);
// dir / "<key>.bin", or invalid_key for a key that breaks the rule.
Result<std::filesystem::path> entry_path(const std::filesystem::path& dir, std::string_view key);
// The temporary file of a write of that entry: dir / "<key>.tmp".
std::filesystem::path temp_path(const std::filesystem::path& entry);

// A path as shown inside the vault's messages: its text, invalid UTF-8 shown as U+FFFD.
std::string path_text(const std::filesystem::path& p);

}  // namespace secrets
}  // namespace telvano::core
