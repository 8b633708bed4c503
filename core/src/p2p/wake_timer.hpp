#pragma once
// A timer that moves without cancelling its wait: a timerfd that the reactor watches. Moving an
// Asio timer completes its pending wait with operation_aborted, a handler through the scheduler
// (on a pool, a wake-up of another thread) for every move; the QUIC expiry moves with nearly
// every frame.

#include <asio/any_io_executor.hpp>
#include <asio/bind_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/strand.hpp>
#include <cstdint>
#include <utility>

namespace telvano::core::quic::detail {

// The steady clock in nanoseconds, the time base of the timer and of ngtcp2.
std::uint64_t steady_ns();

class WakeTimer {
public:
    static constexpr std::uint64_t kNever = UINT64_MAX;

    explicit WakeTimer(asio::strand<asio::any_io_executor> strand);

    // Whether the kernel gave a timer.
    bool is_open() const { return fd_.is_open(); }

    // Calls `fire` on the strand once the steady clock reaches `at_ns`. A wake already set stays
    // when it comes no later and not much earlier: the QUIC expiry moves a little with nearly
    // every packet, and a move costs a system call; a wake long before anything is due (the loss
    // timer of a burst acknowledged meanwhile) costs more than the move.
    template <class Fire>
    void arm(std::uint64_t at_ns, Fire&& fire) {
        if (at_ns >= at_ && (at_ == kNever || at_ns - at_ < kEarlyLimit)) return;
        set(at_ns);
        if (!waiting_) wait(std::forward<Fire>(fire));
    }
    void disarm() {
        if (at_ != kNever) set(kNever);
    }
    void close();

private:
    static constexpr std::uint64_t kEarlyLimit = 5'000'000;

    template <class Fire>
    void wait(Fire fire) {
        waiting_ = true;
        fd_.async_wait(
            asio::posix::stream_descriptor::wait_read,
            asio::bind_executor(strand_, [this, fire = std::move(fire)](std::error_code ec) mutable {
                waiting_ = false;
                if (ec || at_ == kNever) return;
                consume();
                if (steady_ns() < at_) return wait(std::move(fire));
                at_ = kNever;
                fire();
            }));
    }
    void set(std::uint64_t at_ns);
    void consume();

    asio::posix::stream_descriptor fd_;
    asio::strand<asio::any_io_executor> strand_;
    std::uint64_t at_ = kNever;  // when it fires
    bool waiting_ = false;       // a wait is pending; at most one is
};

}  // namespace telvano::core::quic::detail
