#pragma once
// The file work of one session: what the technician's file messages do, the open incoming
// transfers and running uploads by id, and the jobs that answer listings and operations.

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "telvano/core/files/receive.hpp"
#include "telvano/core/files/status.hpp"
#include "telvano/core/runtime/queue.hpp"
#include "telvano/core/wire/messages.hpp"

namespace telvano::core {

inline constexpr std::size_t kIncomingCapacity = 8;
inline constexpr std::size_t kAckCapacity = 16;
// Listings and operations of one session started and not yet answered. Past it the handler
// waits, and with it the reading of the technician's messages, until one has answered.
inline constexpr std::size_t kMaxPendingJobs = 4;

// What the handler keeps of a running upload.
struct UploadHandle {
    Sender<std::uint64_t> acks;
    std::shared_ptr<std::atomic<bool>> cancel;
};

// The per-session file-transfer state; the session loop owns it and lends it to the handler.
struct Transfers {
    Transfers(std::filesystem::path dir, Sender<SessionMessage> out, SharedTransferList transfer_list)
        : default_dir(std::move(dir)), outgoing(std::move(out)), list(std::move(transfer_list)) {
        auto [tx, rx] = make_queue<std::monostate>(kMaxPendingJobs);
        job_slots.emplace(std::move(tx));
        slots_freed = std::make_shared<Receiver<std::monostate>>(std::move(rx));
    }

    std::filesystem::path default_dir;
    Sender<SessionMessage> outgoing;
    SharedTransferList list;
    std::mutex incoming_mu;
    std::unordered_map<std::uint32_t, Sender<IncomingEvent>> incoming;  // guarded by incoming_mu
    std::mutex uploads_mu;
    std::unordered_map<std::uint32_t, UploadHandle> uploads;  // guarded by uploads_mu
    // One item per pending job: the handler queues one before it starts a job (waiting for
    // room), the job takes one out once its reply is queued.
    std::optional<Sender<std::monostate>> job_slots;
    std::shared_ptr<Receiver<std::monostate>> slots_freed;
};

namespace transfer {

// Transfers at once, both directions together; one more is refused.
inline constexpr std::size_t kMaxRunning = 4;
// The longest chunk accepted.
inline constexpr std::size_t kMaxChunk = 65'536;

inline LockedTransferList lock_transfer_list(Transfers& transfers) {
    return lock_list(*transfers.list);
}

std::string too_many_transfers();

// Acts on one file message of the technician; completes once it has been dealt with, waiting
// for room in the queue it feeds. Never fails.
asio::awaitable<void> handle_message(SessionMessage message, std::shared_ptr<Transfers> transfers);

// Delivers one event to the open incoming transfer `id`.
asio::awaitable<void> route_incoming(Transfers& transfers, std::uint32_t id, IncomingEvent event);

// Starts or refuses the upload of `path`; never waits.
void start_upload(Transfers& transfers, std::uint32_t id, const std::string& path);

// Asks the upload `id` to stop and ends its acknowledgements.
void cancel_upload(Transfers& transfers, std::uint32_t id);

// Blocking-pool jobs: each sends exactly one reply.
void list_dir_job(std::optional<std::string> path, std::uint32_t req, Sender<SessionMessage> outgoing);
void file_op_job(FileOp op, std::uint32_t id, Sender<SessionMessage> outgoing);

// The folder FileStart names when it is an existing folder (links followed).
std::optional<std::filesystem::path> existing_dest_dir(const std::optional<std::string>& dest_dir);
std::filesystem::path dest_or_default(std::optional<std::filesystem::path> kept, const Transfers& transfers);

}  // namespace transfer
}  // namespace telvano::core
