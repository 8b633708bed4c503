/*
 * Runs the file steps of a technician's script: text items are parsed into steps, steps become
 * messages to the host, and the answers return through on_message(). pending_ counts open work: a
 * listing, operation, get or put raises it at its start and settle() lowers it at its end, which
 * is what a sync waits for. A put runs as its own coroutine, woken through a watch that
 * on_message() updates; a get advances inside on_message() and queues its acknowledgements as
 * urgent messages. session_ended() must follow the loss of the connection, or waiting puts are not
 * released.
 */
#include "file_steps.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <utility>

namespace telvano::technician::files {

namespace {

using core::SessionMessage;
using namespace asio::experimental::awaitable_operators;

constexpr std::size_t kChunk = 65'536;
// One byte less than 8 chunks. A put may send while at most this much is unacknowledged: after 7
// full chunks (458'752 bytes) it goes on, after 8 (524'288) it waits for an acknowledgement.
constexpr std::uint64_t kWindow = 524'287;

// Prints one line and flushes it, so that a program reading the output through a pipe sees it at
// once.
template <class... Args>
void say(fmt::format_string<Args...> f, Args&&... args) {
    fmt::print(f, std::forward<Args>(args)...);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string hex(const core::files::Digest& d) {
    std::string out;
    for (const std::uint8_t b : d) out += fmt::format("{:02x}", b);
    return out;
}

// A path as printed: one near the length limit by its size only.
std::string shown(std::string_view path) {
    // Paths from a `long` step can be megabytes long and would flood the output.
    return path.size() > 200 ? fmt::format("({} bytes)", path.size()) : std::string(path);
}

// "none" is a real value that clears an earlier fault; an unknown name gives nothing, which the
// caller reports as an invalid step.
std::optional<FileFault> parse_fault(std::string_view s) {
    static constexpr std::pair<std::string_view, FileFault> kFaults[] = {
        {"none", FileFault::None},
        {"oversize-chunk", FileFault::OversizeChunk},
        {"extra-bytes", FileFault::ExtraBytes},
        {"short-file", FileFault::ShortFile},
        {"bad-hash", FileFault::BadHash},
        {"no-acks", FileFault::NoAcks},
        {"stall", FileFault::Stall},
    };
    for (const auto& [name, f] : kFaults) {
        if (name == s) return f;
    }
    return std::nullopt;
}

// The digits must fill the whole text: empty text, a sign, an overflow or a trailing character
// gives nothing.
std::optional<std::uint64_t> number(std::string_view s) {
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

// Splits at separators that have no backslash before them. The backslashes stay in the pieces, so
// `get:a\:b:c` gives `get`, `a\:b` and `c`, and unescape() has to follow. There is at least one
// piece, even for empty text, and the pieces point into `s`.
std::vector<std::string_view> split_escaped(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            ++i;
        } else if (s[i] == sep) {
            out.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    out.push_back(s.substr(start));
    return out;
}

// Drops a backslash and keeps the character after it: `a\:b` becomes `a:b`, and a doubled
// backslash becomes one. A lone backslash at the end has nothing to escape and is kept.
std::string unescape(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        out += s[i];
    }
    return out;
}

// Nothing means that the item is no file step; a string is the error text for a file step with
// wrong fields. Field counts are checked before `at` is used, since it indexes without a check.
std::optional<std::variant<FileStep, std::string>> parse_file_step(std::string_view item) {
    const std::vector<std::string_view> f = split_escaped(item, ':');
    const std::string_view name = f[0];
    const auto bad = [&]() -> std::variant<FileStep, std::string> {
        return std::string("passo inválido no roteiro: ") + std::string(item);
    };
    const auto at = [&](std::size_t i) { return unescape(f[i]); };
    const std::size_t n = f.size();
    if (name == "ls") {
        if (n > 2) return bad();
        // "ls" sends no path, while "ls:" sends an empty one; the two are different requests.
        return FileStep{fstep::List{n == 2 ? std::optional<std::string>(at(1)) : std::nullopt}};
    }
    if (name == "put") {
        if (n < 2 || n > 3) return bad();
        return FileStep{fstep::Put{at(1), n == 3 ? std::optional<std::string>(at(2)) : std::nullopt}};
    }
    if (name == "get") {
        if (n != 3) return bad();
        return FileStep{fstep::Get{at(1), at(2)}};
    }
    if (name == "mkdir" || name == "rename" || name == "cp" || name == "mv") {
        if (n != 3) return bad();
        core::FileOp op;
        if (name == "mkdir") op = core::file_op::MkDir{at(1), at(2)};
        if (name == "rename") op = core::file_op::Rename{at(1), at(2)};
        if (name == "cp") op = core::file_op::Copy{at(1), at(2)};
        if (name == "mv") op = core::file_op::Move{at(1), at(2)};
        return FileStep{fstep::Op{std::move(op)}};
    }
    if (name == "rm") {
        // A third field other than "permanent" is refused, so a misspelling does not silently turn
        // into the recycle mode.
        if (n < 2 || n > 3 || (n == 3 && f[2] != "permanent")) return bad();
        const core::DeleteMode mode = n == 3 ? core::DeleteMode::Permanent : core::DeleteMode::Recycle;
        return FileStep{fstep::Op{core::file_op::Delete{at(1), mode}}};
    }
    if (name == "cancel") {
        const auto id = n == 2 ? number(f[1]) : std::nullopt;
        // Checked before the cast, which would otherwise wrap a large number onto another
        // transfer's id.
        if (!id || *id > UINT32_MAX) return bad();
        return FileStep{fstep::Cancel{static_cast<std::uint32_t>(*id)}};
    }
    if (name == "sync") {
        const auto ms = n == 2 ? number(f[1]) : std::optional<std::uint64_t>(30'000);
        // "sync" alone waits up to 30 s. The n > 2 test is needed because "sync:1:2" also takes
        // the default above and would pass as valid.
        if (!ms || n > 2) return bad();
        return FileStep{fstep::Sync{std::chrono::milliseconds(*ms)}};
    }
    if (name == "ls-burst") {
        const auto count = n >= 2 && n <= 3 ? number(f[1]) : std::nullopt;
        if (!count || *count == 0 || *count > 1'000'000) return bad();
        return FileStep{fstep::ListBurst{*count, n == 3 ? std::optional<std::string>(at(2)) : std::nullopt}};
    }
    if (name == "long") {
        static constexpr std::string_view kKinds[] = {"ls", "get", "mkdir", "cp", "mv", "rename", "rm"};
        const auto bytes = n == 3 ? number(f[2]) : std::nullopt;
        // The lower limit of 2 leaves room for the leading slash and one more byte; the upper one
        // is 8 MiB. The kinds have to match those handled in long_path().
        if (!bytes || *bytes < 2 || *bytes > 8'388'608 ||
            std::find(std::begin(kKinds), std::end(kKinds), f[1]) == std::end(kKinds))
            return bad();
        return FileStep{fstep::LongPath{std::string(f[1]), *bytes}};
    }
    if (name == "fault") {
        const auto fault = n == 2 ? parse_fault(f[1]) : std::nullopt;
        if (!fault) return bad();
        return FileStep{fstep::Fault{*fault}};
    }
    return std::nullopt;
}

// The thread enters run() at once, so the mutex, condition variable, queue and flag it uses must
// already be constructed when thread_ is.
HashThread::HashThread() : thread_([this] { run(); }) {}

// Covers a put that stops early without calling finish(): destroying a std::thread that is still
// joinable would end the program.
HashThread::~HashThread() {
    if (thread_.joinable()) (void)finish();
}

// Blocks the calling thread while 16 chunks are queued, which bounds the memory to about 1 MiB
// with chunks of 64 KiB when hashing falls behind reading.
void HashThread::update(core::Bytes data) {
    std::unique_lock lk(mu_);
    changed_.wait(lk, [&] { return chunks_.size() < 16; });
    chunks_.push_back(std::move(data));
    // Producer and worker wait on the same condition variable with different conditions, so all
    // waiters are woken and test their own.
    changed_.notify_all();
}

// Hashes what is still queued, then returns the digest. Call it once and after the last update():
// a second call would join a thread that is already joined.
core::files::Digest HashThread::finish() {
    {
        std::lock_guard lk(mu_);
        last_ = true;
        changed_.notify_all();
    }
    thread_.join();
    // Read without the lock: the join has ended the thread that wrote it.
    return digest_;
}

void HashThread::run() {
    core::files::FileHasher hasher;
    for (;;) {
        core::Bytes data;
        {
            std::unique_lock lk(mu_);
            changed_.wait(lk, [&] { return !chunks_.empty() || last_; });
            // An empty queue here means that last_ is set. Testing the queue rather than the flag
            // makes the worker finish chunks queued before finish().
            if (chunks_.empty()) break;
            data = std::move(chunks_.front());
            chunks_.pop_front();
            changed_.notify_all();
        }
        // Hashed outside the lock, so that update() can queue the next chunk meanwhile.
        hasher.update(core::ByteView(data));
    }
    digest_ = hasher.finish();
}

// wake_ needs room for a single token, since a token means "look at urgent_" and not "one
// message".
FileWork::FileWork(SendFn send)
    : send_(std::move(send)),
      pending_(core::make_watch<std::size_t>(0)),
      wake_(core::make_queue<std::monostate>(1)) {}

// Called once for a piece of work that ends, whatever the outcome. The test keeps the unsigned
// count from wrapping below zero.
void FileWork::settle() {
    const std::size_t n = pending_.first.get();
    if (n > 0) pending_.first.send(n - 1);
}

void FileWork::urgent(SessionMessage m) {
    urgent_.push_back(std::move(m));
    // The result is ignored: if the slot is full, a wake-up is already waiting.
    wake_.first.try_send(std::monostate());
}

// Oldest first. One wake-up can stand for several messages, so the caller should take them until
// nothing is returned.
std::optional<SessionMessage> FileWork::take_urgent() {
    if (urgent_.empty()) return std::nullopt;
    SessionMessage m = std::move(urgent_.front());
    urgent_.pop_front();
    return m;
}

asio::awaitable<void> FileWork::urgent_wait() {
    (void)co_await wake_.second.recv();
}

// The request is recorded before the send, so a reply handled while the send is suspended finds
// its entry. If the send fails, the entry stays open until session_ended() settles it. Listings
// and operations share one number series; transfers use another.
asio::awaitable<bool> FileWork::list(std::optional<std::string> path) {
    const std::uint32_t req = next_req_++;
    requests_[req] = true;
    pending_.first.send(pending_.first.get() + 1);
    SessionMessage m = core::msg::DirRequest{req, std::move(path)};
    co_return co_await send_(std::move(m));
}

asio::awaitable<bool> FileWork::request_op(core::FileOp op) {
    const std::uint32_t id = next_req_++;
    requests_[id] = false;
    pending_.first.send(pending_.first.get() + 1);
    SessionMessage m = core::msg::FileOpRequest{id, std::move(op)};
    co_return co_await send_(std::move(m));
}

asio::awaitable<bool> FileWork::request_get(std::string remote, std::string local) {
    const std::uint32_t id = next_id_++;
    pending_.first.send(pending_.first.get() + 1);
    Get get;
    get.local = std::move(local);
    // Fixed when the get is requested: a later fault step does not change a get already under way.
    get.no_acks = fault_ == FileFault::NoAcks;
    gets_.emplace(id, std::move(get));
    say("pedindo {}: {}", id, shown(remote));
    SessionMessage m = core::msg::FileGet{id, std::move(remote)};
    co_return co_await send_(std::move(m));
}

// Builds a path of exactly step.bytes bytes. "ç" takes two bytes in UTF-8 and an 'x' fills an odd
// remainder: for 6 the length goes 1, 3, 5, then 6. The path then becomes the argument of the
// chosen request.
asio::awaitable<bool> FileWork::long_path(const fstep::LongPath& step) {
    std::string path = "/";
    while (path.size() + 2 <= step.bytes) path += "ç";
    if (path.size() < step.bytes) path += 'x';
    const std::string& k = step.kind;
    if (k == "ls") co_return co_await list(std::move(path));
    // The request is about the remote path, so data that does arrive is written to /dev/null.
    if (k == "get") co_return co_await request_get(std::move(path), "/dev/null");
    core::FileOp op;
    if (k == "mkdir") op = core::file_op::MkDir{std::move(path), "nova"};
    if (k == "cp") op = core::file_op::Copy{"/nada", std::move(path)};
    if (k == "mv") op = core::file_op::Move{"/nada", std::move(path)};
    if (k == "rename") op = core::file_op::Rename{std::move(path), "novo"};
    if (k == "rm") op = core::file_op::Delete{std::move(path), core::DeleteMode::Permanent};
    co_return co_await request_op(std::move(op));
}

// Returns false when a send fails in a listing, operation, get or cancel, or when a sync times
// out. A put returns true even if its file cannot be opened; that failure is printed and settled.
asio::awaitable<bool> FileWork::run(const FileStep& step) {
    if (const auto* l = std::get_if<fstep::List>(&step)) co_return co_await list(l->path);
    if (const auto* o = std::get_if<fstep::Op>(&step)) co_return co_await request_op(o->op);
    if (const auto* b = std::get_if<fstep::ListBurst>(&step)) {
        for (std::size_t i = 0; i < b->count; ++i) {
            if (!co_await list(b->path)) co_return false;
        }
        co_return true;
    }
    if (const auto* l = std::get_if<fstep::LongPath>(&step)) co_return co_await long_path(*l);
    if (const auto* p = std::get_if<fstep::Put>(&step)) {
        // Puts and gets draw from the same series, so a `cancel` step needs just the number. The
        // entry in puts_ stays after the put ends, which lets a late refusal from the host still
        // find it.
        const std::uint32_t id = next_id_++;
        pending_.first.send(pending_.first.get() + 1);
        puts_.emplace(id, core::make_watch<Put>(Put{}).first);
        // The announcement leaves before the step ends, so that puts in a row reach the host
        // as a burst.
        co_await start_put(id, *p, fault_);
        co_return true;
    }
    if (const auto* g = std::get_if<fstep::Get>(&step)) co_return co_await request_get(g->remote, g->local);
    if (const auto* c = std::get_if<fstep::Cancel>(&step)) {
        say("cancelando {}", c->id);
        SessionMessage m = core::msg::FileCancel{c->id, "cancelado pelo suporte"};
        const bool sent = co_await send_(std::move(m));
        // For a put this just leaves the reason in its watch: its own task notices, prints and
        // settles. The first reason set is kept.
        if (auto it = puts_.find(c->id); it != puts_.end()) {
            it->second.modify([](Put& put) {
                if (!put.cancelled) put.cancelled = "cancelado pelo suporte";
            });
        }
        // A get has no task of its own, so it is closed, removed and settled here. Chunks still on
        // their way then match no entry and are dropped.
        if (auto it = gets_.find(c->id); it != gets_.end()) {
            say("recebimento {} cancelado: {} bytes", c->id, it->second.received);
            if (it->second.fd >= 0) ::close(it->second.fd);
            gets_.erase(it);
            settle();
        }
        co_return sent;
    }
    if (const auto* s = std::get_if<fstep::Sync>(&step)) {
        asio::steady_timer t(co_await asio::this_coro::executor, s->limit);
        auto rx = pending_.second;
        // Whichever finishes first ends the other; index 1 is the timer. With as_tuple the
        // cancelled timer completes with an error code instead of throwing.
        auto r = co_await (rx.wait_for([](std::size_t n) { return n == 0; }) ||
                           t.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
        if (r.index() == 1) {
            say("pendentes após {} ms: {}", s->limit.count(), pending_.first.get());
            co_return false;
        }
        co_return true;
    }
    // Fault is the one kind left, and std::get throws for another, so a new step type needs its
    // branch above. The fault applies to later puts and gets until another fault step, such as
    // fault:none, replaces it.
    fault_ = std::get<fstep::Fault>(step).fault;
    co_return true;
}

// Opens the file and announces it. `fault` is passed by value, so later fault steps leave this put
// alone. If the open or the announcement fails, the put is settled here; otherwise the descriptor
// and the duty to settle pass to the spawned task.
asio::awaitable<void> FileWork::start_put(std::uint32_t id, fstep::Put step, FileFault fault) {
    const int fd = ::open(step.local.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        say("envio {}: não foi possível abrir {}", id, step.local);
        if (fd >= 0) ::close(fd);
        settle();
        co_return;
    }
    auto size = static_cast<std::uint64_t>(st.st_size);
    const std::string name = std::filesystem::path(step.local).filename().string();
    say("envio {}: {} ({} bytes)", id, step.local, size);
    // A short-file fault announces 10 bytes too many: a 100-byte file is declared as 110.
    SessionMessage start =
        core::msg::FileStart{id, name, fault == FileFault::ShortFile ? size + 10 : size, step.dest};
    if (!co_await send_(std::move(start))) {
        ::close(fd);
        settle();
        co_return;
    }
    // The task is detached, so it holds a shared pointer that keeps this object alive until the
    // task ends.
    asio::co_spawn(co_await asio::this_coro::executor, put_data(shared_from_this(), id, fd, fault),
                   asio::detached);
}

asio::awaitable<void> FileWork::put_data(std::shared_ptr<FileWork> self, std::uint32_t id, int fd,
                                         FileFault fault) {
    // co_spawn starts the task inline: let the script queue its next steps first, so that puts
    // in a row reach the host as a burst of announcements.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    // put_body() returns from many places; closing the descriptor after it here covers them
    // together.
    co_await self->put_body(id, fd, fault);
    ::close(fd);
}

// Sends chunks while the window allows, then the digest, then waits for the remaining
// acknowledgements. Each return settles the put exactly once, and a new exit has to do the same or
// a later sync will time out.
asio::awaitable<void> FileWork::put_body(std::uint32_t id, int fd, FileFault fault) {
    core::WatchReceiver<Put> progress = puts_.at(id).subscribe();
    HashThread hasher;
    std::vector<std::uint8_t> buffer(kChunk + 1);
    std::uint64_t sent = 0;
    bool first = true;
    // The host's count may pass `sent`, which is raised only after send_ returns; an unsigned
    // subtraction would then wrap to a huge value and block the put.
    const auto unacked = [&sent](const Put& p) { return sent > p.acked ? sent - p.acked : 0; };
    // Prints why the put stops. No value from the watch counts as an ended session, and the end of
    // the session is reported ahead of a cancellation.
    const auto stopped = [&](const std::optional<Put>& p) -> bool {
        if (!p || p->ended) {
            say("envio {} interrompido após {} bytes", id, sent);
            return true;
        }
        if (p->cancelled) {
            say("envio {} cancelado: {}", id, *p->cancelled);
            return true;
        }
        return false;
    };
    for (;;) {
        std::optional<Put> p = co_await progress.wait_for(
            [&](const Put& v) { return v.cancelled || v.ended || unacked(v) <= kWindow; });
        if (stopped(p)) co_return settle();
        // The oversize-chunk fault asks for 65'537 bytes, one above the normal chunk, in the first
        // chunk only.
        const std::size_t want = fault == FileFault::OversizeChunk && first ? kChunk + 1 : kChunk;
        ssize_t n = ::read(fd, buffer.data(), want);
        if (n < 0) n = 0;
        if (n == 0 && want > kChunk) n = static_cast<ssize_t>(want);  // padded with zeros
        if (n == 0) break;
        const std::span<const std::uint8_t> data(buffer.data(), static_cast<std::size_t>(n));
        // Hasher and message each get their own copy, because the next read overwrites the buffer
        // while the worker may still be hashing.
        hasher.update(core::Bytes(data.begin(), data.end()));
        SessionMessage chunk = core::msg::FileChunk{id, core::Bytes(data.begin(), data.end())};
        if (!co_await send_(std::move(chunk))) co_return settle();
        sent += static_cast<std::uint64_t>(n);
        first = false;
        // The stall fault stops after one acknowledged chunk and sends no end. The put is settled
        // before the long wait, so a sync does not wait for it, and the last return therefore must
        // not settle again.
        if (fault == FileFault::Stall) {
            p = co_await progress.wait_for(
                [&](const Put& v) { return v.cancelled || v.ended || v.acked >= sent; });
            if (stopped(p)) co_return settle();
            say("envio {} parado após {} bytes", id, sent);
            settle();
            (void)co_await progress.wait_for([](const Put& v) { return v.cancelled || v.ended; });
            co_return;
        }
    }
    if (fault == FileFault::ExtraBytes) {
        const std::uint8_t extra[] = {0x2a};
        // The extra byte is hashed too, so the digest matches what was sent and the announced size
        // is the one thing that disagrees.
        hasher.update(core::Bytes(std::begin(extra), std::end(extra)));
        SessionMessage chunk = core::msg::FileChunk{id, core::Bytes(std::begin(extra), std::end(extra))};
        if (!co_await send_(std::move(chunk))) co_return settle();
        sent += 1;
    }
    core::files::Digest digest = hasher.finish();
    const std::string shown = hex(digest);
    // Flipping one bit is enough to make the digest differ from that of the data: a first byte of
    // 0x2a becomes 0x2b.
    if (fault == FileFault::BadHash) digest[0] ^= 0x01;
    SessionMessage end = core::msg::FileEnd{id, digest};
    if (!co_await send_(std::move(end))) co_return settle();
    // The end has been sent, but success is printed only after the host has acknowledged every
    // byte.
    std::optional<Put> p =
        co_await progress.wait_for([&](const Put& v) { return v.cancelled || v.ended || v.acked >= sent; });
    if (stopped(p)) co_return settle();
    if (fault == FileFault::BadHash || fault == FileFault::ShortFile) {
        // The host checks size and digest after its last acknowledgement, so its refusal
        // comes later.
        p = co_await progress.wait_for([](const Put& v) { return v.cancelled || v.ended; });
        (void)stopped(p);
        co_return settle();
    }
    say("enviado {}: {} bytes sha256={}", id, sent, shown);
    // Set because this task is about to end: a cancel from the host after this point has no task
    // to report it, and on_message() prints it as a refusal instead.
    puts_.at(id).modify([](Put& put) { put.finished = true; });
    settle();
}

// Returns true when the message belongs to file work, even if its id is unknown, and false when it
// is left to the caller. The message is not const because a chunk's data is moved out of it.
bool FileWork::on_message(SessionMessage& m) {
    if (const auto* r = std::get_if<core::msg::DirReply>(&m)) {
        if (r->listing) {
            const core::DirListing& l = *r->listing;
            say("listagem {}: caminho={} pai={} entradas={}", r->req, shown(l.path),
                shown(l.parent.value_or("-")), l.entries.size());
            for (const core::FileEntry& e : l.entries) {
                if (e.is_dir) {
                    say("  pasta {}", e.name);
                } else {
                    say("  arquivo {} {}", e.name, e.size);
                }
            }
        } else {
            say("listagem {} falhou: {}", r->req, r->error.value_or(""));
        }
        // Settled only if the request was still open, so a repeated or unrequested reply does not
        // lower the count for other work.
        if (requests_.erase(r->req)) settle();
        return true;
    }
    if (const auto* r = std::get_if<core::msg::FileOpResult>(&m)) {
        if (r->error) {
            say("operação {} falhou: {}", r->id, *r->error);
        } else {
            say("operação {}: ok", r->id);
        }
        if (requests_.erase(r->id)) settle();
        return true;
    }
    if (const auto* a = std::get_if<core::msg::FileAck>(&m)) {
        if (auto it = puts_.find(a->id); it != puts_.end()) {
            // Acknowledgements carry a running total; taking the maximum keeps an older one from
            // moving the progress back.
            const std::uint64_t v = a->received;
            it->second.modify([v](Put& p) { p.acked = std::max(p.acked, v); });
        }
        return true;
    }
    if (const auto* c = std::get_if<core::msg::FileCancel>(&m)) {
        if (auto it = gets_.find(c->id); it != gets_.end()) {
            say("recebimento {} cancelado pelo host: {}", c->id, c->reason);
            if (it->second.fd >= 0) ::close(it->second.fd);
            gets_.erase(it);
            settle();
        } else if (auto put = puts_.find(c->id); put != puts_.end()) {
            if (put->second.get().finished) {
                // A file the host refused at its end, once every byte was acknowledged.
                say("envio {} recusado pelo host: {}", c->id, c->reason);
                return true;
            }
            const std::string reason = "pelo host: " + c->reason;
            // No settle() here: the change wakes the put's task, which prints the reason and
            // settles itself.
            put->second.modify([&reason](Put& p) {
                if (!p.cancelled) p.cancelled = reason;
            });
        }
        return true;
    }
    if (std::holds_alternative<core::msg::FileStart>(m) || std::holds_alternative<core::msg::FileChunk>(m) ||
        std::holds_alternative<core::msg::FileEnd>(m)) {
        on_get_message(m);
        return true;
    }
    return false;
}

// Handles the start, chunks and end of a file from the host. An id without an entry, as after a
// cancel, is ignored apart from a line for a start.
void FileWork::on_get_message(SessionMessage& m) {
    if (const auto* s = std::get_if<core::msg::FileStart>(&m)) {
        auto it = gets_.find(s->id);
        if (it == gets_.end()) return say("início de arquivo sem pedido: {}", s->id);
        Get& g = it->second;
        g.fd = ::open(g.local.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        say("recebendo {}: {} ({} bytes)", s->id, s->name, s->size);
        if (g.fd < 0) say("recebimento {}: não foi possível criar {}", s->id, g.local);
        return;
    }
    if (auto* c = std::get_if<core::msg::FileChunk>(&m)) {
        auto it = gets_.find(c->id);
        if (it == gets_.end()) return;
        Get& g = it->second;
        // Without a local file the bytes are still counted, hashed and acknowledged, so the
        // transfer runs to its end.
        if (g.fd >= 0) {
            std::size_t done = 0;
            // write() may take fewer bytes than offered; the loop continues from where it stopped.
            while (done < c->data.size()) {
                const ssize_t n = ::write(g.fd, c->data.data() + done, c->data.size() - done);
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
        }
        // Must come before the next line, which moves the data away.
        g.received += c->data.size();
        g.hasher->update(std::move(c->data));
        // Acknowledges the total so far: two chunks of 65'536 bytes give 65'536 and then 131'072.
        if (!g.no_acks) urgent(core::msg::FileAck{c->id, g.received});
        return;
    }
    const auto& e = std::get<core::msg::FileEnd>(m);
    auto it = gets_.find(e.id);
    if (it == gets_.end()) return;
    Get& g = it->second;
    const core::files::Digest digest = g.hasher->finish();
    // The comparison affects just the printed word; the local file is kept even when the digests
    // differ.
    say("recebido {}: {} bytes sha256={} {}", e.id, g.received, hex(digest),
        digest == e.sha256 ? "confere" : "não confere");
    if (g.fd >= 0) ::close(g.fd);
    // `g` refers into this entry, so its last use has to come before the erase.
    gets_.erase(it);
    settle();
}

// Puts are only marked, as their tasks wake up and settle themselves; settling them here as well
// would count them twice. Gets and open requests have no task and are settled here.
void FileWork::session_ended() {
    for (auto& [id, w] : puts_) w.modify([](Put& p) { p.ended = true; });
    // Gets and requests get no answer any more: each is done, so that a sync does not wait for it.
    for (auto& [id, g] : gets_) {
        say("recebimento {} incompleto: {} bytes", id, g.received);
        if (g.fd >= 0) ::close(g.fd);
        settle();
    }
    gets_.clear();
    for (std::size_t i = 0; i < requests_.size(); ++i) settle();
    requests_.clear();
    // Closed last, once no more urgent messages are expected from this session.
    wake_.first.close();
}

}  // namespace telvano::technician::files
