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
// starts, the agent's reports come back on it and are answered once kept.
class Channel {
public:
    // False with errno set.
    bool open() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return false;
        ours_ = platform::Fd(fds[0]);
        agents_ = platform::Fd(fds[1]);
        return true;
    }
    int agents_end() const { return agents_.get(); }
    // One message, far smaller than the socket's buffer, so this never blocks.
    bool put(core::ByteView data) {
        return ::send(ours_.get(), data.data(), data.size(), MSG_NOSIGNAL) ==
                   static_cast<ssize_t>(data.size()) &&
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
        if (!reports_ || hung_up_) return last;
        for (;;) {
            std::array<std::uint8_t, agent::kReportSize> record;
            const ssize_t n = ::recv(reports_.get(), record.data(), record.size(), MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) break;
            if (n <= 0) {
                hung_up_ = true;
                break;
            }
            // Anything but a whole record is not a report.
            if (n != static_cast<ssize_t>(record.size())) continue;
            last = agent::decode_report(record);
            ++unanswered_;
        }
        return last;
    }

    void confirm() override {
        for (; unanswered_ > 0; --unanswered_) {
            const std::uint8_t ack = 1;
            if (::send(reports_.get(), &ack, 1, MSG_DONTWAIT | MSG_NOSIGNAL) != 1) {
                unanswered_ = 0;
                break;
            }
        }
    }

    int report_fd() const override { return reports_ && !hung_up_ ? reports_.get() : -1; }

private:
    platform::process::Child child_;
    std::chrono::milliseconds grace_;
    platform::Fd reports_;
    std::size_t unanswered_ = 0;
    bool hung_up_ = false;
};

}  // namespace

std::optional<platform::session::ConsoleSession> LogindSessions::active_session() {
    auto session = platform::session::active_console_session();
    // A greeter whose display is not up (or that has none) has nothing to show, and its agent
    // would only open the greeter's account to the technician: as if the console had no
    // session.
    if (session && session->session_class == "greeter" && !session->display &&
        platform::session::session_process_environment(*session).empty())
        return std::nullopt;
    return session;
}

Result<std::unique_ptr<Agent>> SessionLauncher::launch(const platform::session::ConsoleSession& session,
                                                       const std::vector<std::string>& args,
                                                       const std::string& desktop,
                                                       const host::AttemptCounts& attempts) {
    namespace ps = platform::session;
    if (settings_.allowed) {
        if (auto r = settings_.allowed(); !r) return fail(std::move(r.error()));
    }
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
