#include "telvano/core/files/receive.hpp"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>

#include "files_detail.hpp"
#include "telvano/core/files/names.hpp"
#include "telvano/core/files/paths.hpp"
#include "telvano/core/log.hpp"
#include "telvano/core/log_fields.hpp"
#include "telvano/core/runtime/blocking.hpp"
#include "telvano/core/text/unicode.hpp"

namespace telvano::core::files {

namespace fs = std::filesystem;

namespace {

using detail::logger;

CoreError files_error(std::string text) {
    return CoreError::files(unicode::lossy_utf8(text));
}

// A leftover is written again only when it is a plain file of its own (truncating a hard link
// would overwrite the file it shares its contents with) that is ours and that no one else can
// write: another user could otherwise rewrite what the technician delivered.
bool reusable_part(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid() &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A ".part" that a live transfer holds locked, that is not a plain file of its own (a planted
// link, a hard link, a folder, a FIFO), that we cannot open for writing, or that someone else
// owns or may write: the name it belongs to is not free for this transfer.
bool part_held(const fs::path& part) {
    // Opened as claim_part opens a leftover, so that both see the same names as taken.
    const int fd = ::open(part.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno != ENOENT;
    struct stat st {};
    bool held = ::fstat(fd, &st) != 0 || !reusable_part(st);
    if (!held && ::flock(fd, LOCK_SH | LOCK_NB) != 0) held = true;
    ::close(fd);
    return held;
}

bool name_taken(const fs::path& final_path) {
    return path_exists(final_path) || part_held(part_path(final_path));
}

enum class Claim { Owned, Lost, Failed };

// Creates (or opens the reusable leftover of) the temporary file and locks it; Lost when the
// name is not this transfer's after all: another transfer took it in the meantime, or what
// appeared there is not a leftover of ours.
Claim claim_part(const fs::path& part, int& fd_out, CoreError& error) {
    constexpr int kFlags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    // Only we may read the file while it arrives; it gets its final mode with its final name.
    int fd = ::open(part.c_str(), kFlags | O_CREAT | O_EXCL, 0600);
    if (fd < 0 && errno == EEXIST) {
        // Never created here: an open that fails (another user's file, a link, a FIFO, a folder,
        // or one gone meanwhile) leaves the name to the next choice, which sees it as taken.
        fd = ::open(part.c_str(), kFlags);
        if (fd < 0) return Claim::Lost;
    }
    if (fd < 0) {
        error = files_error(fmt::format("criando {}: {}", path_text(part), detail::os_text(errno)));
        return Claim::Failed;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !reusable_part(st)) {
        ::close(fd);
        return Claim::Lost;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return Claim::Lost;
    }
    // The file may have been discarded between the open and the lock: then the lock is on a
    // file that has no name any more.
    struct stat now {};
    if (::lstat(part.c_str(), &now) != 0 || now.st_ino != st.st_ino || now.st_dev != st.st_dev) {
        ::close(fd);
        return Claim::Lost;
    }
    // A leftover of an earlier run that no transfer holds is reused from its start.
    if (::ftruncate(fd, 0) != 0) {
        error = files_error(fmt::format("criando {}: {}", path_text(part), detail::os_text(errno)));
        ::close(fd);
        return Claim::Failed;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    fd_out = fd;
    return Claim::Owned;
}

// The bits a new file of this process loses. umask(2) can only be read by changing it, for every
// thread at once, so /proc says; 077, the strict side, when it does not.
mode_t creation_mask() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("Umask:")) continue;
        const std::size_t at = line.find_first_not_of(" \t", 6);
        unsigned mask = 0;
        if (at == std::string::npos) break;
        const auto [end, ec] = std::from_chars(line.data() + at, line.data() + line.size(), mask, 8);
        if (ec != std::errc() || end != line.data() + line.size()) break;
        return static_cast<mode_t>(mask & 0777);
    }
    return 077;
}

bool send_reply(const Sender<SessionMessage>& out, SessionMessage m) {
    return out.send_blocking(std::move(m));
}

void send_cancel(const Sender<SessionMessage>& out, std::uint32_t id, std::string reason) {
    SessionMessage m = msg::FileCancel{id, std::move(reason)};
    (void)send_reply(out, std::move(m));  // dropped once the session is over
}

}  // namespace

IncomingFile::IncomingFile(fs::path temp, fs::path final_path, std::string name, int fd, std::uint64_t size)
    : temp_path_(std::move(temp)),
      final_path_(std::move(final_path)),
      name_(std::move(name)),
      fd_(fd),
      size_(size) {}

IncomingFile::IncomingFile(IncomingFile&& o) noexcept
    : temp_path_(std::move(o.temp_path_)),
      final_path_(std::move(o.final_path_)),
      name_(std::move(o.name_)),
      fd_(std::exchange(o.fd_, -1)),
      hasher_(std::move(o.hasher_)),
      received_(o.received_),
      size_(o.size_) {}

IncomingFile::~IncomingFile() {
    if (fd_ >= 0) ::close(fd_);
}

Result<IncomingFile> open_incoming(const fs::path& dest_dir, std::string_view name, std::uint64_t size) {
    std::error_code ec;
    fs::create_directories(dest_dir, ec);
    if (ec)
        return fail(files_error(
            fmt::format("criando {}: {}", path_text(dest_dir), IoError::from_error_code(ec).display())));
    std::string cleaned = sanitize_name(name);
    const NameRule rule{kMaxReceivedNameBytes, name_taken};
    // Each lost claim means another transfer took the name between the choice and the lock;
    // the next choice sees it taken.
    for (int attempt = 0; attempt < 64; ++attempt) {
        fs::path final_path = unique_path(dest_dir, cleaned, rule);
        fs::path temp = part_path(final_path);
        int fd = -1;
        CoreError error = CoreError::files("");
        const Claim claim = claim_part(temp, fd, error);
        if (claim == Claim::Failed) return fail(std::move(error));
        if (claim == Claim::Owned)
            return IncomingFile(std::move(temp), std::move(final_path), std::move(cleaned), fd, size);
    }
    return fail(files_error(
        fmt::format("criando {}: {}", path_text(part_path(dest_dir / cleaned)), detail::os_text(EEXIST))));
}

Status write_chunk(IncomingFile& file, ByteView data) {
    Status st = write_unhashed(file, data);
    if (st) hash_written(file, data);
    return st;
}

void hash_written(IncomingFile& file, ByteView data) {
    file.hasher_.update(data);
}

Status write_unhashed(IncomingFile& file, ByteView data) {
    if (data.size() > file.size_ - file.received_)
        return fail(CoreError::files("o remetente mandou mais bytes do que anunciou"));
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(file.fd_, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            return fail(files_error(fmt::format("gravando: {}", detail::os_text(n < 0 ? errno : ENOSPC))));
        done += static_cast<std::size_t>(n);
    }
    file.received_ += data.size();
    return {};
}

Result<fs::path> finish_incoming(IncomingFile file, const Digest& digest) {
    if (file.received_ != file.size_)
        return fail(CoreError::files(fmt::format("recebido {} de {} bytes", file.received_, file.size_)));
    if (file.hasher_.finish() != digest) {
        discard_incoming(std::move(file));
        return fail(CoreError::files("o arquivo chegou corrompido (hash não confere)"));
    }
    // The mode a new file of this user gets; a failure only leaves it at the stricter 0600.
    (void)::fchmod(file.fd_, 0666 & ~creation_mask());
    // On disk before it gets its final name: a crash never leaves a short file under it.
    if (::fdatasync(file.fd_) != 0)
        return fail(files_error(fmt::format("gravando: {}", detail::os_text(errno))));
    fs::path target = file.final_path_;
    const fs::path dir = target.parent_path();
    // Names whose ".part" a live transfer holds stay that transfer's.
    const NameRule rule{kMaxReceivedNameBytes, name_taken};
    for (int attempt = 0;; ++attempt) {
        const int err = rename_no_replace(file.temp_path_, target);
        if (err == 0) break;
        // Something took the final name meanwhile: the file gets the next free one.
        if (err != EEXIST || attempt >= 64)
            return fail(
                files_error(fmt::format("renomeando para {}: {}", path_text(target), detail::os_text(err))));
        target = unique_path(dir, file.name_, rule);
    }
    return target;
}

void discard_incoming(IncomingFile file) {
    // Unlinked while still locked, so no other transfer can have claimed the name meanwhile.
    ::unlink(file.temp_path_.c_str());
}

void receive(ReceiveJob job) {
    const std::uint32_t id = job.id;
    Result<IncomingFile> opened = open_incoming(job.dest_dir, job.name, job.size);
    if (!opened) {
        const std::string text = opened.error().message();
        job.line.set_outcome(outcome::Failed{text});
        send_cancel(job.outgoing, id, text);
        return;
    }
    IncomingFile file = std::move(*opened);
    for (;;) {
        std::optional<IncomingEvent> event = job.events.recv_blocking();
        if (!event) {
            discard_incoming(std::move(file));
            job.line.set_outcome(outcome::Cancelled{});
            return;
        }
        if (auto* chunk = std::get_if<incoming::Chunk>(&*event)) {
            // The acknowledgement leaves once the chunk is on disk; the hash of it is worked out
            // while the acknowledgement travels.
            if (Status st = write_unhashed(file, ByteView(chunk->data)); !st) {
                discard_incoming(std::move(file));
                const std::string text = st.error().message();
                job.line.set_outcome(outcome::Failed{text});
                send_cancel(job.outgoing, id, text);
                return;
            }
            job.line.set_transferred(file.received());
            SessionMessage ack = msg::FileAck{id, file.received()};
            if (!send_reply(job.outgoing, std::move(ack))) {
                discard_incoming(std::move(file));
                job.line.set_outcome(outcome::Cancelled{});
                return;
            }
            hash_written(file, ByteView(chunk->data));
        } else if (auto* end = std::get_if<incoming::End>(&*event)) {
            Result<fs::path> done = finish_incoming(std::move(file), end->sha256);
            if (done) {
                job.line.set_path(done->string());
                job.line.set_outcome(outcome::Done{});
                logger()->info("arquivo recebido{}{}", log::field("id", id),
                               log::field("arquivo", path_text(*done)));
            } else {
                const std::string text = done.error().message();
                job.line.set_outcome(outcome::Failed{text});
                logger()->warn("arquivo recusado no fim: {}{}", text, log::field("id", id));
                // Its last chunk was acknowledged: without this the sender would count it sent.
                send_cancel(job.outgoing, id, text);
            }
            return;
        } else {
            const auto& cancel = std::get<incoming::Cancel>(*event);
            discard_incoming(std::move(file));
            job.line.set_outcome(outcome::Cancelled{});
            logger()->info("transferência cancelada: {}{}", cancel.reason, log::field("id", id));
            return;
        }
    }
}

void spawn_receive(ReceiveJob job) {
    spawn_blocking_detached([job = std::move(job)]() mutable { receive(std::move(job)); });
}

}  // namespace telvano::core::files
