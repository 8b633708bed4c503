#pragma once
// The technician attempts that gave no session and the wait each one costs. The host counts
// them over its whole run; the service carries them from one of its agents to the next.

#include <chrono>
#include <cstdint>

namespace telvano::app::host {

// The server link has no integrity after its hello, so a server that ends and restores the link
// (or makes the service's agent end) must not start the waits over. Both go back to 0 after a
// session that ran.
struct AttemptCounts {
    std::uint32_t wrong_passwords = 0;
    // Attempts that ended before any proof was checked.
    std::uint32_t without_proof = 0;

    bool operator==(const AttemptCounts&) const = default;
};

// What the host tells of its attempts whenever they change: the counts and the wait it holds
// from now on before it accepts another technician (zero for none).
struct AttemptReport {
    AttemptCounts counts;
    std::chrono::seconds wait{0};

    bool operator==(const AttemptReport&) const = default;
};

// The wait after the n-th wrong password since the host started or since the last session that
// ran: 2^min(n, 6) seconds, at most 60. Attempts that end before any proof take the same wait,
// counted on their own.
std::chrono::seconds wrong_password_wait(std::uint32_t attempts);

}  // namespace telvano::app::host
