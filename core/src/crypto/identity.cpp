/*
 * Keeps two secrets in a SecretStore: the seed of the device's identity, created on first use, and
 * the key derived from the unattended-access password. Loading tells a failed read, a missing
 * entry and an entry of the wrong size apart. Failures carry a context text and, when a lower call
 * caused them, its CoreError.
 */
#include "telvano/core/crypto/identity.hpp"

#include <fmt/format.h>

#include "telvano/core/crypto/crypto.hpp"
#include "telvano/core/log.hpp"
#include "telvano/core/text/unicode.hpp"

namespace telvano::core::identity {
namespace {

std::unexpected<Error> step_failed(std::string context, std::optional<CoreError> source = std::nullopt) {
    return std::unexpected<Error>(Error{std::move(context), std::move(source)});
}

// A value of another size is never replaced: it may be a key this program cannot read.
Result<std::shared_ptr<const DeviceIdentity>> from_stored_seed(const SecretBytes& seed) {
    // Must precede the fixed-size span below, which would otherwise reach past the end of a
    // shorter value.
    if (seed.size() != 32) return step_failed("chave do dispositivo no cofre tem tamanho inválido");
    return std::make_shared<const DeviceIdentity>(
        DeviceIdentity::from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32)));
}

}  // namespace

// Builds "context: source: cause", leaving out the parts that are absent.
std::string Error::message() const {
    std::string out = context;
    if (source) {
        out += ": ";
        out += source->message();
        if (auto cause = source->cause()) {
            out += ": ";
            out += *cause;
        }
    }
    return out;
}

Result<std::shared_ptr<const DeviceIdentity>> load_or_create_device_key(const SecretStore& store) {
    auto stored = store.get(secrets::kDeviceKey);
    // A failed read ends here and is not taken for an empty store, which would give the device a
    // new key and number.
    if (!stored) return step_failed("lendo a chave do dispositivo no cofre", std::move(stored.error()));
    if (*stored) return from_stored_seed(**stored);

    auto fresh = std::make_shared<const DeviceIdentity>(generate_device_key());
    // The seed is stored before the identity is handed out, so a caller never gets one that the
    // next run could not load.
    auto put = store.set_if_absent(secrets::kDeviceKey, fresh->seed());
    if (!put) return step_failed("guardando a chave do dispositivo no cofre", std::move(put.error()));
    // Another run stored its key between our read and our write: use that one.
    if (!put->stored) return from_stored_seed(put->value);
    log::get("telvano_app::identity")
        ->info("nova identidade do dispositivo criada id=\"{}\"", id::fmt_device_id(fresh->device_id()));
    return fresh;
}

// The minimum is counted in characters, not bytes. Spaces inside the password are accepted; the
// trimmed text serves only for the length comparison, and nothing is altered.
std::expected<void, Error> check_unattended_password(std::string_view password) {
    if (unicode::char_count(password) < kMinUnattendedChars)
        return step_failed(
            fmt::format("a senha fixa precisa ter pelo menos {} caracteres", kMinUnattendedChars));
    if (unicode::trim_white_space(password).size() != password.size())
        return step_failed("a senha fixa não pode começar nem terminar com espaço");
    return {};
}

// Only the derived key is stored, never the text. Its salt comes from the device number, so the
// same password gives another key on another number. A rejected password or failed derivation
// returns before the store is touched, leaving any earlier entry in place.
Result<PasswordKey> store_unattended(const SecretStore& store, DeviceId device, std::string_view password) {
    if (auto ok = check_unattended_password(password); !ok) return std::unexpected(std::move(ok.error()));
    auto key = crypto::hash_password(password, device);
    if (!key) return step_failed("derivando a chave da senha fixa", std::move(key.error()));
    if (auto s = store.set(secrets::kUnattended, key->view()); !s)
        return step_failed("guardando o acesso não supervisionado no cofre", std::move(s.error()));
    return std::move(*key);
}

Result<std::optional<PasswordKey>> load_unattended(const SecretStore& store) {
    auto stored = store.get(secrets::kUnattended);
    if (!stored) return step_failed("lendo o acesso não supervisionado no cofre", std::move(stored.error()));
    // An empty optional is a success: no unattended password has been stored.
    if (!*stored) return std::optional<PasswordKey>{};
    if ((*stored)->size() != 32) return step_failed("material da senha fixa no cofre tem tamanho inválido");
    return std::optional<PasswordKey>(PasswordKey(std::span<const std::uint8_t, 32>((*stored)->data(), 32)));
}

}  // namespace telvano::core::identity
