#pragma once
// The device identity and the fixed (unattended) password as kept in a vault.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "telvano/core/error.hpp"
#include "telvano/core/crypto/id.hpp"
#include "telvano/core/crypto/secret.hpp"
#include "telvano/core/crypto/secrets.hpp"

namespace telvano::core::identity {

// A failed step: its Portuguese sentence, over the CoreError that caused it when there is one.
// The application puts the sentence in its error chain above the source.
struct Error {
    std::string context;
    std::optional<CoreError> source;

    // The chain's text: the sentence, then the source's text and cause, joined by ": ".
    std::string message() const;
    bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

inline constexpr std::size_t kMinUnattendedChars = 8;

// Loads the device key of this vault, or makes and stores one when the vault has none. When
// two runs make one at the same time, both end up with the one that was stored first.
Result<std::shared_ptr<const DeviceIdentity>> load_or_create_device_key(const SecretStore& store);

// The fixed-password rules: at least 8 characters, no Unicode whitespace at either end.
std::expected<void, Error> check_unattended_password(std::string_view password);
// Checks the rules, derives the key for `device` and stores it under "unattended"
// (replacing any earlier key). A refused password changes nothing.
Result<PasswordKey> store_unattended(const SecretStore& store, DeviceId device, std::string_view password);
// The stored key, or none when no fixed password is set.
Result<std::optional<PasswordKey>> load_unattended(const SecretStore& store);

}  // namespace telvano::core::identity
