#include "service/agent_launch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "service/agent.hpp"
#include "telvano/core/log.hpp"
#include "telvano/core/log_fields.hpp"
#include "telvano/platform/fd.hpp"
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

// The pipe that hands the payload to the agent; both ends close with it.
class Pipe {
public:
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) == 0) {
            read_ = platform::Fd(fds[0]);
            write_ = platform::Fd(fds[1]);
        }
    }
    bool ok() const { return bool(read_); }
    int read_end() const { return read_.get(); }
    // The payload is far smaller than a pipe's buffer, so this never blocks. False with errno
    // set; on success the writing end is closed, so the agent reads the payload to its end.
    bool put(core::ByteView data) {
        if (platform::write_all(write_.get(), data.data(), data.size()) != 0) return false;
        write_.reset();
        return true;
    }

private:
    platform::Fd read_;
    platform::Fd write_;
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

    platform::process::SpawnOptions options;
    options.program = settings_.program;
    options.argv.push_back(settings_.program);
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    const std::vector<std::string> session_env = ps::session_process_environment(session);
    options.env = ps::agent_environment(session, *account, session_env, ps::runtime_dir(session.uid));
    if (const char* level = std::getenv("SPDLOG_LEVEL"))
        options.env.push_back(std::string("SPDLOG_LEVEL=") + level);
    options.cwd = account->home;
    // Root drops to the user; anyone else can only start agents as themself.
    if (::geteuid() == 0 || account->uid != ::geteuid())
        options.credentials = platform::process::Credentials{account->uid, account->gid, account->groups};

    Pipe pipe;
    if (settings_.secrets) {
        auto payload = settings_.secrets();
        if (!payload) return fail(std::move(payload.error()));
        if (!pipe.ok() || !pipe.put(*payload))
            return fail(Error(core::CoreError::p2p("pipe: " + core::IoError::from_errno(errno).display())));
        options.inherit.emplace_back(pipe.read_end(), agent::kSecretsFd);
        options.env.push_back(std::string(agent::kSecretsFdEnv) + "=" + std::to_string(agent::kSecretsFd));
    }

    auto child = platform::process::spawn(options);
    if (!child) return fail(Error(std::move(child.error())));
    core::log::get("telvano_platform::session")
        ->info("agente lançado na sessão interativa{}{}", core::log::field("session", session.id),
               core::log::field("desktop", desktop));
    return std::unique_ptr<Agent>(std::make_unique<ChildAgent>(std::move(*child), settings_.grace));
}

}  // namespace telvano::app::service
