#pragma once
// The sending of a remote-desktop session's input, on its bus thread: each caller's calls leave
// as asynchronous calls in the order queued, and their answers go back to the caller waiting
// for them.

#include <systemd/sd-bus.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "telvano/platform/remote_desktop.hpp"

namespace telvano::platform::remote_desktop {

// The answers to a caller's input calls, filled in on the bus thread: done once every call has its
// answer, or the bus thread gave up on them.
struct Answers {
    std::mutex mutex;
    std::condition_variable cv;
    std::size_t waiting = 0;
    bool done = false;
    std::optional<std::string> error;  // the first one

    void fail(std::string why);
    // One call answered (or never sent); the caller wakes with the last.
    void answered();
    void give_up(const std::string& why);
    Expected<void> wait();
};

class InputSender {
public:
    InputSender() = default;
    InputSender(const InputSender&) = delete;
    InputSender& operator=(const InputSender&) = delete;

    // Sends `calls` on `bus` to the session at `rd_path` (its stream `stream`), in order, their
    // answers to `answers`.
    void send(sd_bus* bus, const std::string& rd_path, const std::string& stream,
              std::chrono::milliseconds timeout, const std::vector<InputCall>& calls,
              const std::shared_ptr<Answers>& answers);
    // Gives up every call still unanswered, as none will be: the connection goes.
    void give_up(const std::string& why);

private:
    // A call sent and not yet answered: its answer goes to `answers`, named by `member`.
    struct Pending {
        InputSender* sender;
        std::shared_ptr<Answers> answers;
        const char* member;
    };
    static int on_answer(sd_bus_message* m, void* data, sd_bus_error*);

    std::list<Pending> pending_;  // bus thread only
};

}  // namespace telvano::platform::remote_desktop
