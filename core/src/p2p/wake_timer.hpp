#pragma once
// A timer that moves without cancelling its wait: a timerfd that the reactor watches. Moving an
// Asio timer completes its pending wait with operation_aborted, a handler through the scheduler
// (on a pool, a wake-up of another thread) for every move; the QUIC expiry moves with nearly
// every frame.

#include <asio/any_io_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <cstdint>
#include <utility>

namespace telvano::core::quic::detail {

class WakeTimer {
public:
    explicit WakeTimer(const asio::any_io_executor& ex);

    // Whether the kernel gave a timer.
    bool is_open() const { return fd_.is_open(); }
    // Fires at `at_ns` on the steady clock, in nanoseconds; UINT64_MAX never.
    void set(std::uint64_t at_ns);
    // Waits until the timer may have fired; `consume` then says whether it did.
    template <class Handler>
    void async_wait(Handler&& h) {
        fd_.async_wait(asio::posix::stream_descriptor::wait_read, std::forward<Handler>(h));
    }
    bool consume();
    void close();

private:
    asio::posix::stream_descriptor fd_;
};

}  // namespace telvano::core::quic::detail
