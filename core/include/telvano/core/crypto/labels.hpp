#pragma once
// The fixed ASCII labels that bind every hash, signature, MAC and key derivation of the
// protocol to one purpose. Every program taking part (host, technician, rendezvous server)
// uses these same bytes; changing one breaks interoperability.

#include <cstddef>
#include <string_view>

namespace telvano::core::labels {

// Hashed in front of the public key to derive the device ID.
inline constexpr std::string_view kDeviceId = "telvano-v1-device-id-hash";
// Hashed in front of the device ID to derive the password salt.
inline constexpr std::string_view kPasswordSalt = "telvano-v1-password-kdf";
// First field of the registration message the host signs for the server.
inline constexpr std::string_view kRegistration = "telvano-v1-register-host";
// First field of the message the server signs over the host's challenge.
inline constexpr std::string_view kServerAuth = "telvano-v1-server-challenge";
// HKDF info of the session key schedule.
inline constexpr std::string_view kSessionKeys = "telvano-v1-session-keys-hkdf";
// Prefixes of the two key-confirmation MACs.
inline constexpr std::string_view kHostProof = "host";
inline constexpr std::string_view kTechnicianProof = "technician";

static_assert(kDeviceId.size() == 25);
static_assert(kPasswordSalt.size() == 23);
static_assert(kRegistration.size() == 24);
static_assert(kServerAuth.size() == 27);
static_assert(kSessionKeys.size() == 28);
static_assert(kHostProof.size() == 4);
static_assert(kTechnicianProof.size() == 10);
static_assert(kHostProof != kTechnicianProof);

consteval bool all_ascii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) return false;
    return true;
}
static_assert(all_ascii(kDeviceId) && all_ascii(kPasswordSalt) && all_ascii(kRegistration) &&
              all_ascii(kServerAuth) && all_ascii(kSessionKeys) && all_ascii(kHostProof) &&
              all_ascii(kTechnicianProof));

}  // namespace telvano::core::labels
