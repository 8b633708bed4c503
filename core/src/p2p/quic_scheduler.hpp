#pragma once
// When the QUIC driver's work runs. Everything happens in entries: a handler of the driver's
// on its strand (a read, a timer, a caller's request, a deadline). What an entry asks for is
// done once at its end: first the stream operations it completed are handed their results
// (posted to their callers' executors, which never run on the driver's thread), then one flush
// and the expiry if it is due; what they start in turn is taken in the same loop, so the stack
// never deepens. Asked for outside an entry, the work is posted to the strand as an entry of its
// own, at most one of each kind at a time. The wake-up for the expiry is set after the last
// flush of an entry.

#include <cstddef>
#include <deque>
#include <memory>
#include <system_error>

#include "telvano/core/p2p/quic_types.hpp"

namespace telvano::core::quic::detail {

enum class Work { Flush, Expiry };

class Scheduler {
public:
    // What the scheduled work is: the driver itself.
    class Driver {
    public:
        virtual void run(Work w) = 0;
        // Posts `Scheduler::run_posted(w)` to the strand, keeping the driver alive.
        virtual void post(Work w) = 0;

    protected:
        ~Driver() = default;
    };

    explicit Scheduler(Driver& driver) : driver_(driver) {}

    // Runs `f` as an entry, then the work it left.
    template <class F>
    void entry(F&& f) {
        ++depth_;
        f();
        --depth_;
        settle();
    }
    // The entry a posted `post(w)` runs.
    void run_posted(Work w);

    // A flush, or the expiry (which flushes too), at the end of this entry or posted.
    void want(Work w);
    // Sets the wake-up for the expiry with `arm()`, unless a flush is on its way: that one sets
    // it when it is done. `arm()` returns false for an expiry already due, which then runs at the
    // end of this entry, or next on the strand, without a round through the timer.
    template <class Arm>
    void set_timer(Arm&& arm) {
        if (wanted_[index(Work::Flush)] || posted_[index(Work::Flush)]) return;
        if (!arm()) want(Work::Expiry);
    }
    // Hands a stream operation its result: inside an entry after the entry's work, else now.
    void complete(std::shared_ptr<PendingIo> op, std::error_code ec, std::size_t n);

private:
    static constexpr std::size_t index(Work w) { return w == Work::Flush ? 0 : 1; }
    bool inside() const { return depth_ > 0 || settling_; }
    void settle();
    void post(Work w);

    struct Completed {
        std::shared_ptr<PendingIo> op;
        std::error_code ec;
        std::size_t n;
    };

    Driver& driver_;
    int depth_ = 0;          // entries running, nested
    bool settling_ = false;  // the end of the outermost entry is running
    // Work wanted by the running entry, and work posted from outside entries.
    bool wanted_[2] = {false, false};
    bool posted_[2] = {false, false};
    std::deque<Completed> completed_;
};

}  // namespace telvano::core::quic::detail
