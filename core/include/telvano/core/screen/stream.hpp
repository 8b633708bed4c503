#pragma once
// The screen stream of one session: pictures from a capture source become ScreenInfo (on a new size),
// TileBatch and FrameEnd messages, with at most one frame waiting for the technician's FrameAck.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "telvano/core/error.hpp"
#include "telvano/core/wire/messages.hpp"
#include "telvano/core/runtime/queue.hpp"
#include "telvano/core/screen/frame.hpp"

namespace telvano::core::screen::stream {

// Bytes of tile data per TileBatch the session passes.
inline constexpr std::size_t kBatchBudget = 262'144;

namespace control {
// The technician acknowledged frame `seq`.
struct Ack {
    std::uint64_t seq = 0;
    bool operator==(const Ack&) const = default;
};
// The technician asked for a picture with all its tiles.
struct RequestFull {
    bool operator==(const RequestFull&) const = default;
};
}  // namespace control

using StreamControl = std::variant<control::Ack, control::RequestFull>;

struct StreamConfig {
    std::size_t budget = kBatchBudget;
    bool lossy = true;  // JPEG tiles allowed
    std::unique_ptr<CaptureBackend> backend;
    Sender<SessionMessage> out;       // the session's outgoing queue
    Receiver<StreamControl> control;  // fed by the session loop; its closing ends the stream
};

// How a stream ended that did not fail.
enum class Ended {
    Done,            // the control queue closed, or the source closed the slot
    SharingStopped,  // the source closed the slot as the person at this computer stopped the sharing
};
using Outcome = Result<Ended>;

// The stream task. Ended when the control queue closed or the source closed the slot; the source's start
// error; Closed when the outgoing queue closed; Capture when a frame's encoding failed. However it ends
// (cancellation and destruction of the task included) it closes the slot and stops the capture source.
asio::awaitable<Outcome> run(StreamConfig config);

// Waits for room and queues the message; Closed (with a warning) when the queue is closed.
asio::awaitable<Status> send_or_stop(const Sender<SessionMessage>& out, SessionMessage message);

struct FrameJob {
    Frame frame;                     // becomes the next previous picture
    std::vector<EncodedTile> tiles;  // the changed tiles, encoded, in tile order
    bool new_geometry = false;
    std::optional<Frame> spent;      // the previous picture, for the source to write over
};

// The blocking work of one frame: the whole grid when there is no previous picture of the same size or a full
// picture is due, else the changed tiles; encoded on the data-parallel pool.
FrameJob encode_frame_job(Frame frame, std::optional<Frame> prev, bool force_full, bool lossy);

// Cuts a frame's tiles into batches of at most `budget` bytes of tile data; a larger tile goes alone. Order
// kept, nothing split or dropped; no tiles give no batches.
std::vector<std::vector<EncodedTile>> split_batches(std::vector<EncodedTile> tiles, std::size_t budget);

}  // namespace telvano::core::screen::stream
