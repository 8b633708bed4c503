// Which vault a run uses, and where the vaults live.

#include "telvano/platform/vault.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "telvano/core/text/debug_text.hpp"
#include "telvano/platform/folders.hpp"
#include "vault/vault_io.hpp"

namespace telvano::platform::secrets {
namespace {

// Takes the folder as a Result, so callers can pass on a failed lookup and get its error back
// before any store is opened.
Result<core::SharedSecretStore> sealed_store(const Result<fs::path>& dir) {
    if (!dir) return core::fail(dir.error());
    auto store = SealedFileStore::open(*dir);
    if (!store) return core::fail(store.error());
    return core::SharedSecretStore(std::move(*store));
}

}  // namespace

// An unset and an empty variable mean the same, the Secret Service. The comparison is exact, so
// "File" is refused with an error rather than replaced by the default.
Result<UserVault> user_vault_choice() {
    const char* raw = std::getenv(kVaultEnv);
    const std::string_view v = raw != nullptr ? raw : "";
    if (v.empty() || v == "secret-service") return UserVault::SecretService;
    if (v == "file") return UserVault::File;
    return core::fail(CoreError::secrets(
        fmt::format("valor inválido em {}: {} (use \"secret-service\" ou \"file\")", kVaultEnv,
                    core::debug::quoted(core::secrets::path_text(fs::path(std::string(v)))))));
}

// Creates the folder as well as naming it; the last folder is made with mode 0700, missing ones
// above it with 0755.
Result<fs::path> secrets_dir() {
    const fs::path dir = machine_base_dir() / "Telvano" / "secrets";
    if (const int err = detail::make_private_dirs(dir); err != 0) {
        return core::fail(detail::file_error("criando", dir, err));
    }
    return dir;
}

// Only names the folder. SealedFileStore::open creates it when the store is opened.
Result<fs::path> user_file_vault_dir() {
    auto data = data_dir();
    if (!data) {
        return core::fail(CoreError::secrets(
            "pasta de dados do usuário desconhecida para o cofre em arquivo (defina HOME ou XDG_DATA_HOME)"));
    }
    return *data / "secrets";
}

Result<core::SharedSecretStore> machine_store() {
    return sealed_store(secrets_dir());
}

// The environment is read on each call, and an invalid value fails here instead of opening some
// other vault.
Result<core::SharedSecretStore> user_store() {
    auto choice = user_vault_choice();
    if (!choice) return core::fail(choice.error());
    if (*choice == UserVault::File) return sealed_store(user_file_vault_dir());
    // The lock file only serialises first writes; without a data folder set_if_absent says so.
    std::optional<fs::path> lock;
    // A failed lookup is not an error at this point; the lock path just stays empty.
    if (auto data = data_dir()) lock = *data / "secret-service.lock";
    return core::SharedSecretStore(std::make_shared<CredentialStore>(std::move(lock)));
}

}  // namespace telvano::platform::secrets
