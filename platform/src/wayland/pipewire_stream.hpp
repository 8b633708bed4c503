#pragma once
// Pictures of a PipeWire video node (the compositor's screen-cast stream): a consumer stream on
// the node, driven on the capture thread that owns it. It asks for shared-memory buffers (memfd
// or plain memory) in BGRx or BGRA and for damage metadata; a buffer in any other layout is
// refused, and what arrives is read in place, straight into the picture that leaves.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "telvano/core/wire/messages.hpp"

struct pw_context;

namespace telvano::platform::pipewire {

template <class T>
using Expected = std::expected<T, std::string>;

// A buffer of the stream as it sits in shared memory, valid until the next call on the reader.
struct Picture {
    const std::uint8_t* pixels = nullptr;
    std::size_t stride = 0;  // bytes from one row to the next, at least width * 4
    std::uint32_t width = 0, height = 0;
    // What changed since the picture before it (the union over every buffer that came since);
    // absent when the producer does not say, or the picture starts anew (first, resized).
    std::optional<std::vector<core::Rect>> changed;
};

// A buffer's memory as the stream describes it: `size` bytes at `offset` into `maxsize` mapped
// bytes, rows `stride` apart.
struct BufferMemory {
    const std::uint8_t* data = nullptr;
    std::uint32_t maxsize = 0;
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
    std::int32_t stride = 0;
};

// The width x height picture in that memory, or why it cannot be one: no memory mapped, rows
// shorter than the width, data reaching past the memory, or fewer bytes than the rows need.
Expected<Picture> picture_in(const BufferMemory& memory, std::uint32_t width, std::uint32_t height);

class StreamReader {
public:
    enum class Event {
        Picture,  // a new picture is there: newest()
        Timeout,  // nothing within the wait
        Woken,    // the wake descriptor became readable
        Ended,    // the stream is over: why()
    };

    // Connects to the PipeWire daemon of this session and a consumer stream to `node`. `name`
    // names the stream there. A readable `wake_fd` (an eventfd, or -1 for none; it must outlive
    // the reader) ends a wait with Woken and is drained. The producer is asked for at most one
    // picture per `interval`: what the reader takes, so that it renders none in vain.
    static Expected<std::unique_ptr<StreamReader>> connect(
        std::uint32_t node, const std::string& name, int wake_fd = -1,
        std::chrono::microseconds interval = std::chrono::microseconds(16'667));
    ~StreamReader();
    StreamReader(const StreamReader&) = delete;
    StreamReader& operator=(const StreamReader&) = delete;

    // Runs the stream for at most `timeout`. With `until_picture`, returns as soon as a picture
    // is there (at once when one is waiting); without it, lets pictures wait and returns only at
    // the timeout, a wake-up or the end.
    Event wait(std::chrono::milliseconds timeout, bool until_picture = true);
    // The newest picture that arrived, with the changes of every buffer before it; the older
    // ones go back to the producer. Nothing when none came since the last call.
    std::optional<Picture> newest();
    // Gives the buffer of the last newest() back to the producer.
    void release();

    // Why the stream ended: one line.
    const std::string& why() const;
    // Whether it ended because the producer took it away (the node went, or the PipeWire
    // server), rather than because what it sent was refused.
    bool gone() const;
    // Whether it ended because the connection to the PipeWire server was lost (the server
    // ended): the compositor's streams went with it.
    bool server_lost() const;

    struct Impl;

private:
    explicit StreamReader(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The PipeWire server of this session as one instance: the cookie it draws when it starts, so a
// restarted server has another one. None when no server answers within `limit`.
std::optional<std::uint32_t> server_instance(std::chrono::milliseconds limit);

// Destroys a context of this process once its data thread is in its loop. PipeWire 0.3 stops
// that thread with a call that runs in place when the thread has not entered its loop yet: a
// thread entering just then sleeps on, and the destroy waits for it for ever. A short-lived
// context on a busy machine meets that now and then.
void destroy_context(pw_context* context);

}  // namespace telvano::platform::pipewire
