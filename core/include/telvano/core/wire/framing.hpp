#pragma once
// Frames on a byte stream: a 4-byte big-endian payload length, then the payload. Works on any
// Asio-style stream (async_read_some / async_write_some): TCP sockets, their halves, the QUIC
// stream of a direct session.

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <utility>
#include <variant>

#include "telvano/core/error.hpp"
#include "telvano/core/runtime/queue.hpp"
#include "telvano/core/wire/codec.hpp"

namespace telvano::core::wire {

// The largest payload of one frame; the 4 length bytes are not counted.
inline constexpr std::size_t kMaxFrame = 4'194'304;

namespace detail {

// Reads or writes that a socket half does without waiting before it sends its caller to wait
// once through the executor.
inline constexpr unsigned kFastRun = 16;

inline constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

// End of stream reads as Closed, anything else as Io.
CoreError read_error(const std::error_code& ec);
CoreError write_error(const std::error_code& ec);
// The stream accepted none of the bytes offered.
CoreError write_zero();
// A frame write broke off earlier, so the stream is no longer at a frame boundary.
CoreError broken_stream();

inline std::array<std::uint8_t, 4> frame_header(std::uint32_t n) {
    return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
            static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

// Whether the awaiting task has been cancelled. Checked before every co_await of ours: a
// cancellation that came between two operations reaches neither of them, and awaiting a
// coroutine in a cancelled task throws.
inline bool is_cancelled(const asio::cancellation_state& cs) {
    return cs.cancelled() != asio::cancellation_type::none;
}

// Fills buf[got..] from the stream, counting progress in `got` as bytes arrive, so that an
// abandoned fill can be resumed. Yields no error, eof (also for a read that brings nothing),
// operation_aborted once the task is cancelled, or the stream's error. A stream that can read
// without waiting (try_read_some) gives what it holds already without a trip through the
// executor.
template <class Stream>
asio::awaitable<std::error_code> fill(Stream& s, std::span<std::uint8_t> buf, std::size_t& got) {
    while (got < buf.size()) {
        if (is_cancelled(co_await asio::this_coro::cancellation_state))
            co_return asio::error::operation_aborted;
        if constexpr (requires { s.try_read_some(buf); }) {
            if (const std::size_t n = s.try_read_some(buf.subspan(got)); n > 0) {
                got += n;
                continue;
            }
        }
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf.data() + got, buf.size() - got), kNoThrow);
        got += n;
        if (ec) co_return ec;
        if (n == 0) co_return asio::error::eof;
    }
    co_return std::error_code();
}

// Where a frame read stands; kept between calls by FrameReader.
struct FrameProgress {
    std::array<std::uint8_t, 4> header{};
    std::size_t header_got = 0;
    bool in_payload = false;
    Bytes payload;
    std::size_t payload_got = 0;
    // `payload` is a whole frame that arrived as its read was given up (a lost race, say); the
    // next read hands it out.
    bool complete = false;
    // The end of the stream or its error, once a read met it. Every later read fails with it at
    // once: Asio's reactor waits for a new readiness edge before it reads a stream again whose
    // last read came back short, and after the end of a stream none comes.
    std::optional<CoreError> ended;

    void reset() {
        header_got = 0;
        in_payload = false;
        payload = Bytes();
        payload_got = 0;
        complete = false;
    }
};

// The read's error; the stream's end and its errors are kept in `p`, a cancellation is not.
inline CoreError read_failed(FrameProgress& p, const std::error_code& ec) {
    CoreError e = read_error(ec);
    if (ec != asio::error::operation_aborted) {
        p.reset();
        p.ended = e;
    }
    return e;
}

// Hands out the whole frame held in `p`; `p` then stands between frames.
inline Bytes take_frame(FrameProgress& p) {
    Bytes out = std::move(p.payload);
    p.reset();
    return out;
}

// The frame in `p`, which has just arrived whole. Once the reading task has been cancelled,
// whoever waits for it has given up on this read and would drop the frame (the loser of an
// awaitable_operators race is dropped even when it succeeds): it stays in `p` for the next read.
inline Result<Bytes> kept_unless_cancelled(FrameProgress& p, const asio::cancellation_state& cs) {
    if (is_cancelled(cs)) {
        p.in_payload = false;
        p.complete = true;
        return fail(read_error(asio::error::operation_aborted));
    }
    return take_frame(p);
}

template <class Stream>
asio::awaitable<Result<Bytes>> read_frame_with(Stream& s, FrameProgress& p) {
    if (p.ended) co_return fail(*p.ended);
    if (p.complete) co_return take_frame(p);
    if (!p.in_payload) {
        const std::error_code ec = co_await fill(s, std::span(p.header), p.header_got);
        if (ec) co_return fail(read_failed(p, ec));
        const std::uint32_t n = (std::uint32_t(p.header[0]) << 24) | (std::uint32_t(p.header[1]) << 16) |
                                (std::uint32_t(p.header[2]) << 8) | std::uint32_t(p.header[3]);
        p.header_got = 0;
        // Refused before anything is allocated or read: the stream stays right after the header.
        if (n > kMaxFrame) co_return fail(CoreError::frame_too_large(n));
        if (n == 0) co_return kept_unless_cancelled(p, co_await asio::this_coro::cancellation_state);
        p.in_payload = true;
        p.payload.resize(n);
        p.payload_got = 0;
        if (is_cancelled(co_await asio::this_coro::cancellation_state)) {
            co_return fail(read_error(asio::error::operation_aborted));
        }
    }
    const std::error_code ec = co_await fill(s, std::span(p.payload), p.payload_got);
    if (ec) co_return fail(read_failed(p, ec));
    co_return kept_unless_cancelled(p, co_await asio::this_coro::cancellation_state);
}

// Writes the header and the parts as one gather request after the other until all is taken.
// `written` counts the bytes the stream accepted.
template <class Stream, std::size_t N>
asio::awaitable<Status> write_frame_parts(Stream& s, const std::array<ByteView, N>& parts,
                                          std::size_t& written) {
    std::size_t n = 0;
    for (const ByteView& part : parts) n += part.size();
    if (n > kMaxFrame) co_return fail(CoreError::frame_too_large(n));
    const std::array<std::uint8_t, 4> header = frame_header(static_cast<std::uint32_t>(n));
    const std::size_t total = n + 4;
    while (written < total) {
        if (is_cancelled(co_await asio::this_coro::cancellation_state)) {
            co_return fail(write_error(asio::error::operation_aborted));
        }
        std::array<asio::const_buffer, N + 1> bufs;
        std::size_t count = 0;
        std::size_t skip = written;
        auto add = [&](const std::uint8_t* data, std::size_t size) {
            if (skip >= size) {
                skip -= size;
                return;
            }
            bufs[count++] = asio::const_buffer(data + skip, size - skip);
            skip = 0;
        };
        add(header.data(), header.size());
        for (const ByteView& part : parts) add(part.data(), part.size());
        if constexpr (requires {
                          s.try_write_some(std::span<const asio::const_buffer>(bufs.data(), count));
                      }) {
            if (const std::size_t k =
                    s.try_write_some(std::span<const asio::const_buffer>(bufs.data(), count));
                k > 0) {
                written += k;
                continue;
            }
        }
        auto [ec, k] = co_await s.async_write_some(std::span(bufs.data(), count), kNoThrow);
        written += k;
        if (ec) co_return fail(write_error(ec));
        if (k == 0) co_return fail(write_zero());
    }
    co_return Status();
}

}  // namespace detail

// Fills the whole buffer: success, Closed (the stream ended first) or Io.
template <class Stream>
asio::awaitable<Status> read_exact(Stream& s, std::span<std::uint8_t> buf) {
    std::size_t got = 0;
    const std::error_code ec = co_await detail::fill(s, buf, got);
    if (ec) co_return fail(detail::read_error(ec));
    co_return Status();
}

// One frame: its payload, FrameTooLarge(n) (the payload left unread), Closed or Io. Progress
// lives in the call; use a FrameReader where a read may be abandoned midway.
template <class Stream>
asio::awaitable<Result<Bytes>> read_frame(Stream& s) {
    detail::FrameProgress p;
    co_return co_await detail::read_frame_with(s, p);
}

// One frame, header and payload offered together: success, FrameTooLarge(n) (nothing
// written) or Io.
template <class Stream>
asio::awaitable<Status> write_frame(Stream& s, ByteView payload) {
    std::size_t written = 0;
    co_return co_await detail::write_frame_parts(s, std::array<ByteView, 1>{payload}, written);
}

// Reads frames off one stream. A read abandoned midway (its task cancelled, for example by
// losing an awaitable_operators race) keeps what has arrived, and the next read goes on from
// there, so the stream never loses its place. Once a read met the end of the stream or an I/O
// error, every later read fails with that error at once.
template <class Stream>
class FrameReader {
public:
    explicit FrameReader(Stream s) : stream_(std::forward<Stream>(s)) {}

    Stream& stream() { return stream_; }
    // Whether part of a frame, or a whole one not yet handed out, has arrived.
    bool mid_frame() const { return progress_.in_payload || progress_.header_got > 0 || progress_.complete; }
    // The end of the stream (Closed) or its I/O error, once a read met it.
    const std::optional<CoreError>& ended() const { return progress_.ended; }

    asio::awaitable<Result<Bytes>> read() { return detail::read_frame_with(stream_, progress_); }

private:
    Stream stream_;
    detail::FrameProgress progress_;
};

// Writes frames onto one stream for any number of tasks, one frame at a time, so frames never
// interleave. A frame that broke off midway (an error, or its task cancelled) leaves the
// stream between frames for good: every later write fails with Io.
template <class Stream>
class FrameWriter {
public:
    explicit FrameWriter(Stream s) : stream_(std::forward<Stream>(s)), turn_(make_queue<std::monostate>(1)) {}

    Stream& stream() { return stream_; }

    asio::awaitable<Status> write(ByteView payload) {
        co_return co_await write_parts(std::array<ByteView, 1>{payload});
    }

    // One frame whose payload is the parts one after the other, written without joining them.
    template <std::size_t N>
    asio::awaitable<Status> write_parts(std::array<ByteView, N> parts) {
        const auto aborted = [] { return fail(detail::write_error(asio::error::operation_aborted)); };
        if (detail::is_cancelled(co_await asio::this_coro::cancellation_state)) co_return aborted();
        // The turn is a one-place queue: holding it is having filled its place.
        if (!co_await turn_.first.send(std::monostate())) co_return aborted();
        Status st;
        if (detail::is_cancelled(co_await asio::this_coro::cancellation_state)) {
            st = aborted();
        } else if (broken_) {
            st = fail(detail::broken_stream());
        } else {
            std::size_t written = 0;
            st = co_await detail::write_frame_parts(stream_, parts, written);
            if (!st && written > 0) broken_ = true;
        }
        turn_.second.try_recv();
        co_return st;
    }

private:
    Stream stream_;
    std::pair<Sender<std::monostate>, Receiver<std::monostate>> turn_;
    bool broken_ = false;
};

template <class Stream>
asio::awaitable<Result<Bytes>> read_frame(FrameReader<Stream>& r) {
    return r.read();
}

template <class Stream>
asio::awaitable<Status> write_frame(FrameWriter<Stream>& w, ByteView payload) {
    return w.write(payload);
}

// The encode and decode of a message type that travels one per frame; specialised by each.
template <class T>
struct MessageCodec;

// Encodes the value and writes it as one frame.
template <class T, class Writer>
asio::awaitable<Status> send_message(Writer& w, const T& value) {
    const Bytes bytes = MessageCodec<T>::encode(value);
    co_return co_await write_frame(w, ByteView(bytes));
}

// Reads one frame and decodes it whole.
template <class T, class Reader>
asio::awaitable<Result<T>> recv_message(Reader& r) {
    Result<Bytes> payload = co_await read_frame(r);
    if (!payload) co_return fail(std::move(payload.error()));
    co_return MessageCodec<T>::decode(ByteView(*payload));
}

// The two halves of one socket, for a reader task and a writer task at once. Releasing the
// write half shuts the sending direction down; the socket closes when both halves are gone.
template <class Socket>
class ReadHalf {
public:
    using executor_type = typename Socket::executor_type;
    explicit ReadHalf(std::shared_ptr<Socket> s) : s_(std::move(s)) {}

    executor_type get_executor() { return s_->get_executor(); }
    Socket& socket() { return *s_; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& b, Token&& token) {
        run_ = 0;
        return s_->async_read_some(b, std::forward<Token>(token));
    }

    // What the socket holds already, read without waiting; 0 when the caller must wait (or
    // let the asynchronous read report what is wrong). An asynchronous read completes through
    // the executor, a hand-off between the runtime's threads per read; this one does not.
    // After a run of such reads the caller is sent to wait once, so that a stream that
    // always has data cannot keep its executor from the other tasks.
    std::size_t try_read_some(std::span<std::uint8_t> buf) requires requires(Socket& s) { s.native_handle(); }
    {
        if (!at_once_ || buf.empty() || ++run_ > detail::kFastRun) return 0;
        const ssize_t n = ::recv(s_->native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }

    // Off until asked for: an executor of one thread gains little from it.
    void take_at_once(bool on) { at_once_ = on; }

private:
    std::shared_ptr<Socket> s_;
    unsigned run_ = 0;
    bool at_once_ = false;
};

template <class Socket>
class WriteHalf {
public:
    using executor_type = typename Socket::executor_type;
    explicit WriteHalf(std::shared_ptr<Socket> s) : s_(std::move(s)) {}
    WriteHalf(WriteHalf&&) noexcept = default;
    WriteHalf& operator=(WriteHalf&& o) noexcept {
        if (this != &o) {
            shutdown();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ~WriteHalf() { shutdown(); }

    executor_type get_executor() { return s_->get_executor(); }
    Socket& socket() { return *s_; }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& b, Token&& token) {
        run_ = 0;
        return s_->async_write_some(b, std::forward<Token>(token));
    }

    // As ReadHalf::try_read_some, for writing: what the socket takes at once, 0 when the
    // caller must wait.
    std::size_t try_write_some(std::span<const asio::const_buffer> bufs) requires requires(Socket& s) {
        s.native_handle();
    }
    {
        if (!at_once_ || bufs.empty() || bufs.size() > kMaxParts || ++run_ > detail::kFastRun) return 0;
        std::array<iovec, kMaxParts> iov{};
        for (std::size_t i = 0; i < bufs.size(); ++i) {
            iov[i].iov_base = const_cast<void*>(bufs[i].data());
            iov[i].iov_len = bufs[i].size();
        }
        msghdr msg{};
        msg.msg_iov = iov.data();
        msg.msg_iovlen = bufs.size();
        const ssize_t n = ::sendmsg(s_->native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }

    void take_at_once(bool on) { at_once_ = on; }

private:
    void shutdown() {
        if (!s_) return;
        if constexpr (requires(std::error_code & ec) { s_->shutdown(Socket::shutdown_send, ec); }) {
            std::error_code ignored;
            s_->shutdown(Socket::shutdown_send, ignored);
        }
        s_.reset();
    }

    static constexpr std::size_t kMaxParts = 8;
    std::shared_ptr<Socket> s_;
    unsigned run_ = 0;
    bool at_once_ = false;
};

template <class Socket>
std::pair<ReadHalf<Socket>, WriteHalf<Socket>> split(Socket s) {
    auto shared = std::make_shared<Socket>(std::move(s));
    return {ReadHalf<Socket>(shared), WriteHalf<Socket>(shared)};
}

}  // namespace telvano::core::wire
