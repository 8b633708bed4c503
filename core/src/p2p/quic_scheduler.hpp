#pragma once
// When the QUIC driver's work runs. Everything happens in entries: a handler of the driver's
// on its strand (a read, a timer, a caller's request). What an entry asks for is done once at
// its end: first the stream operations it completed go on (on this thread, when they run on
// the driver's context), then one flush and the expiry if it is due; what they start in turn is
// taken in the same loop, so the stack never deepens. Asked for outside an entry, the work is
// posted to the strand as an entry of its own, at most one of each kind at a time.

#include <asio/execution_context.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <system_error>

#include "telvano/core/p2p/quic.hpp"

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

    Scheduler(Driver& driver, const asio::execution_context* context) : driver_(driver), context_(context) {}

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
    // Whether a flush is on its way; the timer is set after it.
    bool flush_coming() const { return wanted_[index(Work::Flush)] || posted_[index(Work::Flush)]; }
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
    const asio::execution_context* context_;
    int depth_ = 0;          // entries running, nested
    bool settling_ = false;  // the end of the outermost entry is running
    // Work wanted by the running entry, and work posted from outside entries.
    bool wanted_[2] = {false, false};
    bool posted_[2] = {false, false};
    std::deque<Completed> completed_;
};

}  // namespace telvano::core::quic::detail
