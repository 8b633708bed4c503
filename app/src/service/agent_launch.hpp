#pragma once
// The supervisor's real session provider (logind) and launcher (the agent as the session's
// user, in that user's environment with the session's display).

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "service/supervisor.hpp"
#include "telvano/core/crypto/secrets.hpp"

namespace telvano::app::service {

class LogindSessions final : public SessionProvider {
public:
    std::optional<platform::session::ConsoleSession> active_session() override;
};

struct LaunchSettings {
    std::string program;
    // Makes the agent's secrets payload for each launch; without it the agent gets none.
    std::function<Result<core::SecretBytes>()> secrets;
    // How long an agent that is asked to end may take before it is killed.
    std::chrono::milliseconds grace{3000};
};

class SessionLauncher final : public Launcher {
public:
    explicit SessionLauncher(LaunchSettings settings) : settings_(std::move(settings)) {}
    Result<std::unique_ptr<Agent>> launch(const platform::session::ConsoleSession& session,
                                          const std::vector<std::string>& args,
                                          const std::string& desktop) override;

private:
    LaunchSettings settings_;
};

}  // namespace telvano::app::service
