// The timerfd has no Asio interface; this file speaks to it itself.
#include "wake_timer.hpp"

#include <sys/timerfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

namespace telvano::core::quic::detail {

std::uint64_t steady_ns() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// Members initialise in declaration order: fd_ copies the strand before strand_ takes it over.
WakeTimer::WakeTimer(asio::strand<asio::any_io_executor> strand) : fd_(strand), strand_(std::move(strand)) {
    // The steady clock is CLOCK_MONOTONIC.
    const int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd < 0) return;
    std::error_code ec;
    fd_.assign(fd, ec);
    // fd_ did not take ownership, so the descriptor is closed here and is_open() stays false.
    if (ec) ::close(fd);
}

void WakeTimer::set(std::uint64_t at_ns) {
    at_ = at_ns;
    if (!fd_.is_open()) return;
    itimerspec due{};
    if (at_ns != kNever) {
        // Zero would disarm it.
        const std::uint64_t at = at_ns == 0 ? 1 : at_ns;
        // 1'500'000'000 splits into 1 s and 500'000'000 ns. For kNever `due` stays all zero, which
        // disarms the timer.
        due.it_value.tv_sec = static_cast<time_t>(at / 1'000'000'000);
        due.it_value.tv_nsec = static_cast<long>(at % 1'000'000'000);
    }
    ::timerfd_settime(fd_.native_handle(), TFD_TIMER_ABSTIME, &due, nullptr);
}

// Reading clears the descriptor's readiness; left unread, the next wait would complete at once.
void WakeTimer::consume() {
    std::uint64_t expirations = 0;
    if (fd_.is_open()) (void)::read(fd_.native_handle(), &expirations, sizeof(expirations));
}

void WakeTimer::close() {
    // A wait handler that still runs after this sees kNever and returns without firing.
    at_ = kNever;
    std::error_code ec;
    fd_.close(ec);
}

}  // namespace telvano::core::quic::detail
