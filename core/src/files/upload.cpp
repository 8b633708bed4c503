/*
 * Sends one regular file as a FileStart, a run of FileChunks and a FileEnd carrying the hash of
 * the bytes read. spawn_upload moves the job into a detached blocking task that runs upload, so
 * the blocking reads and queue waits stay off the caller's thread. The sent and acked byte totals
 * pace the loop: it stops reading while too much is unacknowledged. Each way out of upload sets
 * one outcome on the job's line; failures and seen cancels also queue a FileCancel.
 */
#include "telvano/core/files/upload.hpp"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "files_detail.hpp"
#include "telvano/core/files/file_hash.hpp"
#include "telvano/core/files/names.hpp"
#include "telvano/core/log.hpp"
#include "telvano/core/log_fields.hpp"
#include "telvano/core/runtime/blocking.hpp"
#include "telvano/core/text/unicode.hpp"

namespace telvano::core::files {

using detail::logger;
using detail::UniqueFd;

void fail_upload(const UploadJob& job, const CoreError& error) {
    const std::string text = shown_text(unicode::lossy_utf8(error.message()));
    job.line.set_outcome(outcome::Failed{text});
    SessionMessage m = msg::FileCancel{job.id, text};
    (void)job.outgoing.send_blocking(std::move(m));
}

void upload(UploadJob job) {
    const std::uint32_t id = job.id;
    const auto failed = [&](std::string text) { fail_upload(job, CoreError::files(std::move(text))); };
    const auto cancelled = [&] { job.line.set_outcome(outcome::Cancelled{}); };
    const auto cancel_seen = [&] {
        cancelled();
        SessionMessage m = msg::FileCancel{id, "cancelado"};
        (void)job.outgoing.send_blocking(std::move(m));
    };
    // A cancel sets the flag and ends the acknowledgements; the session's end only ends them.
    const auto acks_ended = [&] { return job.cancel->load() ? cancel_seen() : cancelled(); };

    // Opened without waiting, so that a FIFO cannot hold the task before fstat refuses it.
    UniqueFd file(::open(job.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) return failed(fmt::format("{}: {}", job.path, detail::os_text(errno)));
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return failed(fmt::format("{}: {}", job.path, detail::os_text(errno)));
    if (S_ISDIR(st.st_mode)) return failed("pastas ainda não são enviadas");
    // A device or a FIFO would never end, or never start.
    if (!S_ISREG(st.st_mode)) return failed("não é um arquivo comum");
    // O_NONBLOCK was needed for the open alone. If the flags cannot be read, the upload goes on
    // with the descriptor as it is.
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags >= 0) ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
    // The size is a snapshot. The loop reads to end of file, so a file that changes meanwhile can
    // yield a different number of bytes than FileStart announced.
    const auto size = static_cast<std::uint64_t>(st.st_size);
    job.line.set_size(size);
    job.line.set_path(job.path);

    SessionMessage start = msg::FileStart{id, job.name, size, job.dest_dir};
    // A failed send ends the upload as cancelled without a FileCancel, since that would need the
    // same queue.
    if (!job.outgoing.send_blocking(std::move(start))) return cancelled();

    FileHasher hasher;
    std::vector<std::uint8_t> buffer(kChunkSize);
    std::uint64_t sent = 0;
    std::uint64_t acked = 0;
    // Guards the unsigned subtraction: an acknowledgement of 12 with 10 sent gives 0, not a huge
    // number that would stall the loop.
    const auto unacked = [&] { return sent > acked ? sent - acked : 0; };
    // False once the acknowledgements have ended.
    const auto next_ack = [&] {
        std::optional<std::uint64_t> a = job.acks.recv_blocking();
        // Acknowledgements are running totals, so a lower one arriving late must not move the
        // count back.
        if (a) acked = std::max(acked, *a);
        return a.has_value();
    };
    for (;;) {
        if (job.cancel->load()) return cancel_seen();
        // Tested before the read, so the bytes in flight can pass kInFlightLimit by at most one
        // chunk.
        while (unacked() > kInFlightLimit) {
            if (!next_ack()) return acks_ended();
        }
        ssize_t n = 0;
        do {
            n = ::read(file.get(), buffer.data(), buffer.size());
        } while (n < 0 && errno == EINTR);
        if (n < 0) return failed(fmt::format("lendo {}: {}", job.path, detail::os_text(errno)));
        // End of file. An empty file arrives here at once: its FileEnd carries the hash of no
        // bytes, and with sent at 0 there is no acknowledgement to wait for.
        if (n == 0) {
            SessionMessage end = msg::FileEnd{id, hasher.finish()};
            if (!job.outgoing.send_blocking(std::move(end))) return cancelled();
            while (acked < sent && next_ack()) {
            }
            // Done means the technician has every byte; an upload whose acknowledgements
            // stopped short is not.
            if (acked < sent) return acks_ended();
            job.line.set_outcome(outcome::Done{});
            logger()->info("arquivo enviado{}{}", log::field("id", id), log::field("bytes", sent));
            return;
        }
        const std::span<const std::uint8_t> data(buffer.data(), static_cast<std::size_t>(n));
        // The chunk gets its own copy, because the next read overwrites the buffer.
        SessionMessage chunk = msg::FileChunk{id, Bytes(data.begin(), data.end())};
        if (!job.outgoing.send_blocking(std::move(chunk))) return cancelled();
        // Hashed once the chunk is on its way: the hashing overlaps its sealing and sending.
        hasher.update(data);
        sent += static_cast<std::uint64_t>(n);
        // Capped so that a file that grew while being read never shows more than its announced
        // size.
        job.line.set_transferred(std::min(size, sent));
        while (std::optional<std::uint64_t> a = job.acks.try_recv()) acked = std::max(acked, *a);
    }
}

void spawn_upload(UploadJob job) {
    spawn_blocking_detached([job = std::move(job)]() mutable { upload(std::move(job)); });
}

}  // namespace telvano::core::files
