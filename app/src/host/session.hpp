#pragma once
// One authenticated session with a technician: the session loop that owns the ciphers and every
// per-session queue, the dispatch of each message the technician sends, and the task that tells
// the technician once that this computer refuses the injected input.

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "call/call.hpp"
#include "telvano/core/crypto/records.hpp"
#include "telvano/core/error.hpp"
#include "telvano/core/files/status.hpp"
#include "telvano/core/input/input.hpp"
#include "telvano/core/runtime/queue.hpp"
#include "telvano/core/runtime/watch.hpp"
#include "telvano/core/screen/frame.hpp"
#include "telvano/core/screen/stream.hpp"
#include "telvano/core/transfer/transfer.hpp"
#include "telvano/core/wire/messages.hpp"
#include "telvano/core/wire/transport.hpp"

namespace telvano::app::host {

using StreamControl = core::screen::stream::StreamControl;
using CaptureFactory = std::function<core::Result<std::unique_ptr<core::screen::CaptureBackend>>()>;

// Room in the session's own queues.
inline constexpr std::size_t kOutgoingCapacity = 16;
inline constexpr std::size_t kFileCapacity = 8;
inline constexpr std::size_t kStreamControlCapacity = 64;

// The technician's capability ping: `seq` holds the marker and `sent_at_ms` has the flag bit
// set and the technician's features in its low bits; the host answers with its own features.
inline constexpr std::uint64_t kCapabilityMarker = 0xFFFF'FFFF'ADA9'B3B4;
inline constexpr std::uint64_t kCapabilityFlag = std::uint64_t{1} << 62;
inline constexpr std::uint64_t kCapabilityAnswer = 0x8000'0000'0000'0007;

// What a session takes from the host's configuration.
struct SessionConfig {
    CaptureFactory capture_factory;
    core::InputInjectorFactory input_factory;
    std::shared_ptr<call::CallState> call;
    bool lossy = true;
    // The host's transfer list, which outlives the session.
    core::SharedTransferList transfer_list;
    // How long the end waits for the screen stream to stop.
    std::chrono::milliseconds stream_stop_wait{5'000};
    // How often a technician's ignored messages may be logged.
    std::chrono::steady_clock::duration ignored_log_period = std::chrono::seconds(5);
};

// The parts of the host's shared state that a session reads and writes, by reference.
struct SessionFlags {
    const std::atomic<bool>& control_allowed;
    std::atomic<bool>& in_session;
    std::mutex& sender_mutex;  // guards session_sender and session_input
    std::optional<core::Sender<core::SessionMessage>>& session_sender;
    // Where the session leaves the handle that drops its queued input, when someone may revoke
    // control while it runs.
    std::optional<core::Purger<core::InputEvent>>* session_input = nullptr;
    // Ends the session as the window's Encerrar does, logging the reason; unset, nothing ends it
    // but the technician.
    std::function<void(std::string_view why)> end_session = nullptr;
};

// The status a session publishes when it starts.
struct InSession {
    std::chrono::steady_clock::time_point since;
    bool direct = false;
};
using StatusPublisher = std::function<void(const InSession&)>;

// The warning for messages that only the host sends: the first one in full, then at most one
// line per `period` with the count of those that followed, so a technician cannot fill the log.
struct IgnoredLog {
    std::chrono::steady_clock::duration period = std::chrono::seconds(5);
    std::function<std::chrono::steady_clock::time_point()> now = [] {
        return std::chrono::steady_clock::now();
    };
    std::optional<std::chrono::steady_clock::time_point> last_line;
    std::uint64_t pending = 0;  // ignored since the last line
};

// The handles the dispatch works through, lent by the receiving side.
struct DispatchContext {
    core::Sender<core::SessionMessage> out;
    // Absent when no screen stream runs: nothing would read acknowledgements, and forwarding
    // them would fill the queue and stall the session.
    std::optional<core::Sender<StreamControl>> control;
    // Absent when the input injection did not start.
    std::optional<core::Sender<core::InputEvent>> input;
    const std::atomic<bool>& control_allowed;
    call::CallState& call;
    // The session's file-transfer state; absent, file messages are ignored.
    std::shared_ptr<core::Transfers> files = nullptr;
    IgnoredLog ignored{};
};

// Writes the count of ignored messages not yet reported; the receiving side calls it at its end.
void flush_ignored(DispatchContext& ctx);

// Acts on one message of the technician; `size` is its encoded size. False after Bye: the
// receiving side stops. Waits for room in the queue it feeds; never fails.
asio::awaitable<bool> dispatch_message(DispatchContext& ctx, core::SessionMessage message, std::size_t size);

// Drops the input events still waiting for the injection thread when control is revoked; the
// one being injected goes on, and the injector then lets go of what it holds down.
void discard_queued_input(const core::Purger<core::InputEvent>& input);

// Queues Notice(InputBlocked) on the first change of the flag that it sees with the value true,
// then ends; ends silently when the injection thread ends first.
asio::awaitable<void> forward_input_state(core::WatchReceiver<bool> blocked,
                                          core::Sender<core::SessionMessage> out);

// Runs the session to its end; every failure is logged inside. The transport is borrowed. A
// failed send ends the session, as does Bye or a failed receive.
asio::awaitable<void> run_session(core::SessionTransport& transport, core::SessionCipher receiving,
                                  core::SessionCipher sending, bool direct, const SessionConfig& config,
                                  SessionFlags shared, StatusPublisher status);

}  // namespace telvano::app::host
