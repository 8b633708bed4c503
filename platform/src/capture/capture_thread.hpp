#pragma once
// The capture thread that start() waits for and stop() joins (the WGC back-ends on X and on
// Wayland): opened on its own thread, the start's answer is whether it opened; a failed open is
// joined before start() returns.

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "telvano/core/screen/frame.hpp"

namespace telvano::platform::capture::detail {

// What a joined capture thread shares with its handle.
struct ThreadControl {
    std::atomic<bool> halt{false};
    // Wakes the thread from its wait, so that it sees `halt`; false (errno set) when it could not.
    std::move_only_function<bool()> wake;
};

// The capture, run on its thread once open: the error it ended with, if any.
using CaptureRun = std::move_only_function<std::optional<std::string>()>;
// Opens the capture on its thread: the run, or why it could not open.
using CaptureOpen = std::move_only_function<std::expected<CaptureRun, std::string>()>;

// A running joined capture: stop() asks the thread to end, wakes it, joins it and logs what the
// capture ended with. Dropped without stop(), the thread goes on until the slot is closed.
class JoinedCapture {
public:
    JoinedCapture(const JoinedCapture&) = delete;
    JoinedCapture& operator=(const JoinedCapture&) = delete;
    ~JoinedCapture();

    void stop();

    // How the run ended, as the thread leaves it for stop().
    struct Ended;

private:
    friend std::expected<std::unique_ptr<JoinedCapture>, std::string> start_joined_capture(
        std::shared_ptr<ThreadControl>, core::screen::SlotRef, CaptureOpen, const char*, const char*);
    JoinedCapture(std::shared_ptr<ThreadControl> control, std::shared_ptr<Ended> ended, std::thread thread,
                  const char* target);

    std::shared_ptr<ThreadControl> control_;
    std::shared_ptr<Ended> ended_;
    std::thread thread_;
    const char* target_;
};

// Starts a thread that runs `open` and then, once it opened, the run it gave; waits for the
// open. An exception in either counts as its error; a run that ends with an error closes the
// slot (the stream must not wait for pictures that will not come). `what` names the capture in
// the error of a thread that could not start ("WGC"); `target` is the logger of stop().
std::expected<std::unique_ptr<JoinedCapture>, std::string> start_joined_capture(
    std::shared_ptr<ThreadControl> control, core::screen::SlotRef slot, CaptureOpen open, const char* what,
    const char* target);

// Called first on every capture thread: a write to a server that has gone raises SIGPIPE in the
// writing thread; blocked there, the write fails instead and the loss shows as a lost connection.
void block_sigpipe();

}  // namespace telvano::platform::capture::detail
