#include "service/supervisor.hpp"

#include "service/agent.hpp"
#include "telvano/core/log.hpp"

namespace telvano::app::service {
namespace {

std::shared_ptr<spdlog::logger> logger() {
    return core::log::get("telvano_app::service");
}

}  // namespace

void StopRequest::request() {
    {
        std::lock_guard lock(mutex_);
        requested_ = true;
    }
    cv_.notify_all();
}

bool StopRequest::wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return requested_; });
}

void StopRequest::wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return requested_; });
}

std::vector<std::string> agent_arguments(const config::ServiceConfig& config, std::string_view desktop) {
    std::vector<std::string> args{"--server", config.server};
    if (config.server_key) {
        args.emplace_back("--server-key");
        args.push_back(*config.server_key);
    }
    if (config.no_p2p) args.emplace_back("--no-p2p");
    for (const char* a : {"host", "--agent", "--agent-desktop"}) args.emplace_back(a);
    args.emplace_back(desktop);
    return args;
}

Supervisor::Supervisor(SessionProvider& sessions, Launcher& launcher, SupervisorSettings settings)
    : sessions_(sessions), launcher_(launcher), settings_(std::move(settings)) {}

Supervisor::~Supervisor() {
    end_agent();
}

void Supervisor::run(StopRequest& stop) {
    while (!stop.wait_for(settings_.period)) pass();
    end_agent();
}

void Supervisor::end_agent() {
    if (!agent_) return;
    agent_->agent->terminate();
    agent_.reset();
}

std::optional<std::string> Supervisor::agent_desktop() const {
    if (!agent_) return std::nullopt;
    return agent_->desktop;
}

void Supervisor::pass() {
    const auto session = sessions_.active_session();
    if (!session) {
        end_agent();
        return;
    }
    const std::string desktop = platform::session::input_desktop_name(*session);

    if (agent_) {
        const std::optional<int> status = agent_->agent->exit_status();
        if (!status && agent_->desktop == desktop) return;
        if (status == agent::kTakeoverExitStatus) {
            logger()->warn("o agente parou: outra instância assumiu o ID; aguardando uma mudança de desktop");
            taken_over_on_ = agent_->desktop;
        }
        end_agent();
    }
    if (taken_over_on_) {
        if (*taken_over_on_ == desktop) return;
        taken_over_on_.reset();
    }

    auto launched = launcher_.launch(*session, agent_arguments(settings_.config, desktop), desktop);
    if (!launched) {
        logger()->warn("não foi possível lançar o agente no desktop {}: {}", desktop,
                       launched.error().text());
        return;
    }
    agent_ = Record{std::move(*launched), desktop};
}

}  // namespace telvano::app::service
