#pragma once
// The service's supervision of its agent: once a period it looks at the active console
// session and its desktop, and keeps exactly one agent running there.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/config.hpp"
#include "base/error.hpp"
#include "host/attempts.hpp"
#include "telvano/platform/session.hpp"

namespace telvano::app::service {

// The stop request of the control side, waited for by the supervision loop. Requests carry no
// data, so a flag stands for the queue: a second request changes nothing.
class StopRequest {
public:
    StopRequest();
    ~StopRequest();
    StopRequest(const StopRequest&) = delete;
    StopRequest& operator=(const StopRequest&) = delete;

    void request();
    // True when a request came before the time ran out.
    bool wait_for(std::chrono::milliseconds timeout);
    void wait();

    enum class Woken { Stop, Timeout, Ready };
    // Also ends when `fd` (unless -1) has something to read.
    Woken wait_for(std::chrono::milliseconds timeout, int fd);

private:
    std::atomic<bool> requested_{false};
    int event_ = -1;
};

class SessionProvider {
public:
    virtual ~SessionProvider() = default;
    // The session on the physical console, none when there is none.
    virtual std::optional<platform::session::ConsoleSession> active_session() = 0;
};

class Agent {
public:
    virtual ~Agent() = default;
    // None while it runs, else its exit status.
    virtual std::optional<int> exit_status() = 0;
    virtual void terminate() = 0;
    // The last report of its attempts since the previous call; none when it sent none.
    virtual std::optional<host::AttemptReport> reported() = 0;
    // Tells it that what reported() gave is kept; until then it holds back the technician.
    virtual void confirm() {}
    // Readable when it has sent a report; -1 for none to watch.
    virtual int report_fd() const { return -1; }
};

class Launcher {
public:
    virtual ~Launcher() = default;
    // Starts an agent that goes on from `attempts`.
    virtual Result<std::unique_ptr<Agent>> launch(const platform::session::ConsoleSession& session,
                                                  const std::vector<std::string>& args,
                                                  const std::string& desktop,
                                                  const host::AttemptCounts& attempts) = 0;
};

// The agent's command line after the program: the server options, then
// "host --agent --agent-desktop <desktop>".
std::vector<std::string> agent_arguments(const config::ServiceConfig& config, std::string_view desktop);

using Clock = std::chrono::steady_clock;

// An agent that ends by itself within this of its start is started again only this long after
// that start: whoever can make the agent end (the server, with a fatal answer after each
// attempt) gets at most one new agent a minute. While wrong passwords are counted the same
// holds whatever ended it (a change of desktop, a restart of the service).
inline constexpr std::chrono::seconds kRestartSpacing{60};

struct SupervisorSettings {
    config::ServiceConfig config;
    std::chrono::milliseconds period{1000};
    // Shortens the restart spacing and the waits after wrong passwords, for tests.
    double time_scale = 1.0;
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    // Where the counts and the end of the current wait outlive the service (read at the start,
    // written at each change); none keeps them in memory alone.
    std::optional<std::filesystem::path> attempts_file{};
    // Asked before each read or write of that file.
    std::function<Status()> attempts_file_allowed{};
    // The clock of what the file keeps, which a reboot does not start over.
    std::function<std::chrono::system_clock::time_point()> wall_now = [] {
        return std::chrono::system_clock::now();
    };
};

class Supervisor {
public:
    Supervisor(SessionProvider& sessions, Launcher& launcher, SupervisorSettings settings);
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;
    ~Supervisor();

    // One pass per period until a stop request; the agent is ended on the way out.
    void run(StopRequest& stop);
    // One pass, without the wait.
    void pass();
    void end_agent();

    // The desktop of the current agent, none without one.
    std::optional<std::string> agent_desktop() const;
    // The counts the next agent starts from.
    host::AttemptCounts attempts() const { return attempts_; }

private:
    struct Record {
        std::unique_ptr<Agent> agent;
        std::string desktop;
        Clock::time_point started;
    };

    void take_reports();
    Clock::duration real(Clock::duration logical) const;
    void load_attempts();
    // Writes the counts and the time before which no agent starts, when they changed.
    void keep_attempts();
    // The spacing after the last start that holds while attempts are counted, if any.
    std::optional<Clock::time_point> counted_spacing() const;

    SessionProvider& sessions_;
    Launcher& launcher_;
    SupervisorSettings settings_;
    std::optional<Record> agent_;
    // Kept here, where no end of an agent reaches them: each agent goes on from them and the
    // waits they call for hold across its end.
    host::AttemptCounts attempts_;
    // No agent starts before these: the wait after the last attempt an agent reported, and the
    // spacing after an agent that ended soon after its start.
    std::optional<Clock::time_point> attempt_wait_until_;
    std::optional<Clock::time_point> restart_at_;
    std::optional<Clock::time_point> last_start_;
    // What the file holds: the counts and the later of the two.
    std::optional<std::pair<host::AttemptCounts, std::optional<Clock::time_point>>> kept_;
    // The desktop on which the agent lost its ID to another instance; no agent is started
    // there again.
    std::optional<std::string> taken_over_on_;
};

}  // namespace telvano::app::service
