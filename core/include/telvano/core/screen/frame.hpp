#pragma once
// Pictures of the screen and how they pass from a capture source to the screen stream: the
// `Frame`, the one-place `FrameSlot` that always holds the newest picture, the `CaptureBackend`
// every source implements and the `CaptureHandle` that stops a running source.

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "telvano/core/error.hpp"
#include "telvano/core/wire/codec.hpp"
#include "telvano/core/wire/messages.hpp"

namespace telvano::core::screen {

// One picture: packed B, G, R, A bytes, rows top to bottom, stride width * 4, no padding. The
// fourth byte is carried as the source delivers it and never interpreted. Moved, never shared.
// Equality is of the pictures alone.
//
// The frame contract, kept by every source and checked in debug builds where a frame is
// published (publish_frame):
// - data.size() == width * height * 4.
// - serial: 0, or the number the source gave this picture; a source's numbers only increase.
//   Only a numbered picture can say what changed.
// - base: the picture `changed` is measured from, numbered before this one (base < serial).
// - changed: rectangles inside the picture; no pixel outside them differs from picture `base`.
//   Absent, or with a serial of 0, the whole picture counts as changed (changes_known).
// - exact: `changed` came from comparing the pixels with picture `base` in whole cells
//   (kCompareCellWidth wide, from the left), not from a system's report of what may have
//   changed, so the tiles it touches are the changed ones and need no compare of their own.
//   Only with `changed`. The capture compares by hashes of the last picture's rows; without
//   `exact` the stream compares the touched tiles with the frame it sent before (cells.hpp).
// - refresh: the number of the last whole-area grab asked for (CaptureHandle::refresh) that was
//   made, whole, at or before this picture; it never decreases.
struct Frame {
    Bytes data;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t serial = 0;
    std::uint64_t base = 0;
    std::optional<std::vector<Rect>> changed{};
    bool exact = false;
    std::uint64_t refresh = 0;

    bool operator==(const Frame& o) const { return width == o.width && height == o.height && data == o.data; }
};

// The width of the cells an exact frame's changes are made of: that of the stream's tiles, so
// a changed cell lies in one tile.
inline constexpr std::uint32_t kCompareCellWidth = 64;

// Whether `cur` says exactly what changed since `prev`.
inline bool changes_known(const Frame& prev, const Frame& cur) {
    return cur.changed.has_value() && prev.serial != 0 && cur.base == prev.serial;
}

// The frame over `data`, or Malformed when its length is not width * height * 4.
Result<Frame> frame_new(std::uint32_t width, std::uint32_t height, Bytes data);

namespace detail {

// A wake-up signal with at most one pending wake-up, for one waiter at a time. signal() is
// safe from any thread; a signal while nobody waits is kept for the next wait.
class Wake {
public:
    Wake() = default;
    Wake(const Wake&) = delete;
    Wake& operator=(const Wake&) = delete;

    void signal();
    // Completes on the next signal (or at once on a pending one). Cancellable: a cancelled wait
    // throws operation_aborted and consumes nothing.
    asio::awaitable<void> wait();

private:
    struct Waiter;
    struct CancelWait;

    std::mutex mutex_;
    bool pending_ = false;
    Waiter* waiter_ = nullptr;
};

}  // namespace detail

// The mailbox between one capture source and the stream: it holds at most the newest picture,
// so a slow stream makes pictures overwrite each other instead of piling up.
class FrameSlot {
public:
    FrameSlot() = default;
    FrameSlot(const FrameSlot&) = delete;
    FrameSlot& operator=(const FrameSlot&) = delete;

    bool is_closed() const { return closed_.load(std::memory_order_acquire); }
    // Whether the source closed it because the person at this computer stopped the sharing.
    bool sharing_stopped() const { return sharing_stopped_.load(std::memory_order_acquire); }
    // Whether next_frame would complete at once (closed, or a picture waiting).
    bool ready() const;

private:
    friend void publish_frame(FrameSlot& slot, Frame frame);
    friend void close_slot(FrameSlot& slot);
    friend void stop_sharing(FrameSlot& slot);
    friend asio::awaitable<std::optional<Frame>> next_frame(std::shared_ptr<FrameSlot> slot);
    friend void recycle_frame(FrameSlot& slot, Frame frame);
    friend std::optional<Frame> take_recycled(FrameSlot& slot);

    mutable std::mutex mutex_;
    std::optional<Frame> frame_;
    std::vector<Frame> spare_;        // pictures the stream is done with, for the source to write over
    std::uint64_t last_serial_ = 0;   // of the last numbered picture published
    std::uint64_t last_refresh_ = 0;  // of the last picture published
    std::atomic<bool> closed_{false};
    std::atomic<bool> sharing_stopped_{false};
    detail::Wake wake_;
};

using SlotRef = std::shared_ptr<FrameSlot>;

inline SlotRef new_slot() {
    return std::make_shared<FrameSlot>();
}

// Replaces the picture not yet taken (if any) and wakes the stream. The only way a source
// delivers a picture; never blocks longer than the slot's lock, stores even after close. A
// replaced picture's changes are added to the new one's, so what the stream takes still says
// what changed since the picture it took before; the replaced buffer becomes a spare. In debug
// builds a frame that breaks the frame contract (above) stops the process, naming the rule.
void publish_frame(FrameSlot& slot, Frame frame);
// Hands a picture the stream no longer reads back to its source, whose next picture may be
// written over it; at most a couple are kept.
void recycle_frame(FrameSlot& slot, Frame frame);
// A spare picture (with the serial of what it still shows), if any. Only the source calls it;
// the buffer is the caller's alone from here on.
std::optional<Frame> take_recycled(FrameSlot& slot);
// Marks the slot closed for good and wakes the stream.
void close_slot(FrameSlot& slot);
// The source's close when the person at this computer stopped the sharing (the desktop's own
// control for it): the stream ends saying so, and the session ends with it.
void stop_sharing(FrameSlot& slot);
// The next picture, absent once the slot is closed (even when a picture is still stored). Only
// the stream calls it, one call at a time. Abandoning a pending call (cancellation) loses
// neither a stored picture nor a pending wake-up.
asio::awaitable<std::optional<Frame>> next_frame(SlotRef slot);

// A running capture as a one-shot stop action that may move to another thread. stop() runs the
// action once; destroying the handle without stop() stops nothing.
//
// A source whose pictures may miss a change (one that grabs only where the system reported
// damage) also takes refresh requests: refresh(n) returns at once, and the source then grabs its
// whole area and publishes that picture, and every later one, with `refresh` n. So does a source
// whose pictures stop for a while (its stream being renewed): its answer says whether it takes
// the request, the first picture after the pause being the one that answers it.
class CaptureHandle {
public:
    using Refresh = std::move_only_function<bool(std::uint64_t)>;

    CaptureHandle() = default;
    explicit CaptureHandle(std::move_only_function<void()> stop, Refresh refresh = nullptr)
        : stop_(std::move(stop)), refresh_(std::move(refresh)) {}

    void stop() {
        refresh_ = nullptr;
        if (auto f = std::exchange(stop_, nullptr)) f();
    }
    bool armed() const { return static_cast<bool>(stop_); }
    // Asks for grab number `request` (increasing); false when the source does not take it, its
    // pictures being whole grabs already and still coming.
    bool refresh(std::uint64_t request) { return refresh_ && refresh_(request); }

private:
    std::move_only_function<void()> stop_;
    Refresh refresh_;
};

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// The handle of a thread-based source: sets the flag (without waiting for the thread, which sees
// it at its next pass) and releases its reference to it.
CaptureHandle stop_flag_closure(StopFlag flag);

// A capture source. start() is called once, on the boxed object, which the caller releases
// right after: what keeps running must not depend on it. A source captures on a thread (or
// system callback) of its own, delivers every picture with publish_frame, checks its stop flag
// and the slot's closed flag at least once per pass, closes the slot when it ends for a reason of
// its own, and returns Capture (with nothing left running) when it cannot start.
class CaptureBackend {
public:
    virtual ~CaptureBackend() = default;
    virtual Result<CaptureHandle> start(SlotRef slot) && = 0;
};

}  // namespace telvano::core::screen
