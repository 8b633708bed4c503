#pragma once
// The supervisor's real session provider (logind) and launcher (the agent in the session's
// user's environment with the session's display, started as root so that it takes its secrets
// before it becomes that user).

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "service/supervisor.hpp"
#include "telvano/core/crypto/secrets.hpp"

namespace telvano::app::service {

// The active session of seat0; a greeter session without a display counts as none.
class LogindSessions final : public SessionProvider {
public:
    std::optional<platform::session::ConsoleSession> active_session() override;
};

struct LaunchSettings {
    std::string program;
    // Makes the agent's secrets for each launch (agent::encode's form). Without it the agent
    // gets no hand-over and is started as the session's user outright.
    std::function<Result<core::SecretBytes>()> secrets;
    // How long an agent that is asked to end may take before it is killed.
    std::chrono::milliseconds grace{3000};
    // "NAME=value" entries added to every agent's environment.
    std::vector<std::string> env;
    // Asked before each start, ahead of the secrets: a failure refuses the start.
    std::function<Status()> allowed{};
};

class SessionLauncher final : public Launcher {
public:
    explicit SessionLauncher(LaunchSettings settings) : settings_(std::move(settings)) {}
    Result<std::unique_ptr<Agent>> launch(const platform::session::ConsoleSession& session,
                                          const std::vector<std::string>& args, const std::string& desktop,
                                          const host::AttemptCounts& attempts) override;

private:
    LaunchSettings settings_;
};

}  // namespace telvano::app::service
