/*
 * Passes captured frames from a producer to a consumer through a slot that holds only the newest
 * one. Publishing over a frame nobody took replaces it, merges the two change lists where they
 * join up, and keeps the old buffer as a spare for the producer to reuse. The consumer's
 * next_frame() takes the frame or sleeps on a Wake, which remembers one signal sent while nobody
 * waits. Frames, serials and spares are guarded by the slot's mutex, the waiter by the Wake's own;
 * closing is an atomic flag followed by a signal.
 */
#include "telvano/core/screen/frame.hpp"

#include <algorithm>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace telvano::core::screen {

Result<Frame> frame_new(std::uint32_t width, std::uint32_t height, Bytes data) {
    // Widened before multiplying: in 32 bits 65536 x 65536 x 4 would wrap to zero and match empty
    // data.
    if (std::uint64_t{width} * height * 4 != data.size()) return fail(CoreError::malformed());
    return Frame{std::move(data), width, height};
}

namespace detail {

// The wait parks on a timer that never expires, owned by the waiting coroutine frame: a signal
// or a cancellation cancels it under the mutex (so the timer is never touched from two threads
// at once), and the timer service owns the parked handler, so shutting the runtime down destroys
// a waiting coroutine instead of leaking it.
struct Wake::Waiter {
    Wake& wake;
    asio::steady_timer timer;
    bool woken = false;

    Waiter(Wake& w, const asio::any_io_executor& ex)
        : wake(w), timer(ex, asio::steady_timer::time_point::max()) {}
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    // Unregisters a waiter whose coroutine is destroyed mid-wait, so a later signal() does not
    // touch a dead timer.
    ~Waiter() {
        std::lock_guard lock(wake.mutex_);
        if (wake.waiter_ == this) wake.waiter_ = nullptr;
    }
};

struct Wake::CancelWait {
    Wake* wake;
    Waiter* waiter;

    void operator()(asio::cancellation_type_t type) {
        if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                     asio::cancellation_type::total)) == asio::cancellation_type::none)
            return;
        std::lock_guard lock(wake->mutex_);
        // signal() clears waiter_ first when it wins the race, so the wake-up stands and the
        // cancellation does nothing here.
        if (wake->waiter_ != waiter) return;  // already woken
        wake->waiter_ = nullptr;
        waiter->timer.cancel();
    }
};

void Wake::signal() {
    std::lock_guard lock(mutex_);
    if (waiter_ != nullptr) {
        // Cancelling the timer gives its handler the same error for a signal and for a
        // cancellation; this flag is what tells them apart.
        waiter_->woken = true;
        waiter_->timer.cancel();
        waiter_ = nullptr;
    } else {
        // Signals sent while nobody waits collapse into one, so a waiter must check the state
        // again rather than count wake-ups.
        pending_ = true;
    }
}

// One waiter at a time: waiter_ holds a single pointer, and a second concurrent wait would
// displace the first.
asio::awaitable<void> Wake::wait() {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    Waiter w(*this, ex);
    auto initiate = [this, &w](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::lock_guard lock(mutex_);
        if (pending_) {
            pending_ = false;
            auto handler_ex = asio::get_associated_executor(handler, w.timer.get_executor());
            // Posted rather than called, so the coroutine does not resume inside its own
            // initiation with the mutex held.
            asio::post(handler_ex, [h = std::move(handler)]() mutable { std::move(h)(std::error_code{}); });
            return;
        }
        // Registered under the same lock that tested pending_, so no signal can slip in between
        // and be missed.
        waiter_ = &w;
        if (slot.is_connected()) slot.template emplace<CancelWait>(CancelWait{this, &w});
        w.timer.async_wait([this, &w, h = std::move(handler)](std::error_code) mutable {
            // The slot's handler points at `w`, which dies once the coroutine resumes, so it is
            // removed first.
            asio::get_associated_cancellation_slot(h).clear();
            bool woken;
            {
                std::lock_guard lock(mutex_);
                woken = w.woken;
                if (waiter_ == &w) waiter_ = nullptr;
            }
            std::move(h)(woken ? std::error_code{} : std::error_code(asio::error::operation_aborted));
        });
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code)>(initiate,
                                                                                        asio::use_awaitable);
}

}  // namespace detail

bool FrameSlot::ready() const {
    // Closed counts as ready because next_frame() then returns at once, with nothing.
    if (is_closed()) return true;
    std::lock_guard lock(mutex_);
    return frame_.has_value();
}

namespace {

constexpr std::size_t kMaxSpares = 2;
// Past this many rectangles a merged change list gives way to "everything changed".
constexpr std::size_t kMaxChangedRects = 1024;

void keep_spare(std::vector<Frame>& spares, Frame frame) {
    if (spares.size() >= kMaxSpares || frame.data.empty()) return;
    // The change details describe the old picture and must not travel with the buffer into its
    // next use.
    frame.changed.reset();
    frame.exact = false;
    spares.push_back(std::move(frame));
}

#ifndef NDEBUG
[[noreturn]] void contract_broken(const char* rule) {
    std::fprintf(stderr, "telvano: frame published against the frame contract: %s\n", rule);
    std::abort();
}

// Serial 0 is exempt from the order checks, while `refresh` may repeat but not fall.
void check_contract(const Frame& f, std::uint64_t last_serial, std::uint64_t last_refresh) {
    if (f.data.size() != std::uint64_t{f.width} * f.height * 4)
        contract_broken("data is not width * height * 4");
    if (f.serial != 0 && f.serial <= last_serial) contract_broken("serial not above the last one");
    if (f.serial != 0 && f.changed && f.base >= f.serial) contract_broken("base not before serial");
    if (f.exact && !f.changed) contract_broken("exact without changes");
    if (f.refresh < last_refresh) contract_broken("refresh went down");
    if (f.changed)
        for (const Rect& r : *f.changed)
            if (std::uint64_t{r.x} + r.w > f.width || std::uint64_t{r.y} + r.h > f.height)
                contract_broken("a change outside the picture");
}
#endif

}  // namespace

void publish_frame(FrameSlot& slot, Frame frame) {
    {
        std::lock_guard lock(slot.mutex_);
#ifndef NDEBUG
        check_contract(frame, slot.last_serial_, slot.last_refresh_);
#endif
        if (frame.serial != 0) slot.last_serial_ = frame.serial;
        slot.last_refresh_ = frame.refresh;
        if (slot.frame_) {
            Frame& old = *slot.frame_;
            // The lists join only if the new one starts where the waiting frame ended. Waiting
            // serial 5 with base 4, then serial 6 with base 5, gives serial 6 with base 4 and both
            // lists. With base 3 the new frame loses its list, since changes could be missing from
            // it.
            if (frame.changed && old.changed && frame.base == old.serial && old.serial != 0 &&
                old.changed->size() + frame.changed->size() <= kMaxChangedRects) {
                frame.changed->insert(frame.changed->begin(), old.changed->begin(), old.changed->end());
                frame.base = old.base;
                frame.exact = frame.exact && old.exact;
            } else {
                frame.changed.reset();
                frame.exact = false;
            }
            // Keeps the higher refresh value of a frame that nobody took.
            frame.refresh = std::max(frame.refresh, old.refresh);
            keep_spare(slot.spare_, std::move(old));
        }
        slot.frame_ = std::move(frame);
    }
    slot.wake_.signal();
}

void recycle_frame(FrameSlot& slot, Frame frame) {
    std::lock_guard lock(slot.mutex_);
    keep_spare(slot.spare_, std::move(frame));
}

// The spare still has its old size and pixels, so the caller must check the dimensions and
// overwrite the data.
std::optional<Frame> take_recycled(FrameSlot& slot) {
    std::lock_guard lock(slot.mutex_);
    if (slot.spare_.empty()) return std::nullopt;
    Frame f = std::move(slot.spare_.back());
    slot.spare_.pop_back();
    return f;
}

void stop_sharing(FrameSlot& slot) {
    // Stored before closed_, so a reader that sees the slot closed through an acquire load also
    // sees that sharing stopped.
    slot.sharing_stopped_.store(true, std::memory_order_release);
    close_slot(slot);
}

void close_slot(FrameSlot& slot) {
    slot.closed_.store(true, std::memory_order_release);
    slot.wake_.signal();
}

asio::awaitable<std::optional<Frame>> next_frame(SlotRef slot) {
    for (;;) {
        // Checked before the frame: one still waiting when the slot closes is not delivered.
        if (slot->is_closed()) co_return std::nullopt;
        {
            std::unique_lock lock(slot->mutex_);
            if (slot->frame_) {
                std::optional<Frame> taken = std::exchange(slot->frame_, std::nullopt);
                lock.unlock();
                co_return taken;
            }
        }
        // May return for a frame already taken: publishing while nobody waits leaves a signal
        // behind. The loop then finds the slot empty and waits again.
        co_await slot->wake_.wait();
        // A wake-up that arrived together with a cancellation is given back, so the retry after
        // an abandoned call still sees it.
        asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) {
            slot->wake_.signal();
            throw std::system_error(asio::error::operation_aborted);
        }
    }
}

// The closure drops its hold on the flag after setting it, so it must run at most once.
CaptureHandle stop_flag_closure(StopFlag flag) {
    return CaptureHandle([flag = std::move(flag)]() mutable {
        flag->store(true, std::memory_order_release);
        flag.reset();
    });
}

}  // namespace telvano::core::screen
