#pragma once
// An Xlib connection that reports X errors as values. Xlib's default handlers end the process on
// any protocol error or on a lost connection; every layer of ours that talks to X opens its display
// through this class instead, so an error reaches the caller of sync() and the process lives on.
// Include it after the project's headers: Xlib defines macros such as Status and None.

#include <X11/Xlib.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace telvano::platform::x11 {

// True once the process has begun to exit: a thread holding a connection closes it and ends, as
// for a stop. Exit waits a short while for the open connections to close, and no new one opens.
bool process_exiting();

// A display that another library opened and uses (GLFW's): its X errors and the loss of its
// connection no longer end the process; the first of them is kept for adopted_fault. Puts our
// handlers back where a library reset Xlib's (GLFW 3.3 does after each of its own), so it is
// called again after such calls; cheap.
void adopt_display(Display* display);
// Before the library closes it.
void release_display(Display* display);
// The first X error or the loss of the connection on an adopted display, as a sentence.
std::optional<std::string> adopted_fault(Display* display);

class Connection {
public:
    // Opens `name`, or $DISPLAY when absent. The error is a Portuguese sentence.
    static std::expected<std::unique_ptr<Connection>, std::string> open(
        const std::optional<std::string>& name);

    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Display* display() const { return display_; }
    // Sends every buffered request, waits until the server has handled them and returns the first
    // error that arrived since the previous call (protocol error or lost connection).
    std::expected<void, std::string> sync();
    // True once the connection to the server is gone; every later call fails at once.
    bool lost() const;

private:
    Connection(Display* display, std::uint64_t owner) : display_(display), owner_(owner) {}

    Display* display_;
    std::uint64_t owner_;
};

}  // namespace telvano::platform::x11
