/*
 * Takes the session's transfer messages and turns them into background work. handle_message sorts
 * them by type: a FileStart opens a queue and a receive task, chunks and the end follow through
 * that queue by id, a FileGet starts an upload fed by acknowledgements, and directory or file
 * operations run as blocking jobs with a limited number of slots. Transfers holds the shared
 * state: the status list, and the incoming and uploads maps, which have their own mutexes. Senders
 * are copied out of a map under its lock and awaited after it is released.
 */
#include "telvano/core/transfer/transfer.hpp"

#include <fmt/format.h>

#include <utility>

#include "telvano/core/files/listing.hpp"
#include "telvano/core/files/names.hpp"
#include "telvano/core/files/operations.hpp"
#include "telvano/core/files/paths.hpp"
#include "telvano/core/files/upload.hpp"
#include "telvano/core/log.hpp"
#include "telvano/core/log_fields.hpp"
#include "telvano/core/runtime/blocking.hpp"
#include "telvano/core/text/unicode.hpp"
#include "telvano/core/wire/framing.hpp"
#include "telvano/core/wire/wire.hpp"

namespace telvano::core::transfer {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> logger() {
    static const auto log = log::get("telvano_core::transfer");
    return log;
}

constexpr std::string_view kChunkTooLong = "pedaço acima do limite";

// Counts and adds under one lock, so that transfers admitted in a burst are all counted before
// their tasks have started. The new line's serial, or none when the limit is reached.
std::optional<std::uint64_t> admit(Transfers& t, std::uint32_t id, std::string name,
                                   TransferDirection direction, std::uint64_t size) {
    auto locked = lock_transfer_list(t);
    if (files::running_count(locked.list) >= kMaxRunning) return std::nullopt;
    return files::add_status_line(locked.list, id, std::move(name), direction, size);
}

// Drops the map's sender for this id; an unknown id does nothing. The event meant to end the
// transfer has to be sent before this, because route_incoming finds the queue through the same
// map.
void remove_incoming(Transfers& t, std::uint32_t id) {
    std::optional<Sender<IncomingEvent>> old;  // released outside the lock
    std::lock_guard lk(t.incoming_mu);
    if (auto it = t.incoming.find(id); it != t.incoming.end()) {
        old.emplace(std::move(it->second));
        t.incoming.erase(it);
    }
}

// Admits the incoming file and starts its task; false when it is refused for the limit.
bool start_receive(Transfers& t, msg::FileStart start) {
    // The cleaned name is for the status list; the receive task gets the name as it was sent.
    std::string cleaned = files::sanitize_name(start.name);
    const std::optional<std::uint64_t> serial =
        admit(t, start.id, cleaned, TransferDirection::Receiving, start.size);
    if (!serial) return false;
    files::StatusLine line(t.list, start.id, *serial);
    // A folder that is absent or does not qualify falls back to default_dir without an error.
    fs::path folder = dest_or_default(existing_dest_dir(start.dest_dir), t);
    auto [tx, rx] = make_queue<IncomingEvent>(kIncomingCapacity);
    {
        std::optional<Sender<IncomingEvent>> old;
        std::lock_guard lk(t.incoming_mu);
        // Registered before the task is spawned and before this returns, so the chunk that follows
        // finds the queue. When the id is already in use, try_emplace leaves the old entry and tx
        // untouched; the new sender then takes its place and the old one is released after the
        // lock.
        auto [it, inserted] = t.incoming.try_emplace(start.id, tx);
        if (!inserted) {
            old.emplace(std::move(it->second));
            it->second = std::move(tx);
        }
    }
    files::spawn_receive(files::ReceiveJob{start.id, std::move(start.name), start.size, std::move(folder),
                                           std::move(rx), t.outgoing, std::move(line)});
    return true;
}

std::optional<Sender<std::uint64_t>> upload_acks(Transfers& t, std::uint32_t id) {
    std::lock_guard lk(t.uploads_mu);
    auto it = t.uploads.find(id);
    if (it == t.uploads.end()) return std::nullopt;
    // Copies the sender out, so the caller can await it without holding the mutex.
    return it->second.acks;
}

asio::awaitable<void> send_out(const Transfers& t, SessionMessage m) {
    (void)co_await t.outgoing.send(std::move(m));
}

// A pending job's slot, given back however the job ends (also when it never runs).
class JobSlot {
public:
    explicit JobSlot(std::shared_ptr<Receiver<std::monostate>> freed) : freed_(std::move(freed)) {}
    // A moved-from slot has a null pointer, so its destructor gives nothing back and a slot is
    // returned once, by the last owner.
    JobSlot(JobSlot&&) noexcept = default;
    JobSlot& operator=(JobSlot&&) = delete;
    ~JobSlot() {
        // Taking one entry out of the queue makes room for the next send on job_slots.
        if (freed_) (void)freed_->try_recv();
    }

private:
    std::shared_ptr<Receiver<std::monostate>> freed_;
};

Result<std::monostate> run_op(const FileOp& op) {
    const auto done = [](const auto& r) -> Result<std::monostate> {
        if (!r) return fail(r.error());
        return std::monostate{};
    };
    if (const auto* o = std::get_if<file_op::MkDir>(&op)) return done(files::make_dir(o->parent, o->name));
    if (const auto* o = std::get_if<file_op::Rename>(&op)) return done(files::rename(o->path, o->new_name));
    if (const auto* o = std::get_if<file_op::Delete>(&op)) return done(files::delete_entry(o->path, o->mode));
    if (const auto* o = std::get_if<file_op::Copy>(&op)) return done(files::copy(o->from, o->to_dir));
    // Move is the last alternative left; with a further one added to FileOp, std::get would throw
    // here.
    const auto& o = std::get<file_op::Move>(op);
    return done(files::move_into(o.from, o.to_dir));
}

}  // namespace

std::string too_many_transfers() {
    return "transferências demais ao mesmo tempo";
}

std::optional<fs::path> existing_dest_dir(const std::optional<std::string>& dest_dir) {
    // An absent path, an empty one and one that is not a plain folder all give nullopt, and
    // dest_or_default then picks the default.
    if (!dest_dir || dest_dir->empty()) return std::nullopt;
    fs::path p(*dest_dir);
    if (!files::is_plain_folder(p)) return std::nullopt;
    return p;
}

fs::path dest_or_default(std::optional<fs::path> kept, const Transfers& transfers) {
    if (kept) return std::move(*kept);
    return transfers.default_dir;
}

asio::awaitable<void> route_incoming(Transfers& transfers, std::uint32_t id, IncomingEvent event) {
    std::optional<Sender<IncomingEvent>> tx;
    {
        std::lock_guard lk(transfers.incoming_mu);
        // The sender is copied and the lock ends with this block, because the send below can
        // suspend and a std::mutex must not stay locked across that.
        if (auto it = transfers.incoming.find(id); it != transfers.incoming.end()) tx = it->second;
    }
    if (!tx) {
        logger()->warn("pedaço de arquivo sem transferência aberta; descartado{}", log::field("id", id));
        co_return;
    }
    // A task that has ended refuses the event; nothing more to do then.
    (void)co_await tx->send(std::move(event));
}

void start_upload(Transfers& transfers, std::uint32_t id, const std::string& path) {
    // The name is announced and listed: one file name at most, whatever the path.
    const std::optional<std::string> last =
        files::last_component(path).transform([](const std::string& c) {
            // The bytes are made valid UTF-8 first and cut to the limit second, as a replacement
            // can be longer than the byte it stands for.
            return files::fit_name(unicode::lossy_utf8(c), files::kMaxNameBytes);
        });
    std::string name = last.value_or("arquivo");
    const std::optional<std::uint64_t> serial = admit(transfers, id, name, TransferDirection::Sending, 0);
    if (!serial) {
        // Only the upload task names a path without a last component "arquivo".
        auto locked = lock_transfer_list(transfers);
        // The refused upload still gets a line, added without the limit check and marked failed
        // under the same lock, so it is not seen as running in between.
        files::add_status_line(locked.list, id, last.value_or(""), TransferDirection::Sending, 0);
        files::set_status_outcome(locked.list, id, outcome::Failed{too_many_transfers()});
        return;
    }
    auto [tx, rx] = make_queue<std::uint64_t>(kAckCapacity);
    auto flag = std::make_shared<std::atomic<bool>>(false);
    {
        std::optional<UploadHandle> old;  // its upload sees its acknowledgements end
        std::lock_guard lk(transfers.uploads_mu);
        auto it = transfers.uploads.find(id);
        if (it != transfers.uploads.end()) {
            old.emplace(std::move(it->second));
            it->second = UploadHandle{std::move(tx), flag};
        } else {
            transfers.uploads.emplace(id, UploadHandle{std::move(tx), flag});
        }
    }
    // Spawned after the map entry exists, so an early acknowledgement or cancel finds it.
    files::spawn_upload(files::UploadJob{id, path, std::move(name), std::nullopt, std::move(rx),
                                         std::move(flag), transfers.outgoing,
                                         files::StatusLine(transfers.list, id, *serial)});
}

void cancel_upload(Transfers& transfers, std::uint32_t id) {
    std::optional<UploadHandle> entry;
    {
        std::lock_guard lk(transfers.uploads_mu);
        auto it = transfers.uploads.find(id);
        if (it == transfers.uploads.end()) return;
        entry.emplace(std::move(it->second));
        transfers.uploads.erase(it);
    }
    // Set before the acknowledgements are closed, so that an upload woken by the close already
    // finds the flag.
    entry->cancel->store(true);
    // Ended for every sender, also one a FileAck still holds: an upload waiting in its window
    // wakes now.
    entry->acks.close();
}

void list_dir_job(std::optional<std::string> path, std::uint32_t req, Sender<SessionMessage> outgoing) {
    Result<DirListing> listing = files::list_dir(path);
    SessionMessage reply =
        listing ? msg::DirReply{req, std::move(*listing), std::nullopt}
                : msg::DirReply{req, std::nullopt, files::shown_text(listing.error().message())};
    // A reply the session could not carry would end it: answer with the reason instead.
    if (Result<Bytes> encoded = wire::encode_message(reply);
        !encoded || encoded->size() > wire::kMaxFrame / 2) {
        // A reply can fail in two ways, with a reason for each: it encoded but passed half of
        // kMaxFrame, or it did not encode at all.
        const std::string why =
            encoded ? CoreError::frame_too_large(encoded->size()).message() : encoded.error().message();
        reply = msg::DirReply{req, std::nullopt, why};
    }
    (void)outgoing.send_blocking(std::move(reply));
}

void file_op_job(FileOp op, std::uint32_t id, Sender<SessionMessage> outgoing) {
    // Failure travels in the reply: no error means success, so an answer goes out in both cases.
    Result<std::monostate> r = run_op(op);
    std::optional<std::string> error;
    if (!r) {
        error = files::shown_text(r.error().message());
        logger()->warn("operação de arquivo recusada: {}{}", *error, log::field("id", id));
    }
    SessionMessage reply = msg::FileOpResult{id, std::move(error)};
    (void)outgoing.send_blocking(std::move(reply));
}

// No switch here: g++ 12 mishandles locals of case blocks in coroutines.
asio::awaitable<void> handle_message(SessionMessage message, std::shared_ptr<Transfers> transfers) {
    Transfers& t = *transfers;
    if (auto* m = std::get_if<msg::DirRequest>(&message)) {
        // Waits while the session has its most jobs pending; false once the session is over.
        if (!co_await t.job_slots->send(std::monostate{})) co_return;
        // Built once the send has succeeded and then moved into the job, so the place is freed
        // when the job object is destroyed.
        JobSlot slot(t.slots_freed);
        auto job = [path = std::move(m->path), req = m->req, out = t.outgoing,
                    slot = std::move(slot)]() mutable { list_dir_job(std::move(path), req, std::move(out)); };
        spawn_blocking_detached(std::move(job));
    } else if (auto* m = std::get_if<msg::FileStart>(&message)) {
        // Copied first, because start_receive takes over the message and the refusal still needs
        // the id.
        const std::uint32_t id = m->id;
        if (!start_receive(t, std::move(*m))) {
            SessionMessage refusal = msg::FileCancel{id, too_many_transfers()};
            co_await send_out(t, std::move(refusal));
        }
    } else if (auto* m = std::get_if<msg::FileChunk>(&message)) {
        const std::uint32_t id = m->id;
        if (m->data.size() <= kMaxChunk) {
            IncomingEvent event = incoming::Chunk{std::move(m->data)};
            co_await route_incoming(t, id, std::move(event));
        } else {
            logger()->warn("pedaço maior que o limite; transferência cancelada{}", log::field("id", id));
            IncomingEvent event = incoming::Cancel{std::string(kChunkTooLong)};
            // The task has to get the cancel while its queue is still in the map; then the entry
            // goes, and later chunks for this id are dropped with a warning.
            co_await route_incoming(t, id, std::move(event));
            remove_incoming(t, id);
            SessionMessage cancel = msg::FileCancel{id, std::string(kChunkTooLong)};
            co_await send_out(t, std::move(cancel));
        }
    } else if (auto* m = std::get_if<msg::FileEnd>(&message)) {
        const std::uint32_t id = m->id;
        IncomingEvent event = incoming::End{m->sha256};
        co_await route_incoming(t, id, std::move(event));
        remove_incoming(t, id);
    } else if (auto* m = std::get_if<msg::FileAck>(&message)) {
        const std::uint64_t received = m->received;
        // An acknowledgement for an upload that is gone is ignored.
        if (std::optional<Sender<std::uint64_t>> acks = upload_acks(t, m->id)) {
            (void)co_await acks->send(received);
        }
    } else if (auto* m = std::get_if<msg::FileCancel>(&message)) {
        const std::uint32_t id = m->id;
        logger()->info("o outro lado cancelou a transferência: {}{}", m->reason, log::field("id", id));
        IncomingEvent event = incoming::Cancel{std::move(m->reason)};
        co_await route_incoming(t, id, std::move(event));
        remove_incoming(t, id);
        // The message does not say which way the file was going, so both maps are cleared; an id
        // that is not an upload does nothing here.
        cancel_upload(t, id);
    } else if (auto* m = std::get_if<msg::FileGet>(&message)) {
        start_upload(t, m->id, m->path);
    } else if (auto* m = std::get_if<msg::FileOpRequest>(&message)) {
        // Waits while the session has its most jobs pending; false once the session is over.
        if (!co_await t.job_slots->send(std::monostate{})) co_return;
        JobSlot slot(t.slots_freed);
        // Holds its own values, since the message and this coroutine can be gone before the job
        // runs.
        auto job = [op = std::move(m->op), id = m->id, out = t.outgoing, slot = std::move(slot)]() mutable {
            file_op_job(std::move(op), id, std::move(out));
        };
        spawn_blocking_detached(std::move(job));
    }
    // DirReply and anything else: nothing to do.
}

}  // namespace telvano::core::transfer
