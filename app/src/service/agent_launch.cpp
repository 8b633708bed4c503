#include "service/agent_launch.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "service/agent.hpp"
#include "telvano/core/log.hpp"
#include "telvano/core/log_fields.hpp"
#include "telvano/platform/fd.hpp"
#include "telvano/platform/process.hpp"

namespace telvano::app::service {
namespace {

Error launch_error(std::string_view call) {
    return Error(core::CoreError::p2p(std::string(call) + ": " + core::IoError::from_errno(errno).display()));
}

// The service's end of the hand-over socket: the payload goes out whole before the agent
// starts, the agent's reports come back on it.
class Channel {
public:
    // False with errno set.
    bool open() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
        ours_ = platform::Fd(fds[0]);
        agents_ = platform::Fd(fds[1]);
        return true;
    }
    int agents_end() const { return agents_.get(); }
    // The payload is far smaller than the socket's buffer, so this never blocks. The agent then
    // reads it to its end.
    bool put(core::ByteView data) {
        return platform::write_all(ours_.get(), data.data(), data.size()) == 0 &&
               ::shutdown(ours_.get(), SHUT_WR) == 0 &&
               ::fcntl(ours_.get(), F_SETFL, ::fcntl(ours_.get(), F_GETFL) | O_NONBLOCK) == 0;
    }
    // Once the agent has its end.
    platform::Fd take_ours() {
        agents_.reset();
        return std::move(ours_);
    }

private:
    platform::Fd ours_;
    platform::Fd agents_;
};

class ChildAgent final : public Agent {
public:
    ChildAgent(platform::process::Child child, std::chrono::milliseconds grace, platform::Fd reports)
        : child_(std::move(child)), grace_(grace), reports_(std::move(reports)) {}
    std::optional<int> exit_status() override { return child_.exit_status(); }
    void terminate() override { child_.terminate(grace_); }

    std::optional<host::AttemptReport> reported() override {
        std::optional<host::AttemptReport> last;
        if (!reports_) return last;
        std::array<std::uint8_t, 64 * agent::kReportSize> buf;
        for (;;) {
            const ssize_t n = ::recv(reports_.get(), buf.data(), buf.size(), MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            partial_.insert(partial_.end(), buf.begin(), buf.begin() + n);
        }
        std::size_t at = 0;
        for (; partial_.size() - at >= agent::kReportSize; at += agent::kReportSize)
            last = agent::decode_report(std::span(partial_).subspan(at).first<agent::kReportSize>());
        partial_.erase(partial_.begin(), partial_.begin() + static_cast<std::ptrdiff_t>(at));
        return last;
    }

private:
    platform::process::Child child_;
    std::chrono::milliseconds grace_;
    platform::Fd reports_;
    std::vector<std::uint8_t> partial_;
};

}  // namespace

std::optional<platform::session::ConsoleSession> LogindSessions::active_session() {
    return platform::session::active_console_session();
}

Result<std::unique_ptr<Agent>> SessionLauncher::launch(const platform::session::ConsoleSession& session,
                                                       const std::vector<std::string>& args,
                                                       const std::string& desktop,
                                                       const host::AttemptCounts& attempts) {
    namespace ps = platform::session;
    auto account = ps::account(session.uid);
    if (!account) return fail(std::move(account.error()));
    if (::geteuid() != 0 && account->uid != ::geteuid()) {
        errno = EPERM;
        return fail(launch_error("setresuid"));
    }

    platform::process::SpawnOptions options;
    options.program = settings_.program;
    options.argv.push_back(settings_.program);
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    const std::vector<std::string> session_env = ps::session_process_environment(session);
    options.env = ps::agent_environment(session, *account, session_env, ps::runtime_dir(session.uid));
    options.env.insert(options.env.end(), settings_.env.begin(), settings_.env.end());

    Channel channel;
    if (settings_.secrets) {
        auto secrets = settings_.secrets();
        if (!secrets) return fail(std::move(secrets.error()));
        if (!channel.open()) return fail(launch_error("socketpair"));
        if (!channel.put(agent::handover(*secrets, account->uid, attempts)))
            return fail(launch_error("send"));
        options.inherit.emplace_back(channel.agents_end(), agent::kSecretsFd);
        options.env.push_back(std::string(agent::kSecretsFdEnv) + "=" + std::to_string(agent::kSecretsFd));
        // It starts as root, undumpable before it reads its secrets, and becomes the user and
        // enters the home folder itself: a process of that user's could otherwise reach it
        // between exec and the point where it protects itself.
        options.cwd = "/";
    } else {
        options.cwd = account->home;
        if (::geteuid() == 0)
            options.credentials = platform::process::Credentials{account->uid, account->gid, account->groups};
    }

    auto child = platform::process::spawn(options);
    if (!child) return fail(Error(std::move(child.error())));
    core::log::get("telvano_platform::session")
        ->info("agente lançado na sessão interativa{}{}", core::log::field("session", session.id),
               core::log::field("desktop", desktop));
    return std::unique_ptr<Agent>(
        std::make_unique<ChildAgent>(std::move(*child), settings_.grace, channel.take_ours()));
}

}  // namespace telvano::app::service
