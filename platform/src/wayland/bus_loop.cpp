/*
 * Serves one sd-bus connection and a queue of callbacks on a single thread. A pass of run() takes
 * the whole queue under the mutex, runs it unlocked so that jobs may post more, drains the bus,
 * then sleeps in poll(). open() must succeed first, or a post cannot wake that sleep.
 */
#include "wayland/bus_loop.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "wayland/bus_timeout.hpp"

namespace telvano::platform::remote_desktop {

BusLoop::~BusLoop() {
    if (wake_ >= 0) ::close(wake_);
}

Expected<void> BusLoop::open() {
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return std::unexpected(fmt::format("eventfd: {}", std::strerror(errno)));
    return {};
}

bool BusLoop::post(Job job) {
    bool first = false;
    {
        std::lock_guard lock(mutex_);
        if (quit_) return false;
        first = jobs_.empty();
        jobs_.push_back(std::move(job));
    }
    // Only the post that fills an empty queue signals; later ones ride on it, since run() takes
    // the queue again after clearing the eventfd.
    if (first) (void)eventfd_write(wake_, 1);
    return true;
}

void BusLoop::quit() {
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    (void)eventfd_write(wake_, 1);
}

void BusLoop::run(const std::function<sd_bus*()>& bus, const std::function<void(int)>& lost) {
    for (;;) {
        std::deque<Job> now;
        bool quitting = false;
        {
            std::lock_guard lock(mutex_);
            now.swap(jobs_);
            quitting = quit_;
        }
        for (Job& job : now) job();
        // quit_ was read under the same lock as the swap, so no accepted job is left behind.
        if (quitting) return;
        int fd = -1;
        short events = 0;
        std::uint64_t until = UINT64_MAX;
        if (sd_bus* b = bus()) {
            int r;
            // Messages sd-bus has already buffered don't make the socket readable, so drain them
            // before sleeping.
            while ((r = sd_bus_process(b, nullptr)) > 0) {
            }
            if (r < 0) {
                lost(r);
            } else {
                fd = sd_bus_get_fd(b);
                events = static_cast<short>(sd_bus_get_events(b));
                (void)sd_bus_get_timeout(b, &until);
            }
        }
        pollfd fds[2] = {{wake_, POLLIN, 0}, {fd, events, 0}};
        (void)::poll(fds, fd >= 0 ? 2 : 1, wayland::poll_timeout_ms(until));
        eventfd_t ignored = 0;
        (void)eventfd_read(wake_, &ignored);
    }
}

}  // namespace telvano::platform::remote_desktop
