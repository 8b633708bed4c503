#pragma once
// What the service and the agent it starts agree on: how the agent gets its identity and
// fixed-password key (over an inherited socket, so the machine vault stays readable by root
// alone), the account it is to become, the attempt counts it reports back, and the exit status
// that tells the service another instance took the ID over.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "host/attempts.hpp"
#include "telvano/core/crypto/id.hpp"
#include "telvano/core/crypto/secret.hpp"
#include "telvano/core/crypto/secrets.hpp"

namespace telvano::app::agent {

// Names the descriptor, inherited by the agent, that carries its hand-over.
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

struct Handover {
    Secrets secrets;
    // The session's user, whom the agent becomes.
    std::uint32_t uid = 0;
    // Where the agents before it left the counts.
    host::AttemptCounts attempts;
};

// The secrets: a version byte, the 32-byte device key seed, a presence byte and the 32-byte
// key (zeros when absent). The hand-over adds the uid and the two counts, 32 bits each, little
// endian.
inline constexpr std::size_t kSecretsSize = 1 + 32 + 1 + 32;
inline constexpr std::size_t kPayloadSize = kSecretsSize + 3 * 4;
core::SecretBytes encode(const core::DeviceIdentity& identity, const core::PasswordKey* unattended);
core::SecretBytes handover(core::ByteView secrets, std::uint32_t uid, const host::AttemptCounts& attempts);
Result<Handover> decode(core::ByteView payload);

// The hand-over's socket keeps message boundaries: the payload is one message, each report
// another, as is each one-byte answer of the service. A report: the two counts and the wait in
// seconds, 32 bits each, little endian.
inline constexpr std::size_t kReportSize = 12;
std::array<std::uint8_t, kReportSize> encode_report(const host::AttemptReport& report);
host::AttemptReport decode_report(std::span<const std::uint8_t, kReportSize> record);

// The agent's side, before anything else of the process runs: when kSecretsFdEnv is set, makes
// the process undumpable, reads the hand-over, becomes the user it names (the service starts
// its agent as root, so that the user's other processes never find it open to them) and keeps
// the rest for take_handover(). A failure must end the process.
Status enter();

// The reading step of enter(): reads the payload, one message, from the descriptor and removes
// the variable, so that it does not reach the agent's own children; the descriptor stays, close
// on exec, for report_attempts(). None when the variable is not set.
Result<std::optional<Handover>> read_handover();

// What enter() took, once; none when nothing was handed over.
std::optional<Handover> take_handover();

// How long the agent waits for the service to confirm a report.
inline constexpr std::chrono::seconds kAckTimeout{5};

// Tells the service on the hand-over's socket and waits until the service has kept it (one
// byte back per report): false when it did not confirm in time or is gone. True without a
// socket.
bool report_attempts(const host::AttemptReport& report);

// The service's side: loads (or creates) the identity and the fixed-password key from the
// machine vault, in the form of encode().
Result<core::SecretBytes> load_payload(const core::SecretStore& machine_store);

}  // namespace telvano::app::agent
