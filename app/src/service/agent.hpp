#pragma once
// What the service and the agent it starts agree on: how the agent gets its identity and
// fixed-password key (over an inherited pipe, so the machine vault stays readable by root
// alone) and the exit status that tells the service another instance took the ID over.

#include <memory>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "telvano/core/crypto/id.hpp"
#include "telvano/core/crypto/secret.hpp"
#include "telvano/core/crypto/secrets.hpp"

namespace telvano::app::agent {

// Names the descriptor, inherited by the agent, that carries its secrets.
inline constexpr const char* kSecretsFdEnv = "TELVANO_AGENT_SECRETS_FD";
// The descriptor number the service gives it in the agent.
inline constexpr int kSecretsFd = 3;

// The agent's exit status when another instance registered with its ID: the service does not
// start it again until the desktop changes, or the two would take the ID from each other
// forever.
inline constexpr int kTakeoverExitStatus = 3;

struct Secrets {
    std::shared_ptr<const core::DeviceIdentity> identity;
    std::optional<core::PasswordKey> unattended;
};

// The payload: a version byte, the 32-byte device key seed, a presence byte and the 32-byte
// key (zeros when absent).
inline constexpr std::size_t kPayloadSize = 1 + 32 + 1 + 32;
core::SecretBytes encode(const core::DeviceIdentity& identity, const core::PasswordKey* unattended);
Result<Secrets> decode(core::ByteView payload);

// The agent's side: when kSecretsFdEnv is set, reads the payload from that descriptor to its
// end, closes it and removes the variable, so neither leaks to the agent's own children.
// None when the variable is not set.
Result<std::optional<Secrets>> take_secrets();

// The service's side: loads (or creates) the identity and the fixed-password key from the
// machine vault.
Result<core::SecretBytes> load_payload(const core::SecretStore& machine_store);

}  // namespace telvano::app::agent
