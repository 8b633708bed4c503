#pragma once
// The vault backends behind core::SecretStore: the per-user vault in the Secret Service, and
// vaults of sealed files for the machine (root only) and for users without a Secret Service.

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "telvano/core/crypto/secrets.hpp"

namespace telvano::platform::secrets {

// Chooses the per-user vault: "secret-service" (also when unset or empty) or "file". It is a
// setting, never a fallback: one user must never end up with two device identities.
inline constexpr const char* kVaultEnv = "TELVANO_VAULT";

enum class UserVault { SecretService, File };

// The choice that TELVANO_VAULT makes; an unknown value is an error that names the choices.
core::Result<UserVault> user_vault_choice();

// Per-user vault in the Secret Service of the session bus (the user's login keyring): one item
// per key in the default collection, found by its credential's target name under a schema of
// our own. The lock file serialises set_if_absent between this user's processes.
class CredentialStore final : public core::SecretStore {
public:
    explicit CredentialStore(std::optional<std::filesystem::path> lock_file);

    core::Result<std::optional<core::SecretBytes>> get(std::string_view key) const override;
    core::Status set(std::string_view key, core::ByteView value) const override;
    core::Status remove(std::string_view key) const override;
    core::Result<core::SetIfAbsent> set_if_absent(std::string_view key, core::ByteView value) const override;

private:
    std::optional<std::filesystem::path> lock_file_;
};

// A vault folder of sealed files: "<key>.bin" holds XChaCha20-Poly1305 over the value, under
// the folder's own 32-byte key ("vault.key") and bound to the entry's key. Folder 0700, every
// file 0600; a folder owned by another user or writable by group or others is refused at
// every call. Writes go to "<key>.tmp", are synced and renamed over the entry, and the folder
// is synced, all under an exclusive flock on "vault.lock" that every writer takes.
class SealedFileStore final : public core::SecretStore {
public:
    // Creates the folder (and missing parents) and its key when missing.
    static core::Result<std::shared_ptr<SealedFileStore>> open(const std::filesystem::path& dir);

    const std::filesystem::path& dir() const { return dir_; }

    core::Result<std::optional<core::SecretBytes>> get(std::string_view key) const override;
    core::Status set(std::string_view key, core::ByteView value) const override;
    core::Status remove(std::string_view key) const override;
    core::Result<core::SetIfAbsent> set_if_absent(std::string_view key, core::ByteView value) const override;

private:
    explicit SealedFileStore(std::filesystem::path dir) : dir_(std::move(dir)) {}
    std::filesystem::path dir_;
};

// The machine vault folder, <machine folder>/Telvano/secrets, created when missing.
core::Result<std::filesystem::path> secrets_dir();
// The per-user file vault folder, <data folder>/secrets (not created).
core::Result<std::filesystem::path> user_file_vault_dir();

// The machine vault: a SealedFileStore on secrets_dir().
core::Result<core::SharedSecretStore> machine_store();
// The per-user vault that TELVANO_VAULT selects.
core::Result<core::SharedSecretStore> user_store();

}  // namespace telvano::platform::secrets
