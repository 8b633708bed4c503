/*
 * Starts the agent program as a child process in a user's console session and returns it as an
 * Agent. The launch looks up the session's account, fills a spawn Spec from it, and passes any
 * secrets through a pipe instead of the arguments or environment. The payload is written in full
 * before the spawn, so it is already waiting when the child starts.
 */
#include "agent_launch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "agent.hpp"
#include "telvano/core/log.hpp"
#include "telvano/core/log_fields.hpp"
#include "telvano/platform/process.hpp"

namespace telvano::app::service {
namespace {

class ChildAgent final : public Agent {
public:
    ChildAgent(platform::process::Child child, std::chrono::milliseconds grace)
        : child_(std::move(child)), grace_(grace) {}
    std::optional<int> exit_status() override { return child_.exit_status(); }
    void terminate() override { child_.terminate(grace_); }

private:
    platform::process::Child child_;
    std::chrono::milliseconds grace_;
};

// Owns both ends of a pipe. A failed pipe2 leaves them at -1, which ok() reports and the
// destructor skips. Copying is deleted because two owners would close the same descriptor twice.
class Pipe {
public:
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) == 0) {
            read_ = fds[0];
            write_ = fds[1];
        }
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    ~Pipe() {
        close_write();
        if (read_ >= 0) ::close(read_);
    }
    bool ok() const { return read_ >= 0; }
    int read_end() const { return read_; }
    // The payload is far smaller than a pipe's buffer, so this never blocks.
    bool put(core::ByteView data) {
        // A write may take only part of the data: if 60 of 100 bytes go, the loop continues with
        // the last 40.
        while (!data.empty()) {
            const ssize_t n = ::write(write_, data.data(), data.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            data = data.subspan(static_cast<std::size_t>(n));
        }
        // The reader gets end of file only once no write end is open, so closing here marks the
        // end of the payload.
        close_write();
        return true;
    }

private:
    void close_write() {
        if (write_ >= 0) ::close(write_);
        // The -1 lets the destructor call this again after put() without closing a number that may
        // since have been reused.
        write_ = -1;
    }
    int read_ = -1;
    int write_ = -1;
};

}  // namespace

std::optional<platform::session::ConsoleSession> LogindSessions::active_session() {
    return platform::session::active_console_session();
}

Result<std::unique_ptr<Agent>> SessionLauncher::launch(const platform::session::ConsoleSession& session,
                                                       const std::vector<std::string>& args,
                                                       const std::string& desktop) {
    namespace ps = platform::session;
    auto account = ps::account(session.uid);
    if (!account) return fail(std::move(account.error()));

    platform::process::Spec spec;
    spec.program = settings_.program;
    spec.argv.push_back(settings_.program);
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    const std::vector<std::string> session_env = ps::session_process_environment(session);
    spec.env = ps::agent_environment(session, *account, session_env, ps::runtime_dir(session.uid));
    if (const char* level = std::getenv("SPDLOG_LEVEL"))
        spec.env.push_back(std::string("SPDLOG_LEVEL=") + level);
    spec.cwd = account->home;
    // Root drops to the user; anyone else can only start agents as themself.
    if (::geteuid() == 0 || account->uid != ::geteuid())
        spec.credentials = platform::process::Credentials{account->uid, account->gid, account->groups};

    // Lives until the function returns, so the read end is still open during the spawn and the
    // parent's copy closes on every path.
    Pipe pipe;
    if (settings_.secrets) {
        auto payload = settings_.secrets();
        if (!payload) return fail(std::move(payload.error()));
        if (!pipe.ok() || !pipe.put(*payload))
            return fail(Error(core::CoreError::p2p("pipe: " + core::IoError::from_errno(errno).display())));
        // The variable carries the same number that the read end is paired with here, so the two
        // must change together.
        spec.inherit.emplace_back(pipe.read_end(), agent::kSecretsFd);
        spec.env.push_back(std::string(agent::kSecretsFdEnv) + "=" + std::to_string(agent::kSecretsFd));
    }

    auto child = platform::process::spawn(spec);
    if (!child) return fail(Error(std::move(child.error())));
    core::log::get("telvano_platform::session")
        ->info("agente lançado na sessão interativa{}{}", core::log::field("session", session.id),
               core::log::field("desktop", desktop));
    return std::unique_ptr<Agent>(std::make_unique<ChildAgent>(std::move(*child), settings_.grace));
}

}  // namespace telvano::app::service
