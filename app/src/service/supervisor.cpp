/*
 * Keeps one agent running on the active console session's desktop and decides when the next may
 * start. The loop in run() sleeps until a stop request, a report from the agent or the next pass;
 * a report updates the attempt counts and the waits, and a pass ends or launches agents by them.
 * Counts and waits belong to the supervisor, so they outlast each agent, and with an attempts file
 * they outlast the service too. Deadlines are kept on the steady clock and turned into wall-clock
 * time only for that file.
 */
#include "service/supervisor.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>

#include "service/agent.hpp"
#include "service/attempts_file.hpp"
#include "telvano/core/log.hpp"

namespace telvano::app::service {
namespace {

std::shared_ptr<spdlog::logger> logger() {
    return core::log::get("telvano_app::service");
}

}  // namespace

StopRequest::StopRequest() : event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

StopRequest::~StopRequest() {
    if (event_ >= 0) ::close(event_);
}

// The flag is set before the event is written, so a waiter woken by the event finds it set. The
// event is never read back, so it stays readable and later waits end at once too.
void StopRequest::request() {
    requested_.store(true);
    const std::uint64_t one = 1;
    if (event_ >= 0) (void)!::write(event_, &one, sizeof one);
}

bool StopRequest::wait_for(std::chrono::milliseconds timeout) {
    return wait_for(timeout, -1) == Woken::Stop;
}

void StopRequest::wait() {
    while (wait_for(std::chrono::hours(24), -1) != Woken::Stop) {
    }
}

// The deadline is fixed once, so a poll cut short by a signal (EINTR) goes on with the time that
// is left. Rounding up matters: 0.4 ms left becomes 1 ms, where rounding down would give 0 and end
// the wait early. A stop request wins over a readable `fd`, and a timeout of zero still notices a
// stop.
StopRequest::Woken StopRequest::wait_for(std::chrono::milliseconds timeout, int fd) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (requested_.load()) return Woken::Stop;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return Woken::Timeout;
        std::array<pollfd, 2> fds{pollfd{event_, POLLIN, 0}, pollfd{fd, POLLIN, 0}};
        const int r = ::poll(fds.data(), fd >= 0 ? 2 : 1,
                             static_cast<int>(std::min<long long>(left.count(), INT32_MAX)));
        if (r < 0 && errno != EINTR) return Woken::Timeout;
        if (requested_.load()) return Woken::Stop;
        if (r > 0 && fd >= 0 && fds[1].revents != 0) return Woken::Ready;
    }
}

// With server "s", no key and no_p2p set, desktop "d" gives: --server s --no-p2p host --agent
// --agent-desktop d.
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
    : sessions_(sessions), launcher_(launcher), settings_(std::move(settings)) {
    load_attempts();
}

// Covers callers that use pass() without run(); after run() there is no agent left and this does
// nothing.
Supervisor::~Supervisor() {
    end_agent();
}

void Supervisor::run(StopRequest& stop) {
    auto next_pass = Clock::now() + settings_.period;
    for (;;) {
        // A report is kept as soon as it comes: the agent holds the technician until then.
        const int reports = agent_ ? agent_->agent->report_fd() : -1;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(next_pass - Clock::now());
        const auto woken = stop.wait_for(std::max(left, std::chrono::milliseconds(0)), reports);
        if (woken == StopRequest::Woken::Stop) break;
        if (woken == StopRequest::Woken::Ready) {
            // next_pass stays where it was, so reports neither delay the next pass nor bring it
            // forward.
            take_reports();
            continue;
        }
        pass();
        next_pass = Clock::now() + settings_.period;
    }
    end_agent();
}

// Runs from the constructor, so the restored counts and wait are in place before the first pass. A
// file that may not be used or can't be read is logged and the counts start from zero.
void Supervisor::load_attempts() {
    if (!settings_.attempts_file) return;
    const auto loaded = [&]() -> Result<std::optional<SavedAttempts>> {
        if (settings_.attempts_file_allowed) {
            if (auto r = settings_.attempts_file_allowed(); !r) return fail(std::move(r.error()));
        }
        return service::load_attempts(*settings_.attempts_file);
    }();
    if (!loaded) {
        logger()->warn("tentativas guardadas não lidas ({}); começando do zero", loaded.error().text());
        return;
    }
    if (!*loaded) return;
    attempts_ = (*loaded)->counts;
    // A clock set back must not stretch the wait past its longest.
    const Clock::duration longest =
        real(std::max<Clock::duration>(kRestartSpacing, host::wrong_password_wait(UINT32_MAX)));
    // With 45 s still to go by the wall clock, the wait becomes now + 45 s on the steady clock. A
    // moment already past gives a negative value and sets no wait.
    const Clock::duration left = std::min<Clock::duration>(
        std::chrono::duration_cast<Clock::duration>((*loaded)->not_before - settings_.wall_now()), longest);
    const Clock::time_point now = settings_.now();
    if (left > Clock::duration::zero()) attempt_wait_until_ = now + left;
    // Matches what the file already holds, so keep_attempts() does not write the same state again.
    kept_.emplace(attempts_, attempt_wait_until_);
    if (attempts_ != host::AttemptCounts{} || attempt_wait_until_) {
        logger()->info(
            "tentativas retomadas: {} senhas erradas, {} sem prova; o próximo agente começa em {}s",
            attempts_.wrong_passwords, attempts_.without_proof,
            std::chrono::ceil<std::chrono::seconds>(std::max(left, Clock::duration::zero()) /
                                                    settings_.time_scale)
                .count());
    }
}

std::optional<Clock::time_point> Supervisor::counted_spacing() const {
    if (!last_start_ || attempts_ == host::AttemptCounts{}) return std::nullopt;
    return *last_start_ + real(kRestartSpacing);
}

void Supervisor::keep_attempts() {
    if (!settings_.attempts_file) return;
    const Clock::time_point now = settings_.now();
    std::optional<Clock::time_point> until;
    // Takes the latest deadline still ahead: with waits ending in 20 s and 50 s, 50 s is saved.
    // Deadlines already past are left out.
    for (const auto& t : {attempt_wait_until_, restart_at_, counted_spacing()}) {
        if (t && *t > now && (!until || *t > *until)) until = t;
    }
    const std::pair state{attempts_, until};
    if (kept_ == state) return;
    SavedAttempts saved{attempts_, {}};
    if (until)
        saved.not_before = settings_.wall_now() + std::chrono::ceil<std::chrono::milliseconds>(*until - now);
    Status written = settings_.attempts_file_allowed ? settings_.attempts_file_allowed() : Status{};
    if (written) written = save_attempts(*settings_.attempts_file, saved);
    if (!written) {
        logger()->warn("não foi possível guardar as tentativas: {}", written.error().text());
        return;
    }
    // Set only after a successful write, so after a failure the next call tries again even if
    // nothing has changed.
    kept_ = state;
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

// Scales a nominal duration to the one really waited: at a time_scale of 0.1, the 60 s spacing
// lasts 6 s.
Clock::duration Supervisor::real(Clock::duration logical) const {
    return std::chrono::duration_cast<Clock::duration>(logical * settings_.time_scale);
}

// Needs a current agent. The counts replace the old ones rather than add to them, since each agent
// was launched with the counts so far. confirm() comes last, after keep_attempts(), because it
// lets the agent go on with the technician.
void Supervisor::take_reports() {
    const std::optional<host::AttemptReport> report = agent_->agent->reported();
    if (!report) return;
    // The agent waits it out, or the next one starts after it.
    attempt_wait_until_.reset();
    if (report->wait.count() > 0) attempt_wait_until_ = settings_.now() + real(report->wait);
    attempts_ = report->counts;
    keep_attempts();
    agent_->agent->confirm();
}

void Supervisor::pass() {
    const auto session = sessions_.active_session();
    if (!session) {
        end_agent();
        return;
    }
    const std::string desktop = platform::session::input_desktop_name(*session);

    if (agent_) {
        // Asked before the reports are taken: if the agent has ended, everything it wrote is
        // already there to read. A running agent goes on only if the desktop is unchanged;
        // otherwise it is ended below.
        const std::optional<int> status = agent_->agent->exit_status();
        // What it wrote before it ended is read too.
        take_reports();
        if (!status && agent_->desktop == desktop) return;
        if (status == agent::kTakeoverExitStatus) {
            logger()->warn("o agente parou: outra instância assumiu o ID; aguardando uma mudança de desktop");
            taken_over_on_ = agent_->desktop;
        } else if (status) {
            const Clock::time_point now = settings_.now();
            // An agent started at 0 s that ends at 10 s holds the next one back until 60 s; one
            // that ends at 70 s adds no wait here.
            const Clock::time_point spaced = agent_->started + real(kRestartSpacing);
            if (now < spaced) {
                restart_at_ = spaced;
                keep_attempts();
                const auto left =
                    std::chrono::ceil<std::chrono::seconds>((spaced - now) / settings_.time_scale);
                logger()->warn("o agente terminou logo após iniciar (status {}); o próximo começa em {}s",
                               *status, left.count());
            }
        }
        end_agent();
    }
    if (taken_over_on_) {
        // Passes on the same desktop stop here; the first pass that sees another desktop clears
        // the mark and may launch.
        if (*taken_over_on_ == desktop) return;
        taken_over_on_.reset();
    }
    const Clock::time_point now = settings_.now();
    // Every deadline that is set must have passed. Old ones need no clearing, as a past time holds
    // nothing back.
    for (const auto& t : {restart_at_, attempt_wait_until_, counted_spacing()}) {
        if (t && now < *t) return;
    }

    auto launched =
        launcher_.launch(*session, agent_arguments(settings_.config, desktop), desktop, attempts_);
    // last_start_ is untouched on failure, so the next pass may try again without the spacing.
    if (!launched) {
        logger()->warn("não foi possível lançar o agente no desktop {}: {}", desktop,
                       launched.error().text());
        return;
    }
    agent_ = Record{std::move(*launched), desktop, now};
    // Kept apart from the Record, which goes away with the agent, because counted_spacing() needs
    // it afterwards. The save that follows lets a restarted service keep to the same spacing.
    last_start_ = now;
    keep_attempts();
}

}  // namespace telvano::app::service
