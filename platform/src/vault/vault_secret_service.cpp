// The per-user vault in the Secret Service, through libsecret's synchronous binary calls.

#include <fmt/format.h>
#include <libsecret/secret.h>
#include <sodium.h>

#include <cstring>

#include "telvano/platform/vault.hpp"
#include "vault/vault_io.hpp"

namespace telvano::platform::secrets {

namespace {

// Items are found by the credential's target name alone; the user name rides along as the
// descriptive attribute it is. The schema name keeps other programs' items out.
const SecretSchema* schema() {
    static const SecretSchema s = [] {
        SecretSchema v{};
        v.name = "org.telvano.Vault";
        v.flags = SECRET_SCHEMA_NONE;
        v.attributes[0] = {"target", SECRET_SCHEMA_ATTRIBUTE_STRING};
        v.attributes[1] = {"user", SECRET_SCHEMA_ATTRIBUTE_STRING};
        v.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
        return v;
    }();
    return &s;
}

struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// The value's memory belongs to the SecretValue; it is wiped before it goes back so the only
// copy left is the caller's.
struct ValueUnref {
    void operator()(SecretValue* v) const {
        gsize len = 0;
        const gchar* data = secret_value_get(v, &len);
        if (data != nullptr && len != 0) sodium_memzero(const_cast<gchar*>(data), len);
        secret_value_unref(v);
    }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

enum class Op { Get, Set, Delete };

// Failures to reach a Secret Service at all: no session bus, nobody owning the name, the
// activation failing, the connection dropping or timing out.
bool unreachable(const GError* e) {
    if (e->domain == G_IO_ERROR) return e->code != G_IO_ERROR_DBUS_ERROR;
    if (e->domain != G_DBUS_ERROR) return false;
    switch (e->code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_NO_REPLY:
        case G_DBUS_ERROR_IO_ERROR:
        case G_DBUS_ERROR_BAD_ADDRESS:
        case G_DBUS_ERROR_NO_SERVER:
        case G_DBUS_ERROR_TIMEOUT:
        case G_DBUS_ERROR_TIMED_OUT:
        case G_DBUS_ERROR_NO_NETWORK:
        case G_DBUS_ERROR_DISCONNECTED:
        case G_DBUS_ERROR_FILE_NOT_FOUND:
        case G_DBUS_ERROR_AUTH_FAILED:
        case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
        case G_DBUS_ERROR_SPAWN_FORK_FAILED:
        case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
        case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
        case G_DBUS_ERROR_SPAWN_FAILED:
        case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
        case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
        case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
        case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
        case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
        case G_DBUS_ERROR_SPAWN_FILE_INVALID:
        case G_DBUS_ERROR_SPAWN_NO_MEMORY: return true;
        default: return false;
    }
}

CoreError map_error(const GError* e, Op op) {
    const std::string text = e->message != nullptr ? e->message : "";
    if (unreachable(e)) {
        return CoreError::secrets(
            fmt::format("Couldn't access platform secure storage: {} (sem Secret Service nesta sessão; "
                        "para usar o cofre em arquivo, defina {}=file)",
                        text, kVaultEnv));
    }
    // A locked keyring that could not be unlocked here: the store exists but is not open to us.
    if (e->domain == SECRET_ERROR && e->code == SECRET_ERROR_IS_LOCKED) {
        return CoreError::secrets("Couldn't access platform secure storage: " + text);
    }
    // No default collection to store into (none was ever created, or the alias points nowhere).
    const bool no_collection = (e->domain == SECRET_ERROR && e->code == SECRET_ERROR_NO_SUCH_OBJECT) ||
                               (e->domain == G_DBUS_ERROR && (e->code == G_DBUS_ERROR_UNKNOWN_METHOD ||
                                                              e->code == G_DBUS_ERROR_UNKNOWN_OBJECT));
    if (op == Op::Set && no_collection) {
        return CoreError::secrets("No matching entry found in secure storage");
    }
    return CoreError::secrets("Platform secure storage failure: " + text);
}

CoreError locked() {
    return CoreError::secrets(
        "Couldn't access platform secure storage: the collection holding the item is locked");
}

// Whether any item of the entry exists, locked or not; nothing is unlocked or read.
Result<bool> item_exists(const core::secrets::CredentialEntry& entry, Op op) {
    GError* raw = nullptr;
    GList* items = secret_password_search_sync(schema(), SECRET_SEARCH_ALL, nullptr, &raw, "target",
                                               entry.target_name.c_str(), nullptr);
    ErrorPtr err(raw);
    const bool any = items != nullptr;
    g_list_free_full(items, g_object_unref);
    if (err) return core::fail(map_error(err.get(), op));
    return any;
}

Result<std::optional<SecretBytes>> lookup(const core::secrets::CredentialEntry& entry) {
    GError* raw = nullptr;
    ValuePtr value(secret_password_lookup_binary_sync(schema(), nullptr, &raw, "target",
                                                      entry.target_name.c_str(), nullptr));
    ErrorPtr err(raw);
    if (err) return core::fail(map_error(err.get(), Op::Get));
    if (!value) {
        // The lookup passes over items it could not unlock (a dismissed or impossible unlock
        // prompt); such an entry is there, and taking it for absent would let a first-run
        // write replace the device key once the collection opens.
        auto exists = item_exists(entry, Op::Get);
        if (!exists) return core::fail(exists.error());
        if (*exists) return core::fail(locked());
        return std::optional<SecretBytes>();
    }
    gsize len = 0;
    const auto* data = reinterpret_cast<const std::uint8_t*>(secret_value_get(value.get(), &len));
    return std::optional<SecretBytes>(SecretBytes(data, data + len));
}

Status store(const core::secrets::CredentialEntry& entry, ByteView bytes) {
    // secret_value_new copies into libsecret's wiped memory; an empty value still needs a pointer.
    static const char empty = 0;
    const char* data = bytes.empty() ? &empty : reinterpret_cast<const char*>(bytes.data());
    ValuePtr value(secret_value_new(data, static_cast<gssize>(bytes.size()), "application/octet-stream"));
    const std::string label = fmt::format("{} [{}]", entry.target_name, entry.comment);
    GError* raw = nullptr;
    const gboolean ok = secret_password_store_binary_sync(
        schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), nullptr, &raw, "target",
        entry.target_name.c_str(), "user", entry.username.c_str(), nullptr);
    ErrorPtr err(raw);
    if (!ok || err) {
        if (err) return core::fail(map_error(err.get(), Op::Set));
        return core::fail(CoreError::secrets("Platform secure storage failure: falha sem descrição"));
    }
    return {};
}

Result<core::secrets::CredentialEntry> describe_for_set(std::string_view key, ByteView value) {
    auto entry = core::secrets::credential_entry(key);
    if (!entry) return core::fail(entry.error());
    if (auto st = core::secrets::check_secret_size(value); !st) return core::fail(st.error());
    return entry;
}

}  // namespace

CredentialStore::CredentialStore(std::optional<fs::path> lock_file) : lock_file_(std::move(lock_file)) {}

Result<std::optional<SecretBytes>> CredentialStore::get(std::string_view key) const {
    auto entry = core::secrets::credential_entry(key);
    if (!entry) return core::fail(entry.error());
    return lookup(*entry);
}

Status CredentialStore::set(std::string_view key, ByteView value) const {
    auto entry = describe_for_set(key, value);
    if (!entry) return core::fail(entry.error());
    return store(*entry, value);
}

Status CredentialStore::remove(std::string_view key) const {
    auto entry = core::secrets::credential_entry(key);
    if (!entry) return core::fail(entry.error());
    GError* raw = nullptr;
    // FALSE without an error means nothing matched, which is success here.
    secret_password_clear_sync(schema(), nullptr, &raw, "target", entry->target_name.c_str(), nullptr);
    ErrorPtr err(raw);
    if (err) return core::fail(map_error(err.get(), Op::Delete));
    // Locked items are skipped without an error; one left behind means the delete failed
    // (a fixed password that stays in force must not be reported as removed).
    auto exists = item_exists(*entry, Op::Delete);
    if (!exists) return core::fail(exists.error());
    if (*exists) return core::fail(locked());
    return {};
}

Result<core::SetIfAbsent> CredentialStore::set_if_absent(std::string_view key, ByteView value) const {
    auto entry = describe_for_set(key, value);
    if (!entry) return core::fail(entry.error());
    if (!lock_file_) {
        return core::fail(CoreError::secrets(
            "Platform secure storage failure: sem pasta de dados do usuário para o arquivo de trava"));
    }
    // The Secret Service has no create-if-absent; this user's processes take turns instead.
    if (const int err = detail::make_private_dirs(lock_file_->parent_path()); err != 0) {
        return core::fail(detail::file_error("criando", lock_file_->parent_path(), err));
    }
    auto [lock, lock_err] = detail::lock_exclusive(-1, *lock_file_);
    if (!lock) return core::fail(detail::file_error("gravando", *lock_file_, lock_err));
    return detail::keep_or_store(
        value, [&] { return lookup(*entry); }, [&] { return store(*entry, value); });
}

}  // namespace telvano::platform::secrets
