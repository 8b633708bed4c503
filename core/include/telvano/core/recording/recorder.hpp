#pragma once
// The recorder slot's contract: the events every chat line, notice and media message offers to
// a recording, how a recorder stamps and queues them for its writer thread, and how a
// recording is finished. The file a writer produces is the writer's business.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "telvano/core/error.hpp"
#include "telvano/core/runtime/queue.hpp"
#include "telvano/core/wire/messages.hpp"

namespace telvano::core::recording {

namespace event {
struct Chat {
    std::string text;
    bool from_peer = false;
};
struct Audio {
    AudioChunk chunk;  // still ADPCM
    bool from_customer = false;
};
struct Video {
    VideoFrame frame;  // still JPEG
    bool from_customer = false;
};
struct Notice {
    std::string text;
};
struct End {};
}  // namespace event

// from_customer: the customer's own devices made the media (true), or it came from the
// technician (false).
using RecordingEvent = std::variant<event::Chat, event::Audio, event::Video, event::Notice, event::End>;

// One queued record: the event and the milliseconds since the recording began.
struct Record {
    RecordingEvent event;
    std::uint64_t time_ms = 0;
};

// What a writer thread reports when it ends.
struct WriterTotals {
    std::uint64_t duration_ms = 0;
    std::uint64_t bytes = 0;
};
// The writer: reads records until End or the end of the queue and writes the file. Runs on the
// recorder's own thread; an exception it lets out counts as an unhandled failure.
using Writer = std::move_only_function<Result<WriterTotals>(Receiver<Record>)>;

struct RecordingSummary {
    std::filesystem::path path;
    std::uint64_t duration_ms = 0;
    std::uint64_t bytes = 0;
    std::uint64_t lost = 0;
};

class Recorder {
public:
    // Starts the writer thread on a queue of `capacity` records; Io when it cannot start.
    static Result<Recorder> start(RecordingMode mode, std::filesystem::path path, std::size_t capacity,
                                  Writer writer);

    Recorder(Recorder&& other) noexcept;
    Recorder& operator=(Recorder&&) noexcept;
    // Finishes a recording whose writer is still attached; a failure is logged.
    ~Recorder();

    RecordingMode mode() const { return mode_; }
    const std::filesystem::path& path() const { return path_; }
    std::uint64_t lost() const { return lost_ ? lost_->load() : 0; }
    bool lost_important() const { return lost_important_ && lost_important_->load(); }

private:
    friend void push(Recorder& recorder, RecordingEvent event);
    friend Result<RecordingSummary> finish(Recorder& recorder);

    Recorder() = default;
    void release();

    std::optional<Sender<Record>> events_;
    std::chrono::steady_clock::time_point start_;
    RecordingMode mode_ = RecordingMode::Full;
    std::filesystem::path path_;
    std::shared_ptr<std::atomic<std::uint64_t>> lost_;
    std::shared_ptr<std::atomic<bool>> lost_important_;
    std::optional<std::thread> writer_;
    // The writer's outcome; empty when it ended on an exception.
    std::optional<std::future<std::optional<Result<WriterTotals>>>> outcome_;
};

// Stamps and queues one event without waiting; a full or closed queue counts it as lost. Chat
// lines are left out of a CallOnly recording. Called with the slot's lock held.
void push(Recorder& recorder, RecordingEvent event);
// Queues End, closes the queue, waits for the writer and reports its totals; a writer that
// ended on an exception gives CoreError::Files("a gravação falhou").
Result<RecordingSummary> finish(Recorder& recorder);

// The slot in the call state: empty unless a recorder runs. Shared with the media callbacks.
struct RecorderSlot {
    std::mutex mutex;
    std::optional<Recorder> recorder;  // guarded by mutex
};

// Hands the event to the slot's recorder, if any; drops it otherwise.
void record_event(RecorderSlot& slot, RecordingEvent event);

}  // namespace telvano::core::recording
