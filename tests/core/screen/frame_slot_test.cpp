/*
 * Tests the one-place hand-off between a screen source and the stream: publish_frame replaces the
 * stored picture, next_frame takes it or waits for one, and close_slot ends the waiting. Most slot
 * tests start a take with spawn_take, which records its outcome in a PendingTake, and then poll
 * the context by hand, so the state between two steps can be checked without sleeping. The rest
 * covers the parts around that hand-off: the byte count check for new frames, the wake-up signal
 * on its own, the debug-build rules for published frames, and the handle that stops a capture.
 */
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <thread>

#include "telvano/core/screen/frame.hpp"

using namespace telvano::core;
using namespace telvano::core::screen;

namespace {

// Four bytes a pixel, all set to v; the width is widened first so that the product is not taken in
// 32 bits.
Frame solid(std::uint32_t w, std::uint32_t h, std::uint8_t v) {
    return Frame{Bytes(std::size_t{w} * h * 4, v), w, h};
}

// A context that stays usable across polls once its queue runs empty.
struct Loop {
    asio::io_context io;
    // An io_context stops itself when a poll finds no work left, and then runs nothing more until
    // restart(). The guard counts as work and prevents that; it is declared after io so that it is
    // destroyed first.
    asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
    void poll() { io.poll(); }
    operator asio::io_context&() { return io; }
};

// One pending next_frame call, driven by polling the context (no real waiting).
struct PendingTake {
    // Tells a take that still waits from one that ended with nothing: a closed slot gives done
    // with neither error nor frame, a cancelled take gives done with an error.
    bool done = false;
    std::optional<Frame> frame;
    std::exception_ptr error;
};

// Starts a take whose outcome lands in out, which must outlive the completion. The tests call this
// from outside the context, so nothing runs before the next poll. The cancellation slot is bound
// to the completion handler because co_spawn picks it up from there; by default the coroutine
// reacts to terminal cancellation only, which is why the tests emit that type.
void spawn_take(asio::io_context& io, SlotRef slot, PendingTake& out,
                asio::cancellation_signal* cancel = nullptr) {
    auto handler = [&out](std::exception_ptr e, std::optional<Frame> f) {
        out.done = true;
        out.error = e;
        out.frame = std::move(f);
    };
    if (cancel != nullptr)
        asio::co_spawn(io, next_frame(std::move(slot)),
                       asio::bind_cancellation_slot(cancel->slot(), handler));
    else
        asio::co_spawn(io, next_frame(std::move(slot)), handler);
}

// An exception_ptr can only be inspected by rethrowing it. Null is ruled out first, since
// rethrowing a null pointer is undefined; an exception of another type, or another error code,
// counts as not aborted.
bool aborted(const std::exception_ptr& e) {
    if (!e) return false;
    try {
        std::rethrow_exception(e);
    } catch (const std::system_error& se) {
        return se.code() == asio::error::operation_aborted;
    } catch (...) {
    }
    return false;
}

TEST(FrameNew, ChecksTheByteCount) {
    // The buffer must hold exactly width * height * 4 bytes: 2x2 needs 16, so 15 and 17 are both
    // refused, and a picture with a zero side needs an empty one.
    struct Case {
        std::uint32_t w, h;
        std::size_t bytes;
        bool ok;
    } cases[] = {
        {2, 2, 16, true},
        {2, 2, 15, false},
        {2, 2, 17, false},
        {0, 0, 0, true},
        {0, 5, 0, true},
        // 65,536 * 65,536 * 4 wraps to 0 in 32 bits: the product must be taken in 64.
        {65'536, 65'536, 0, false},
    };
    for (const auto& c : cases) {
        auto f = frame_new(c.w, c.h, Bytes(c.bytes, 7));
        EXPECT_EQ(f.has_value(), c.ok) << c.w << "x" << c.h << " " << c.bytes;
        if (f) {
            EXPECT_EQ(f->width, c.w);
            EXPECT_EQ(f->data.size(), c.bytes);
        } else {
            EXPECT_TRUE(f.error().is(CoreError::Kind::Malformed));
        }
    }
}

TEST(Wake, SignalsWhileNobodyWaitsLeaveOneWakeUp) {
    Loop io;
    detail::Wake wake;
    wake.signal();
    wake.signal();
    wake.signal();
    int woken = 0;
    // The closure is a named local because the coroutine reaches its captures through it and first
    // runs inside poll, when a temporary closure would be gone.
    auto waiter = [&]() -> asio::awaitable<void> {
        co_await wake.wait();
        ++woken;
        co_await wake.wait();
        ++woken;
    };
    asio::co_spawn(io.io, waiter(), asio::detached);
    io.poll();
    EXPECT_EQ(woken, 1);  // the second wait blocks: three signals were one wake-up
    wake.signal();
    io.poll();
    EXPECT_EQ(woken, 2);
}

TEST(Wake, CancelledWaitConsumesNothing) {
    Loop io;
    detail::Wake wake;
    asio::cancellation_signal cancel;
    std::exception_ptr error;
    bool done = false;
    asio::co_spawn(io.io, wake.wait(), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                       done = true;
                       error = e;
                   }));
    io.poll();
    ASSERT_FALSE(done);
    cancel.emit(asio::cancellation_type::terminal);
    io.poll();
    ASSERT_TRUE(done);
    EXPECT_TRUE(aborted(error));

    // Nothing was consumed: a later signal reaches the next wait.
    bool second = false;
    // Set only by a wait that ended without an exception, so an aborted wait cannot pass for a
    // wake-up.
    asio::co_spawn(io.io, wake.wait(), [&](std::exception_ptr e) { second = !e; });
    io.poll();
    EXPECT_FALSE(second);
    wake.signal();
    io.poll();
    EXPECT_TRUE(second);
}

TEST(FrameSlot, ThreePublishesGiveTheThirdPicture) {
    Loop io;
    auto slot = new_slot();
    publish_frame(*slot, solid(2, 2, 1));
    publish_frame(*slot, solid(2, 2, 2));
    publish_frame(*slot, solid(2, 2, 3));
    PendingTake first;
    spawn_take(io, slot, first);
    io.poll();
    ASSERT_TRUE(first.done);
    EXPECT_EQ(first.frame, solid(2, 2, 3));

    // The earlier pictures are gone: the next call waits for a new one.
    PendingTake second;
    spawn_take(io, slot, second);
    io.poll();
    // Even a wake-up left over from the three publishes must not end a take on an empty slot.
    EXPECT_FALSE(second.done);
    publish_frame(*slot, solid(2, 2, 4));
    io.poll();
    ASSERT_TRUE(second.done);
    EXPECT_EQ(second.frame, solid(2, 2, 4));
}

// The base is the picture the changes are counted from. With serial - 1 the rectangles cover just
// the step from the picture before, so pictures with consecutive serials form an unbroken chain.
Frame numbered(std::uint8_t v, std::uint64_t serial, std::vector<Rect> changed) {
    Frame f = solid(2, 2, v);
    f.serial = serial;
    f.base = serial - 1;
    f.changed = std::move(changed);
    return f;
}

// A picture replaced before the stream took it adds its changes to its successor's, and its
// buffer becomes a spare for the source.
TEST(FrameSlot, ReplacedPicturesMergeTheirChangesAndBecomeSpares) {
    Loop io;
    auto slot = new_slot();
    publish_frame(*slot, numbered(1, 5, {{0, 0, 1, 1}}));
    publish_frame(*slot, numbered(2, 6, {{1, 1, 1, 1}}));
    publish_frame(*slot, numbered(3, 7, {{1, 0, 1, 1}}));
    PendingTake taken;
    spawn_take(io, slot, taken);
    io.poll();
    ASSERT_TRUE(taken.done && taken.frame);
    // The merged picture spans the whole chain: 5 counts from 4, 6 from 5 and 7 from 6, so the
    // result is picture 7 counted from 4, with the three rectangles in publishing order.
    EXPECT_EQ(taken.frame->serial, 7u);
    EXPECT_EQ(taken.frame->base, 4u);
    EXPECT_EQ(taken.frame->changed, (std::vector<Rect>{{0, 0, 1, 1}, {1, 1, 1, 1}, {1, 0, 1, 1}}));

    // Spares come back with what they show, at most two of them.
    recycle_frame(*slot, std::move(*taken.frame));
    // Pictures 5 and 6 were replaced and 7 has just been handed back, so three buffers compete for
    // two places. The test fixes how many are kept, not which.
    std::vector<std::uint64_t> spares;
    while (auto spare = take_recycled(*slot)) spares.push_back(spare->serial);
    EXPECT_EQ(spares.size(), 2u);
    EXPECT_FALSE(take_recycled(*slot));

    // A picture that does not say what changed, or follows a gap, makes everything count.
    publish_frame(*slot, numbered(4, 8, {{0, 0, 1, 1}}));
    // This one counts from 9 but replaces 8. The step from 8 to 9 is in neither list, so a merged
    // list would miss changes, and the taken frame must come without one.
    publish_frame(*slot, numbered(5, 10, {{1, 1, 1, 1}}));
    PendingTake gap;
    spawn_take(io, slot, gap);
    io.poll();
    ASSERT_TRUE(gap.done && gap.frame);
    EXPECT_FALSE(gap.frame->changed);
}

// Merged changes are exact only when every picture merged found its own by comparing pixels.
TEST(FrameSlot, MergedChangesAreExactOnlyWhenEachWas) {
    Loop io;
    const struct {
        bool first, second, merged;
    } cases[] = {{true, true, true}, {true, false, false}, {false, true, false}};
    // Runs on across the cases, giving the pairs 1 and 2, 3 and 4, 5 and 6. Within each slot the
    // second picture directly follows the first, so no gap discards the rectangles and only the
    // exact flag differs between cases.
    std::uint64_t serial = 1;
    for (const auto& c : cases) {
        auto slot = new_slot();
        Frame a = numbered(1, serial++, {{0, 0, 1, 1}});
        a.exact = c.first;
        Frame b = numbered(2, serial++, {{1, 1, 1, 1}});
        b.exact = c.second;
        publish_frame(*slot, std::move(a));
        publish_frame(*slot, std::move(b));
        PendingTake taken;
        spawn_take(io, slot, taken);
        io.poll();
        ASSERT_TRUE(taken.done && taken.frame);
        EXPECT_EQ(taken.frame->exact, c.merged) << c.first << c.second;
        EXPECT_EQ(taken.frame->changed, (std::vector<Rect>{{0, 0, 1, 1}, {1, 1, 1, 1}}));
    }
}

// A frame against the frame contract stops a debug build where it is published, naming the rule.
TEST(FrameContract, ABreachStopsTheDebugBuildWhereTheFrameIsPublished) {
    // The threadsafe style runs the test binary again for each death check instead of only
    // forking, which is the more robust choice when other threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* rule;
        void (*spoil)(Frame&);
    };
    // Each entry breaks one rule in an otherwise valid successor of picture 3, which was published
    // with refresh 2. So serial 3 is not above the last one, and refresh 1 is a step down.
    const Case cases[] = {
        {"data is not width", [](Frame& f) { f.data.pop_back(); }},
        {"serial not above", [](Frame& f) { f.serial = 3; }},
        {"base not before serial", [](Frame& f) { f.base = f.serial; }},
        {"exact without changes", [](Frame& f) { f.changed.reset(), f.exact = true; }},
        {"refresh went down", [](Frame& f) { f.refresh = 1; }},
        {"a change outside",
         [](Frame& f) {
             // Covers columns 1 and 2 of a picture that has only columns 0 and 1.
             f.changed->push_back(Rect{1, 0, 2, 1});
         }},
    };
    for (const Case& c : cases) {
        auto slot = new_slot();
        Frame first = numbered(1, 3, {{0, 0, 1, 1}});
        first.refresh = 2;
        publish_frame(*slot, std::move(first));
        Frame next = numbered(2, 4, {{0, 0, 2, 2}});
        next.refresh = 2;
        c.spoil(next);
        // In a debug build the publish runs in a child process whose error output must match the
        // rule text. With NDEBUG the statement simply runs here and no death is expected.
        EXPECT_DEBUG_DEATH(publish_frame(*slot, std::move(next)), c.rule) << c.rule;
    }
}

TEST(FrameSlot, PublishFromAnotherThreadWakesTheWaiter) {
    // A bare context instead of Loop, whose guard would keep run() from ever returning.
    asio::io_context io;
    auto slot = new_slot();
    PendingTake take;
    spawn_take(io, slot, take);
    io.poll();
    ASSERT_FALSE(take.done);
    std::thread source([slot] { publish_frame(*slot, solid(3, 1, 9)); });
    io.run();  // returns once the take has completed
    source.join();
    ASSERT_TRUE(take.done);
    EXPECT_EQ(take.frame, solid(3, 1, 9));
}

TEST(FrameSlot, CloseEndsTheWaitEvenWithAPictureStored) {
    Loop io;
    auto slot = new_slot();
    PendingTake take;
    spawn_take(io, slot, take);
    io.poll();
    ASSERT_FALSE(take.done);
    // The publish and the close both happen before the waiting take runs again, so it wakes to
    // find a picture and a closed slot at once. The close wins, and it is a normal end: no error
    // and no frame.
    publish_frame(*slot, solid(1, 1, 5));
    close_slot(*slot);
    io.poll();
    ASSERT_TRUE(take.done);
    EXPECT_FALSE(take.error);
    EXPECT_FALSE(take.frame.has_value());

    // A picture put after the close is stored but never taken.
    publish_frame(*slot, solid(1, 1, 6));
    PendingTake after;
    spawn_take(io, slot, after);
    io.poll();
    ASSERT_TRUE(after.done);
    EXPECT_FALSE(after.frame.has_value());
}

TEST(FrameSlot, CancelledWaitThenRetryLosesNothing) {
    Loop io;
    auto slot = new_slot();

    // Cancelled while waiting; a picture published afterwards goes to the retry.
    asio::cancellation_signal cancel;
    PendingTake abandoned;
    spawn_take(io, slot, abandoned, &cancel);
    io.poll();
    ASSERT_FALSE(abandoned.done);
    cancel.emit(asio::cancellation_type::terminal);
    io.poll();
    ASSERT_TRUE(abandoned.done);
    EXPECT_TRUE(aborted(abandoned.error));
    publish_frame(*slot, solid(1, 1, 1));
    PendingTake retry;
    spawn_take(io, slot, retry);
    io.poll();
    ASSERT_TRUE(retry.done);
    EXPECT_EQ(retry.frame, solid(1, 1, 1));

    // The picture and the cancellation arrive together: the call gives up without taking it.
    asio::cancellation_signal cancel2;
    PendingTake raced;
    spawn_take(io, slot, raced, &cancel2);
    io.poll();
    ASSERT_FALSE(raced.done);
    // No poll separates the publish from the cancellation, so both are pending when the take
    // resumes. If it moved the picture out before giving up, the picture would be lost and retry2
    // would stay waiting.
    publish_frame(*slot, solid(1, 1, 2));
    cancel2.emit(asio::cancellation_type::terminal);
    io.poll();
    ASSERT_TRUE(raced.done);
    EXPECT_TRUE(aborted(raced.error));
    PendingTake retry2;
    spawn_take(io, slot, retry2);
    io.poll();
    ASSERT_TRUE(retry2.done);
    EXPECT_EQ(retry2.frame, solid(1, 1, 2));
}

TEST(FrameSlot, LosingARaceAgainstATimerKeepsThePicture) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    auto slot = new_slot();
    std::optional<Frame> got;
    auto consumer = [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(io, std::chrono::milliseconds(1));
        // The operator ends with whichever side finishes first and cancels the other; index 1 is
        // the timer, which must win since nothing has been published. Had the cancelled take
        // stayed registered, it could swallow the next picture, and the second next_frame would
        // never return.
        auto first = co_await (next_frame(slot) || timer.async_wait(asio::use_awaitable));
        EXPECT_EQ(first.index(), 1u);
        publish_frame(*slot, solid(1, 1, 8));
        got = co_await next_frame(slot);
    };
    asio::co_spawn(io, consumer(), asio::detached);
    io.run();
    EXPECT_EQ(got, solid(1, 1, 8));
}

TEST(CaptureHandle, StopRunsTheActionOnceAndDroppingRunsNothing) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    { CaptureHandle dropped = stop_flag_closure(flag); }
    EXPECT_FALSE(flag->load());
    CaptureHandle h = stop_flag_closure(flag);
    // One reference is the test's and one the new handle's; the dropped handle has already given
    // back its own without running the action.
    EXPECT_EQ(flag.use_count(), 2);
    h.stop();
    EXPECT_TRUE(flag->load());
    EXPECT_EQ(flag.use_count(), 1);  // the handle released its reference
    EXPECT_FALSE(h.armed());
    h.stop();  // a second stop is a no-op
}

}  // namespace
