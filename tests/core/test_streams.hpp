/*
 * Stands in for a socket in tests of asynchronous stream code. A test fills the shared State with
 * input, chunk sizes and limits, runs the code under test on the executor, then inspects the
 * collected output and write count. Reads advance through the input and writes append to the
 * output, both changing State when the operation starts, while the handler runs later from the
 * executor.
 */
#pragma once
// An in-memory Asio-style stream whose reads hand out the input in scripted chunks and whose
// writes accept a bounded number of bytes per call, with completions posted like a socket's.

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <system_error>
#include <vector>

#include "support/bytes.hpp"
#include "telvano/core/wire/codec.hpp"
#include "telvano/core/wire/framing.hpp"

namespace telvano::test {

// A payload behind its frame header, as it goes over a stream.
inline core::Bytes framed(core::ByteView payload) {
    // The header is computed from the payload length as a 32-bit number, so the payload must be
    // shorter than 4 GiB.
    const auto h = core::wire::detail::frame_header(static_cast<std::uint32_t>(payload.size()));
    return concat({bytes_of(h), bytes_of(payload)});
}

class ScriptedStream {
public:
    using executor_type = asio::any_io_executor;

    // Held by shared pointer, so copies of the stream and operations being started see the same
    // script and the same output.
    struct State {
        core::Bytes input;
        std::size_t read_pos = 0;
        std::deque<std::size_t> chunks;          // bytes per read; when empty, whatever the buffer takes
        std::error_code end = asio::error::eof;  // reported once the input is used up

        core::Bytes output;
        std::size_t write_calls = 0;
        std::size_t write_limit = SIZE_MAX;  // bytes accepted per write
        std::size_t fail_after = SIZE_MAX;   // output size at which writes fail
        std::error_code write_failure = asio::error::connection_reset;
    };

    explicit ScriptedStream(executor_type ex) : ex_(std::move(ex)), st_(std::make_shared<State>()) {}

    executor_type get_executor() const { return ex_; }
    State& state() { return *st_; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
            [st = st_, ex = ex_](auto handler, Buffers bufs) {
                std::size_t want = asio::buffer_size(bufs);
                std::error_code ec;
                std::size_t n = 0;
                // The end is checked before any copying, so the last bytes arrive with success and
                // the end code comes on the following read, with a count of 0.
                if (st->read_pos == st->input.size()) {
                    ec = st->end;
                } else {
                    std::size_t avail = st->input.size() - st->read_pos;
                    if (!st->chunks.empty()) {
                        avail = std::min(avail, st->chunks.front());
                        // A chunk is used up across reads when the buffer is smaller. With a chunk
                        // of 5 and a buffer of 3, this read yields 3 and leaves 2 at the front for
                        // the next; a buffer of 8 yields 5 and removes the chunk.
                        if (want >= st->chunks.front()) {
                            st->chunks.pop_front();
                        } else {
                            st->chunks.front() -= want;
                        }
                    }
                    n = asio::buffer_copy(
                        bufs, asio::buffer(st->input.data() + st->read_pos, std::min(avail, want)));
                    st->read_pos += n;
                }
                // The executor must be looked up before the handler is moved into the lambda
                // below. Posting keeps the handler from running inside the initiating call, as
                // Asio requires.
                auto hex = asio::get_associated_executor(handler, ex);
                asio::post(hex, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
            },
            token, buffers);
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
            [st = st_, ex = ex_](auto handler, Buffers bufs) {
                ++st->write_calls;
                std::error_code ec;
                std::size_t n = 0;
                // A failing write takes no bytes, but it has already been counted in write_calls.
                if (st->output.size() >= st->fail_after) {
                    ec = st->write_failure;
                } else {
                    // The check above keeps this subtraction from wrapping. With write_limit 4,
                    // fail_after 10 and 8 bytes already written, room is 2: this write succeeds
                    // partially and the next one fails.
                    std::size_t room = std::min(st->write_limit, st->fail_after - st->output.size());
                    // Room is shared by the whole buffer sequence, so a write may stop in the
                    // middle of a buffer and the caller has to resume from the returned count.
                    for (auto it = asio::buffer_sequence_begin(bufs);
                         it != asio::buffer_sequence_end(bufs) && room; ++it) {
                        asio::const_buffer b(*it);
                        const std::size_t k = std::min(room, b.size());
                        const auto* p = static_cast<const std::uint8_t*>(b.data());
                        st->output.insert(st->output.end(), p, p + k);
                        n += k;
                        room -= k;
                    }
                }
                auto hex = asio::get_associated_executor(handler, ex);
                asio::post(hex, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
            },
            token, buffers);
    }

private:
    executor_type ex_;
    std::shared_ptr<State> st_;
};

}  // namespace telvano::test
