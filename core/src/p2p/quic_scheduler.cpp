/*
 * Defers a driver's flushes, expiries and finished operations to the end of the outermost entry,
 * or posts or finishes them directly when none runs. Requests only set flags or queue results, and
 * settle() drains them in one loop. The flags and the queue have no lock, so calls must not
 * overlap.
 */
#include "quic_scheduler.hpp"

namespace telvano::core::quic::detail {

void Scheduler::want(Work w) {
    if (inside()) {
        wanted_[index(w)] = true;
    } else {
        post(w);
    }
}

void Scheduler::post(Work w) {
    if (posted_[index(w)]) return;
    posted_[index(w)] = true;
    driver_.post(w);
}

void Scheduler::run_posted(Work w) {
    // Cleared before the work runs: set_timer() arms nothing while a flush counts as posted.
    posted_[index(w)] = false;
    entry([&] { driver_.run(w); });
}

void Scheduler::complete(std::shared_ptr<PendingIo> op, std::error_code ec, std::size_t n) {
    if (inside()) {
        completed_.push_back({std::move(op), ec, n});
    } else {
        op->finish(ec, n);
    }
}

void Scheduler::settle() {
    if (inside()) return;
    settling_ = true;
    // Bursts taken in one entry before the rest goes behind whatever else waits on the strand.
    constexpr int kMaxRounds = 16;
    int rounds = 0;
    bool& flush = wanted_[index(Work::Flush)];
    bool& expiry = wanted_[index(Work::Expiry)];
    for (;;) {
        if (!completed_.empty()) {
            // Taken off the queue first, because finish() may lead to complete(), which appends to
            // it.
            Completed c = std::move(completed_.front());
            completed_.pop_front();
            c.op->finish(c.ec, c.n);
            continue;
        }
        if (!flush && !expiry) break;
        if (++rounds > kMaxRounds) {
            if (flush) post(Work::Flush);
            if (expiry) post(Work::Expiry);
            flush = expiry = false;
            break;
        }
        // The expiry flushes too.
        const Work w = expiry ? Work::Expiry : Work::Flush;
        flush = expiry = false;
        driver_.run(w);
    }
    settling_ = false;
}

}  // namespace telvano::core::quic::detail
