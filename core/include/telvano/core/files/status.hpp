#pragma once
// The transfer list: one line per transfer id this host has seen, in the order they were added,
// shared by the host, every session's transfer tasks and the window behind one mutex.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

namespace telvano::core {

enum class TransferDirection : std::uint8_t { Receiving = 0, Sending = 1 };

namespace outcome {
struct Running {
    bool operator==(const Running&) const = default;
};
struct Done {
    bool operator==(const Done&) const = default;
};
struct Failed {
    std::string text;
    bool operator==(const Failed&) const = default;
};
struct Cancelled {
    bool operator==(const Cancelled&) const = default;
};
}  // namespace outcome

using TransferOutcome = std::variant<outcome::Running, outcome::Done, outcome::Failed, outcome::Cancelled>;

struct TransferStatus {
    std::string name;
    TransferOutcome outcome;
    std::uint64_t size = 0;
    std::uint64_t transferred = 0;
    std::uint32_t id = 0;
    TransferDirection direction = TransferDirection::Receiving;
    // Tells this line from a later one with the same id, so that a task that outlives its line
    // never writes over the line of the transfer that replaced it.
    std::uint64_t serial = 0;
    // Where the file is on this computer: as saved once received (its name may differ from the
    // one announced), or the file sent. Empty until known.
    std::string path;

    bool running() const { return std::holds_alternative<outcome::Running>(outcome); }
};

// The lines a list keeps: a flood of new ids ends the oldest finished lines, never a running
// one (the handler admits only a few at once).
inline constexpr std::size_t kMaxStatusLines = 256;

struct TransferList {
    std::mutex mu;
    std::vector<TransferStatus> lines;  // guarded by mu
    std::uint64_t next_serial = 1;      // guarded by mu
};

using SharedTransferList = std::shared_ptr<TransferList>;

inline SharedTransferList make_transfer_list() {
    return std::make_shared<TransferList>();
}

// The list locked for one update or one read.
struct LockedTransferList {
    std::unique_lock<std::mutex> lock;
    TransferList& list;

    std::vector<TransferStatus>& lines() { return list.lines; }
};

inline LockedTransferList lock_list(TransferList& list) {
    return LockedTransferList{std::unique_lock(list.mu), list};
}

namespace files {

// With the list locked: drops every line of `id`, whatever its direction, and appends a new
// Running line for it, its name cut to one file name; past kMaxStatusLines the oldest finished
// line goes. Returns the new line's serial.
std::uint64_t add_status_line(TransferList& list, std::uint32_t id, std::string name,
                              TransferDirection direction, std::uint64_t size);

// With the list locked: the outcome of the first line of `id`; Done also makes `transferred`
// equal to `size`. Nothing changes when there is no such line.
void set_status_outcome(TransferList& list, std::uint32_t id, TransferOutcome outcome);

// With the list locked: the lines still Running, both directions together.
std::size_t running_count(const TransferList& list);

// One task's own line: every update locks the list for that step only and touches the line only
// while it is still the one the task was given.
class StatusLine {
public:
    StatusLine(SharedTransferList list, std::uint32_t id, std::uint64_t serial)
        : list_(std::move(list)), id_(id), serial_(serial) {}

    std::uint32_t id() const { return id_; }
    const SharedTransferList& list() const { return list_; }

    void set_size(std::uint64_t size) const;
    void set_transferred(std::uint64_t n) const;
    void set_outcome(TransferOutcome outcome) const;
    void set_path(std::string path) const;

private:
    TransferStatus* find(TransferList& list) const;

    SharedTransferList list_;
    std::uint32_t id_;
    std::uint64_t serial_;
};

}  // namespace files
}  // namespace telvano::core
