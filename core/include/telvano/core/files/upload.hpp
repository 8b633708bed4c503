#pragma once
// Sending a file the technician asked for: announced with FileStart, streamed in chunks with at
// most 512 KiB unacknowledged, closed with FileEnd and its SHA-256, done once every byte was
// acknowledged.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "telvano/core/error.hpp"
#include "telvano/core/files/status.hpp"
#include "telvano/core/runtime/queue.hpp"
#include "telvano/core/wire/messages.hpp"

namespace telvano::core::files {

inline constexpr std::size_t kChunkSize = 65'536;
// A new chunk is read only while at most this many bytes are unacknowledged.
inline constexpr std::uint64_t kInFlightLimit = 524'287;

struct UploadJob {
    std::uint32_t id = 0;
    std::string path;  // as the technician gave it
    std::string name;  // the name announced and shown in the list
    std::optional<std::string> dest_dir;
    Receiver<std::uint64_t> acks;
    std::shared_ptr<std::atomic<bool>> cancel;  // a cancel sets it, then ends `acks`
    Sender<SessionMessage> outgoing;
    StatusLine line;  // added when the upload was admitted
};

// The line Failed with the error's text, and FileCancel with the same text (dropped when the
// session is over).
void fail_upload(const UploadJob& job, const CoreError& error);

// The task body: blocks on the reply queue and on its acknowledgements; runs on the blocking
// pool.
void upload(UploadJob job);
// Starts upload() on the blocking pool and returns at once.
void spawn_upload(UploadJob job);

}  // namespace telvano::core::files
