#pragma once
// Receiving a file from the technician: written under the final name plus ".part", hashed as
// it arrives, acknowledged chunk by chunk and renamed to a free final name only once its size
// and SHA-256 match.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "telvano/core/error.hpp"
#include "telvano/core/files/file_hash.hpp"
#include "telvano/core/files/status.hpp"
#include "telvano/core/runtime/queue.hpp"
#include "telvano/core/wire/messages.hpp"

namespace telvano::core {

namespace incoming {
struct Chunk {
    Bytes data;
};
struct End {
    files::Digest sha256{};
};
struct Cancel {
    std::string reason;
};
}  // namespace incoming

// One item of an open incoming transfer's queue.
using IncomingEvent = std::variant<incoming::Chunk, incoming::End, incoming::Cancel>;

namespace files {

// The state of one file being received; only its task touches it. The temporary file is held
// open with an exclusive flock for as long as this lives, so no other transfer writes into it.
class IncomingFile {
public:
    IncomingFile(std::filesystem::path temp, std::filesystem::path final_path, std::string name, int fd,
                 std::uint64_t size);
    IncomingFile(IncomingFile&& o) noexcept;
    IncomingFile& operator=(IncomingFile&&) = delete;
    ~IncomingFile();

    const std::filesystem::path& temp_path() const { return temp_path_; }
    const std::filesystem::path& final_path() const { return final_path_; }
    std::uint64_t received() const { return received_; }
    std::uint64_t size() const { return size_; }

private:
    friend Status write_chunk(IncomingFile& file, ByteView data);
    friend Status write_unhashed(IncomingFile& file, ByteView data);
    friend void hash_written(IncomingFile& file, ByteView data);
    friend Result<std::filesystem::path> finish_incoming(IncomingFile file, const Digest& digest);
    friend void discard_incoming(IncomingFile file);

    std::filesystem::path temp_path_;
    std::filesystem::path final_path_;
    std::string name_;  // the cleaned name the final name was chosen from
    int fd_ = -1;
    FileHasher hasher_;
    std::uint64_t received_ = 0;
    std::uint64_t size_ = 0;
};

// Creates `dest_dir` when needed, chooses the final name from the cleaned `name` and opens its
// temporary file.
Result<IncomingFile> open_incoming(const std::filesystem::path& dest_dir, std::string_view name,
                                   std::uint64_t size);
Status write_chunk(IncomingFile& file, ByteView data);
// write_chunk in two steps, so that a chunk's acknowledgement can leave once it is on disk and
// its hashing overlaps the way back: the write and count, then the hash of the same bytes.
// Every written chunk is hashed, in order, before finish_incoming.
Status write_unhashed(IncomingFile& file, ByteView data);
void hash_written(IncomingFile& file, ByteView data);
// Checks size and digest, flushes and gives the file a final name that nothing holds; the name
// it got.
Result<std::filesystem::path> finish_incoming(IncomingFile file, const Digest& digest);
// Removes the temporary file; a failing removal is ignored.
void discard_incoming(IncomingFile file);

struct ReceiveJob {
    std::uint32_t id = 0;
    std::string name;  // as the technician announced it
    std::uint64_t size = 0;
    std::filesystem::path dest_dir;
    Receiver<IncomingEvent> events;
    Sender<SessionMessage> outgoing;
    StatusLine line;  // added when the transfer was admitted
};

// The task body: blocks on its queue and on the reply queue; runs on the blocking pool.
void receive(ReceiveJob job);
// Starts receive() on the blocking pool and returns at once.
void spawn_receive(ReceiveJob job);

}  // namespace files
}  // namespace telvano::core
