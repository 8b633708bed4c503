#pragma once
// The bus thread's loop of a remote-desktop session: it runs what callers queue for it, in the
// order queued, and handles what the bus sends, until told to quit. An eventfd wakes it for
// queued jobs, since sd-bus connections are not thread-safe and only this thread may touch one.

#include <systemd/sd-bus.h>

#include <deque>
#include <functional>
#include <mutex>

#include "telvano/platform/remote_desktop.hpp"

namespace telvano::platform::remote_desktop {

class BusLoop {
public:
    using Job = std::function<void()>;

    BusLoop() = default;
    BusLoop(const BusLoop&) = delete;
    BusLoop& operator=(const BusLoop&) = delete;
    ~BusLoop();

    Expected<void> open();
    // Queues `job` for the bus thread; false once it takes no more.
    bool post(Job job);
    // Has run() return once it has run the jobs queued before; posts fail from now on.
    void quit();
    // On the bus thread, until quit(): runs the jobs, and handles what `bus()` sends while it
    // gives one. A failure of the bus goes to `lost`, which must take the bus away.
    void run(const std::function<sd_bus*()>& bus, const std::function<void(int)>& lost);

private:
    std::mutex mutex_;
    std::deque<Job> jobs_;
    bool quit_ = false;
    int wake_ = -1;
};

}  // namespace telvano::platform::remote_desktop
