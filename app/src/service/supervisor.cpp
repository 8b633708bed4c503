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
    // What it reported until its end counts.
    take_reports();
    agent_.reset();
}

std::optional<std::string> Supervisor::agent_desktop() const {
    if (!agent_) return std::nullopt;
    return agent_->desktop;
}

Clock::duration Supervisor::real(Clock::duration logical) const {
    return std::chrono::duration_cast<Clock::duration>(logical * settings_.time_scale);
}

void Supervisor::take_reports() {
    const std::optional<host::AttemptReport> report = agent_->agent->reported();
    if (!report) return;
    // The agent waits it out, or the next one starts after it.
    attempt_wait_until_.reset();
    if (report->wait.count() > 0) attempt_wait_until_ = settings_.now() + real(report->wait);
    attempts_ = report->counts;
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
        // What it wrote before it ended is read too.
        take_reports();
        if (!status && agent_->desktop == desktop) return;
        if (status == agent::kTakeoverExitStatus) {
            logger()->warn("o agente parou: outra instância assumiu o ID; aguardando uma mudança de desktop");
            taken_over_on_ = agent_->desktop;
        } else if (status) {
            const Clock::time_point now = settings_.now();
            const Clock::time_point spaced = agent_->started + real(kRestartSpacing);
            if (now < spaced) {
                restart_at_ = spaced;
                const auto left =
                    std::chrono::ceil<std::chrono::seconds>((spaced - now) / settings_.time_scale);
                logger()->warn("o agente terminou logo após iniciar (status {}); o próximo começa em {}s",
                               *status, left.count());
            }
        }
        end_agent();
    }
    if (taken_over_on_) {
        if (*taken_over_on_ == desktop) return;
        taken_over_on_.reset();
    }
    const Clock::time_point now = settings_.now();
    if ((restart_at_ && now < *restart_at_) || (attempt_wait_until_ && now < *attempt_wait_until_)) return;

    auto launched =
        launcher_.launch(*session, agent_arguments(settings_.config, desktop), desktop, attempts_);
    if (!launched) {
        logger()->warn("não foi possível lançar o agente no desktop {}: {}", desktop,
                       launched.error().text());
        return;
    }
    agent_ = Record{std::move(*launched), desktop, now};
}

}  // namespace telvano::app::service
