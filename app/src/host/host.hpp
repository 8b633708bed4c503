#pragma once
// The host: one server link at a time with reconnection, the registration of the device, the
// wait for technicians, the status it publishes for the window and the commands it takes from it.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "call/call.hpp"
#include "host/attempts.hpp"
#include "host/relay.hpp"
#include "host/server_key.hpp"
#include "telvano/core/crypto/id.hpp"
#include "telvano/core/crypto/secret.hpp"
#include "telvano/core/files/status.hpp"
#include "telvano/core/input/input.hpp"
#include "telvano/core/runtime/queue.hpp"
#include "telvano/core/runtime/watch.hpp"
#include "telvano/core/screen/frame.hpp"
#include "telvano/core/wire/link.hpp"
#include "telvano/core/wire/messages.hpp"

namespace telvano::app::host {

using Clock = std::chrono::steady_clock;

// The waits of the host, in one place. The values are what the host reports (log lines, the
// status); `scale` shortens every real wait by that factor, for tests.
struct Durations {
    double scale = 1.0;
    // How long a connecting technician may take to choose the transport, and then to run the
    // handshake, before the attempt is given up.
    std::chrono::seconds choice_wait{30};
    std::chrono::seconds handshake_limit{30};
    // The direct path: the wait for the technician's candidates, for its QUIC connection and
    // stream, and the QUIC keep-alive and idle timeout.
    std::chrono::seconds candidate_wait{6};
    std::chrono::seconds direct_accept{8};
    std::chrono::seconds quic_keep_alive{5};
    std::chrono::seconds quic_idle{30};
    // Grace between the window's end request and the forced end of the session.
    std::chrono::seconds end_grace{5};

    Clock::duration real(Clock::duration logical) const {
        return std::chrono::duration_cast<Clock::duration>(logical * scale);
    }
};

// Back-off between links: 1 s, doubled after each failure up to 30 s.
inline constexpr std::chrono::seconds kFirstRetry{1};
inline constexpr std::chrono::seconds kMaxRetry{30};
std::chrono::seconds next_retry_delay(std::chrono::seconds delay);

namespace status {
struct Connecting {
    bool operator==(const Connecting&) const = default;
};
// Registered and waiting: the one-time password to show, none while the fixed one applies; why
// the screen cannot be shared here, when it cannot; and whether this password replaced one a
// technician got wrong.
struct Ready {
    std::optional<std::string> password;
    std::optional<std::string> no_screen = std::nullopt;
    bool after_wrong_password = false;
    // After a wrong password no technician is taken for `wait`. The spent one-time password is
    // not shown meanwhile (`password` none, `new_password` true): a new one comes after it.
    std::chrono::nanoseconds wait{0};
    bool new_password = false;
    bool operator==(const Ready&) const = default;
};
struct InSession {
    Clock::time_point since;
    bool direct = false;
    bool operator==(const InSession&) const = default;
};
// The last link ended with `reason`; a zero `retry_in` means the host has ended.
struct Stopped {
    std::string reason;
    std::chrono::nanoseconds retry_in{0};
    // The whole error chain, for the window: `reason` names only the step that failed.
    std::string cause{};
    bool operator==(const Stopped&) const = default;
};
}  // namespace status

using HostStatus = std::variant<status::Connecting, status::Ready, status::InSession, status::Stopped>;

namespace command {
struct EndSession {};
struct SetControl {
    bool allowed = true;
};
// The verifier of the new fixed password, or none once unattended access is off.
struct SetUnattended {
    std::shared_ptr<const core::PasswordKey> verifier;
};
// After another instance took the ID over: register again, taking it back.
struct TakeIdBack {};
}  // namespace command

using HostCommand =
    std::variant<command::EndSession, command::SetControl, command::SetUnattended, command::TakeIdBack>;

using CaptureFactory = std::function<core::Result<std::unique_ptr<core::screen::CaptureBackend>>()>;

struct HostConfig;
struct SharedHostState;

// What the session set-up gets when a technician connects.
struct SetupRequest {
    std::optional<core::P2pTicket> ticket;
    relay::ServerLink& link;
    // The one key the technician's proof is checked against.
    std::shared_ptr<const core::PasswordKey> key;
    const HostConfig& config;
    const std::shared_ptr<SharedHostState>& shared;
    core::WatchSender<HostStatus>& status;
    // Set by the set-up once the technician's proof was checked, whatever the outcome.
    bool proof_checked = false;
};

// Runs one technician attempt on the link: success only once a session has run and ended;
// a wrong password is an error whose CoreError is BadPassword.
using SessionSetup = std::function<asio::awaitable<Status>(SetupRequest&)>;

// Everything the host needs for its whole life, moved into host::run by the starter.
struct HostConfig {
    std::string server;
    std::shared_ptr<const core::DeviceIdentity> identity;
    CaptureFactory capture_factory;
    core::InputInjectorFactory input_factory;
    // The chat and call state, which the window shares.
    std::shared_ptr<call::CallState> call;
    // The fixed password's verifier as start-up found it; none when unattended access is off.
    std::shared_ptr<const core::PasswordKey> unattended;
    std::optional<ServerKey> server_key;
    bool lossy = true;
    bool control_allowed = true;
    bool no_p2p = false;
    // The transfer list every session writes and the window reads; host::run makes one when
    // the starter gave none.
    core::SharedTransferList transfer_list;
    SessionSetup setup;
    Durations durations;
    // The counts the host starts from: those of the agents before it, for the service's agent.
    AttemptCounts attempts;
    // Told every change of the counts with the wait that follows; at each connection first as
    // if it were a wrong password, before the technician can learn the outcome, so that a host
    // ended midway still counts it. False when the count could not be kept: the technician is
    // then not served.
    std::function<bool(const AttemptReport&)> report_attempts;
    // Why this desktop does not let the screen be shared, as the start found it; sessions then
    // run without a picture.
    std::optional<std::string> no_screen;
    // The window's host: after a takeover of the ID it waits for TakeIdBack instead of ending.
    bool wait_to_take_id_back = false;
};

// Shared by the host loop, the server link, the session set-up and loop and the window's
// commands. The locks are held only to copy or replace a value.
struct SharedHostState {
    explicit SharedHostState(const HostConfig& config);

    // Raised by the end watchdog; a technician cycle that sees it rise above the value it read
    // at the connection drops its set-up or session and ends the link.
    core::WatchSender<std::uint64_t> session_cancel;
    // Raised by each TakeIdBack command.
    core::WatchSender<std::uint64_t> take_id_back;

    std::mutex unattended_mu;
    std::shared_ptr<const core::PasswordKey> unattended;

    std::mutex session_sender_mu;
    std::optional<core::Sender<core::SessionMessage>> session_sender;
    // Under the same lock: drops the running session's queued input when control is revoked.
    std::optional<core::Purger<core::InputEvent>> session_input;

    std::atomic<std::uint64_t> session_seq{0};
    std::atomic<bool> control_allowed;
    std::atomic<bool> in_session{false};
    std::atomic<bool> registered{false};

    const Durations durations;
};

// The host task: one server link after the other until a final error, which it returns (it
// never returns otherwise). Publishes Connecting before each link and Stopped after it.
asio::awaitable<Error> run(HostConfig config, core::WatchSender<HostStatus> status,
                           core::Receiver<HostCommand> commands);

// One link: connection, registration, then the wait for technicians. Returns the error that
// ended it.
asio::awaitable<Error> serve_link(const HostConfig& config, const std::shared_ptr<SharedHostState>& shared,
                                  core::WatchSender<HostStatus>& status, AttemptCounts& attempts);

// The outermost sentence of every failure of relay::connect.
std::string connect_context(std::string_view server);

// relay::connect under the connect context.
asio::awaitable<Result<relay::ServerLink>> open_link(std::string_view server,
                                                     std::optional<ServerKey> server_key);

// Registers the device on an open link: Register with its ID, public key and the signature over
// the server's nonce, answered by Registered (which sets `registered`). Failures: the send's or
// read's CoreError alone, Unexpected alone, or "registro recusado: <code text>".
asio::awaitable<Status> register_device(relay::ServerLink& link, const core::DeviceIdentity& identity,
                                        std::atomic<bool>& registered);

// Whether a link error ends the host for good: another protocol version or a server key other
// than the pinned one anywhere in the chain, or the server's word that it refused our proof of
// the ID or that another instance took the ID over. Words of a server that had not yet proved
// its identity (everything under the connect context) never end the host.
bool is_fatal(const Error& error);
// Whether it is the takeover of the ID by another instance of this device.
bool is_takeover(const Error& error);

// What the next technician must prove: a one-time password with its key, or the fixed
// password's key. The text and the keys are wiped when released.
struct OneTime {
    OneTime(std::string p, std::shared_ptr<const core::PasswordKey> k)
        : password(std::move(p)), key(std::move(k)) {}
    OneTime(OneTime&&) noexcept = default;
    OneTime& operator=(OneTime&&) noexcept = default;
    ~OneTime() { core::wipe_string(password); }

    std::string password;
    std::shared_ptr<const core::PasswordKey> key;
};
struct Fixed {
    std::shared_ptr<const core::PasswordKey> key;
};
using SessionPassword = std::variant<OneTime, Fixed>;

// The fixed password when one is configured, else a new one-time password whose key is derived
// on the blocking pool.
asio::awaitable<core::Result<SessionPassword>> new_session_password(SharedHostState& shared,
                                                                    const core::DeviceIdentity& identity);

// The console box with the ID and the password, as printed on every pass.
std::string id_box(const core::DeviceIdentity& identity, const SessionPassword& password,
                   bool control_allowed);
// Writes it to standard output in one piece; a failed write changes nothing.
void print_id_box(const core::DeviceIdentity& identity, const SessionPassword& password,
                  bool control_allowed);

// The wait for technicians on a registered link, one pass per technician attempt. A password
// is drawn and announced on the first pass and after every attempt whose proof was checked; an
// attempt that ended before keeps it (unless the fixed password changed meanwhile) and waits as
// a wrong password does, on its own count. Returns only with the error that ends the link.
asio::awaitable<Error> wait_for_technicians(relay::ServerLink& link, const HostConfig& config,
                                            const std::shared_ptr<SharedHostState>& shared,
                                            core::WatchSender<HostStatus>& status, AttemptCounts& attempts);

// Applies the window's commands one after the other until the queue is closed.
asio::awaitable<void> ui_commands(core::Receiver<HostCommand> commands,
                                  std::shared_ptr<SharedHostState> shared);
// After the grace, cuts off session number `session` if it still runs.
asio::awaitable<void> end_watchdog(std::shared_ptr<SharedHostState> shared, std::uint64_t session);
// What the window's Encerrar does, on `ex`: logs `why`, queues Bye for the technician and starts
// the watchdog. Only session number `session` when given; nothing when no session runs.
void end_session(const std::shared_ptr<SharedHostState>& shared, const asio::any_io_executor& ex,
                 std::string_view why, std::optional<std::uint64_t> session = std::nullopt);

}  // namespace telvano::app::host
