#pragma once
// The technician's file steps: listings, transfers both ways (put keeps at most 512 KiB
// unacknowledged; received chunks are acknowledged ahead of any queued data), file operations,
// cancellation, a wait for everything outstanding, and faults a host must survive. One line per
// reply or outcome, with the SHA-256 of what was received.

#include <asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "telvano/core/files/file_hash.hpp"
#include "telvano/core/runtime/queue.hpp"
#include "telvano/core/runtime/watch.hpp"
#include "telvano/core/wire/messages.hpp"

namespace telvano::technician::files {

enum class FileFault {
    None,
    OversizeChunk,  // the first chunk 65,537 bytes long
    ExtraBytes,     // one byte more than announced
    ShortFile,      // ten bytes fewer than announced
    BadHash,        // a FileEnd with one bit of the digest flipped
    NoAcks,         // received chunks are never acknowledged
    Stall,          // put stops after its first chunk and waits
};

namespace fstep {
struct List {
    std::optional<std::string> path;
};
struct Put {
    std::string local;
    std::optional<std::string> dest;
};
struct Get {
    std::string remote;
    std::string local;
};
struct Op {
    core::FileOp op;
};
struct Cancel {
    std::uint32_t id = 0;
};
// Waits until every request has its reply and every transfer its outcome.
struct Sync {
    std::chrono::milliseconds limit{30'000};
};
struct Fault {
    FileFault fault = FileFault::None;
};
// `count` listings of one folder in a row, without waiting for their replies.
struct ListBurst {
    std::size_t count = 0;
    std::optional<std::string> path;
};
// One request whose path (the folder of mkdir, cp and mv) is `bytes` long: "/" then "ç"s.
struct LongPath {
    std::string kind;  // ls, get, mkdir, cp, mv, rename, rm
    std::size_t bytes = 0;
};
}  // namespace fstep

using FileStep = std::variant<fstep::List, fstep::Put, fstep::Get, fstep::Op, fstep::Cancel, fstep::Sync,
                              fstep::Fault, fstep::ListBurst, fstep::LongPath>;

// Splits at `sep` where it is not escaped with a backslash; the escapes stay.
std::vector<std::string_view> split_escaped(std::string_view s, char sep);
// "\," "\:" "\\" back to the character.
std::string unescape(std::string_view s);

// None when the item is no file step; else the step or the error text.
std::optional<std::variant<FileStep, std::string>> parse_file_step(std::string_view item);

// The file side of one session. Shared by the script, the receiving loop and the transfers it
// starts (which run as tasks of their own).
// SHA-256 of a transfer on a thread of its own, so that the tool's event-loop thread only
// moves, seals and opens the bytes: one end of a transfer must not be slower than the host.
// Chunks are hashed in the order given; a few wait at most, then update waits for room.
class HashThread {
public:
    HashThread();
    HashThread(const HashThread&) = delete;
    HashThread& operator=(const HashThread&) = delete;
    ~HashThread();

    void update(core::Bytes data);
    // The digest of everything given; the thread has ended then.
    core::files::Digest finish();

private:
    void run();

    std::mutex mu_;
    std::condition_variable changed_;
    std::deque<core::Bytes> chunks_;
    bool last_ = false;
    core::files::Digest digest_{};
    std::thread thread_;
};

class FileWork : public std::enable_shared_from_this<FileWork> {
public:
    // `send` queues one message behind everything already queued.
    using SendFn = std::function<asio::awaitable<bool>(core::SessionMessage)>;
    explicit FileWork(SendFn send);

    // Runs one step; false when the script must fail.
    asio::awaitable<bool> run(const FileStep& step);
    // Takes a message of the host that belongs to the file work; false for any other.
    bool on_message(core::SessionMessage& m);
    // Acknowledgements to send before anything else, and the wait for the next one. Queued
    // without waiting, so the receiving loop never stalls behind requests the host holds back.
    void urgent(core::SessionMessage m);
    std::optional<core::SessionMessage> take_urgent();
    asio::awaitable<void> urgent_wait();
    // The session is over: waiting transfers end, unfinished ones are reported, and nothing is
    // left for a sync to wait for.
    void session_ended();

private:
    struct Put {
        std::uint64_t acked = 0;
        std::optional<std::string> cancelled;  // the host's reason
        bool ended = false;
        bool finished = false;  // every byte acknowledged and "enviado" said
    };
    struct Get {
        std::string local;
        int fd = -1;
        std::unique_ptr<HashThread> hasher = std::make_unique<HashThread>();
        std::uint64_t received = 0;
        bool no_acks = false;
    };

    asio::awaitable<bool> list(std::optional<std::string> path);
    asio::awaitable<bool> request_op(core::FileOp op);
    asio::awaitable<bool> request_get(std::string remote, std::string local);
    asio::awaitable<bool> long_path(const fstep::LongPath& step);

    // Opens the file and announces it, then leaves the data to a task of its own.
    asio::awaitable<void> start_put(std::uint32_t id, fstep::Put step, FileFault fault);
    static asio::awaitable<void> put_data(std::shared_ptr<FileWork> self, std::uint32_t id, int fd,
                                          FileFault fault);
    asio::awaitable<void> put_body(std::uint32_t id, int fd, FileFault fault);
    void settle();
    void on_get_message(core::SessionMessage& m);

    SendFn send_;
    std::uint32_t next_id_ = 1;
    std::uint32_t next_req_ = 1;
    FileFault fault_ = FileFault::None;
    std::map<std::uint32_t, core::WatchSender<Put>> puts_;
    std::map<std::uint32_t, Get> gets_;
    std::map<std::uint32_t, bool> requests_;  // listings and operations awaiting their reply
    std::pair<core::WatchSender<std::size_t>, core::WatchReceiver<std::size_t>> pending_;
    std::deque<core::SessionMessage> urgent_;
    std::pair<core::Sender<std::monostate>, core::Receiver<std::monostate>> wake_;
};

}  // namespace telvano::technician::files
