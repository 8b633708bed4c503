/*
 * Exercises frames made of a four-byte big-endian length and a payload of at most kMaxFrame bytes.
 * read_frame and write_frame handle one frame at a time, while FrameReader and FrameWriter are
 * also tested for what they remember between calls: a partly read frame, an end already reached, a
 * write that broke off. ScriptedStream sets how input is cut up and where writes run short or
 * fail, and it records the output. Cancelled reads, reads after the end and at-once transfers use
 * local socket pairs, or a small stream that completes a read when it is cancelled.
 */
#include "telvano/core/wire/framing.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <cstring>
#include <memory>

#include "core/async_support.hpp"
#include "core/test_streams.hpp"

using namespace telvano::core;
using namespace std::chrono_literals;
using asio::awaitable;
using telvano::test::concat;
using telvano::test::hex;
using telvano::test::run;
using telvano::test::ScriptedStream;

namespace {

// Gives 3, 10, 17 and so on, modulo 256. Neighbouring bytes differ and the pattern repeats only
// after 256, so a lost or shifted byte shows up in a comparison.
Bytes filled(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return b;
}

struct Fixture : ::testing::Test {
    // Declared before the stream, which is constructed from its executor.
    asio::io_context ctx;
    ScriptedStream stream{ctx.get_executor()};

    Result<Bytes> read_one() { return run(ctx, wire::read_frame(stream)); }
    Status write_one(const Bytes& payload) { return run(ctx, wire::write_frame(stream, ByteView(payload))); }
};

using Framing = Fixture;

TEST_F(Framing, HeaderAndLimitOnWrite) {
    struct Case {
        std::size_t size;
        const char* header;
    };
    const Case cases[] = {
        {0, "00 00 00 00"}, {1, "00 00 00 01"}, {300, "00 00 01 2C"}, {wire::kMaxFrame, "00 40 00 00"}};
    for (const auto& c : cases) {
        // The stream is shared by all cases, so its record is cleared before each one.
        stream.state().output.clear();
        stream.state().write_calls = 0;
        const Bytes payload = filled(c.size);
        ASSERT_TRUE(write_one(payload)) << c.size;
        EXPECT_EQ(stream.state().write_calls, 1u) << "header and payload in one request";
        EXPECT_EQ(stream.state().output, concat({hex(c.header), payload})) << c.size;
    }

    stream.state().output.clear();
    stream.state().write_calls = 0;
    // One byte over the limit is refused before anything is written, so no header goes out
    // announcing a payload that will not follow.
    const Status too_big = write_one(filled(wire::kMaxFrame + 1));
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error(), CoreError::frame_too_large(4'194'305));
    EXPECT_EQ(stream.state().write_calls, 0u);
}

TEST_F(Framing, LimitOnReadLeavesThePayloadUnread) {
    struct Case {
        const char* header;
        std::uint64_t n;
    };
    const Case cases[] = {{"00 40 00 01", 4'194'305}, {"FF FF FF FF", 4'294'967'295}};
    for (const auto& c : cases) {
        ScriptedStream s(ctx.get_executor());
        // The two extra bytes stand for the start of a payload. The length is refused from the
        // header alone, so they must stay in the stream, with the read position at 4.
        s.state().input = concat({hex(c.header), hex("AA BB")});
        const Result<Bytes> r = run(ctx, wire::read_frame(s));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), CoreError::frame_too_large(c.n));
        EXPECT_EQ(s.state().read_pos, 4u);
    }

    // Exactly the limit is read back whole.
    const Bytes big = filled(wire::kMaxFrame);
    stream.state().input = concat({hex("00 40 00 00"), big});
    const Result<Bytes> r = read_one();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, big);
}

TEST_F(Framing, ZeroLengthFrameNeedsNoFurtherRead) {
    // The 05 belongs to whatever comes next and must not be consumed.
    stream.state().input = hex("00 00 00 00 05");
    const Result<Bytes> r = read_one();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
    EXPECT_EQ(stream.state().read_pos, 4u);
}

// Three frames back to back, delivered with the stream cut at each interesting place.
TEST_F(Framing, FramesSurviveAnySplitOfTheStream) {
    const Bytes a = hex("61 62 63"), b, c = filled(300);
    // 7 + 4 + 304 = 315 bytes on the wire; the middle frame is a bare header.
    const Bytes wire_bytes = concat({hex("00 00 00 03"), a, hex("00 00 00 00"), hex("00 00 01 2C"), c});
    struct Case {
        const char* name;
        std::vector<std::size_t> chunks;
    };
    // The chunks are the sizes of successive reads. In the last case 13 bytes cover the first
    // frame (7), the empty one (4) and two bytes of the third header.
    const Case cases[] = {
        {"all at once", {wire_bytes.size()}},
        {"inside the first header", {2, 2, 3}},
        {"at the header's end", {4, 3}},
        {"inside a payload", {5, 1, 1}},
        {"at frame boundaries", {7, 4, 4, 300}},
        {"one byte per read", std::vector<std::size_t>(wire_bytes.size(), 1)},
        {"two frames and a half in one read", {13, 100}},
    };
    for (const auto& k : cases) {
        ScriptedStream s(ctx.get_executor());
        s.state().input = wire_bytes;
        s.state().chunks.assign(k.chunks.begin(), k.chunks.end());
        // One reader serves all three frames, so bytes it took beyond one frame are still there
        // for the next.
        wire::FrameReader<ScriptedStream&> reader(s);
        for (const Bytes* want : {&a, &b, &c}) {
            const Result<Bytes> got = run(ctx, reader.read());
            ASSERT_TRUE(got) << k.name << ": " << got.error().debug();
            EXPECT_EQ(*got, *want) << k.name;
        }
        const Result<Bytes> end = run(ctx, reader.read());
        ASSERT_FALSE(end) << k.name;
        EXPECT_EQ(end.error(), CoreError::closed()) << k.name;
    }
}

// An end of stream is Closed even in the middle of a frame, and so is a read that returns no bytes
// and no error. Any other error, such as a reset, is Io.
TEST_F(Framing, EndOfStreamAnywhereIsClosedAndOtherErrorsAreIo) {
    struct Case {
        const char* name;
        const char* input;
        std::error_code end;
        CoreError::Kind want;
    };
    const Case cases[] = {
        {"at a frame boundary", "", asio::error::eof, CoreError::Kind::Closed},
        {"inside the header", "00 00", asio::error::eof, CoreError::Kind::Closed},
        {"inside the payload", "00 00 00 04 01 02", asio::error::eof, CoreError::Kind::Closed},
        {"reset", "00 00 00 04 01", asio::error::connection_reset, CoreError::Kind::Io},
        {"end reported as no bytes", "00 00", std::error_code(), CoreError::Kind::Closed},
    };
    for (const auto& c : cases) {
        ScriptedStream s(ctx.get_executor());
        s.state().input = hex(c.input);
        s.state().end = c.end;
        const Result<Bytes> r = run(ctx, wire::read_frame(s));
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind(), c.want) << c.name << ": " << r.error().debug();
    }

    ScriptedStream s(ctx.get_executor());
    // The stream has no input, so asking for three bytes meets its end, while the empty span
    // succeeds without reading.
    Bytes buf(3);
    EXPECT_TRUE(run(ctx, wire::read_exact(s, std::span<std::uint8_t>())));  // touches nothing
    EXPECT_EQ(run(ctx, wire::read_exact(s, std::span(buf))).error(), CoreError::closed());
}

TEST_F(Framing, WriterHandsTheRestAgainAndReportsFailures) {
    const Bytes payload = filled(50);
    stream.state().write_limit = 3;
    ASSERT_TRUE(write_one(payload));
    EXPECT_EQ(stream.state().output, concat({hex("00 00 00 32"), payload}));
    // 4 header bytes and 50 of payload at 3 per call make exactly 18 calls.
    EXPECT_EQ(stream.state().write_calls, 18u);

    ScriptedStream zero(ctx.get_executor());
    // A write that takes nothing and reports no error has to become a failure; handing over the
    // same bytes again would never end.
    zero.state().write_limit = 0;
    const Status z = run(ctx, wire::write_frame(zero, ByteView(payload)));
    ASSERT_FALSE(z);
    EXPECT_EQ(z.error().kind(), CoreError::Kind::Io);

    ScriptedStream reset(ctx.get_executor());
    // Ten bytes is the header and six of payload, so the failure comes in the middle of the frame
    // and its own error code must reach the caller.
    reset.state().fail_after = 10;
    const Status e = run(ctx, wire::write_frame(reset, ByteView(payload)));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), CoreError::io_code(asio::error::connection_reset));
}

// Tasks writing at the same time through one FrameWriter, on a stream that takes a few bytes
// per call: every frame arrives whole.
TEST_F(Framing, ConcurrentWritersNeverInterleave) {
    // The smallest frame is 14 bytes with its header, so at 7 per call each frame needs several
    // writes, and another task could slip in between them.
    stream.state().write_limit = 7;
    wire::FrameWriter<ScriptedStream&> writer(stream);
    constexpr int kTasks = 5, kEach = 20;
    for (int t = 0; t < kTasks; ++t) {
        asio::co_spawn(
            ctx,
            [&writer, t]() -> awaitable<void> {
                for (int i = 0; i < kEach; ++i) {
                    // Length and content identify the frame: task 2's frame number 5 is 10 + 6 + 5
                    // = 21 bytes of value 2.
                    const Bytes payload(10 + t * 3 + i, static_cast<std::uint8_t>(t));
                    EXPECT_TRUE(co_await writer.write(ByteView(payload)));
                }
            },
            asio::detached);
    }
    ctx.run();

    ScriptedStream back(ctx.get_executor());
    back.state().input = stream.state().output;
    // Frames of different tasks may arrive in any order, but those of one task must come in
    // sequence. next[t] is the number of the frame expected from task t.
    std::vector<int> next(kTasks, 0);
    for (int k = 0; k < kTasks * kEach; ++k) {
        const Result<Bytes> f = run(ctx, wire::read_frame(back));
        ASSERT_TRUE(f);
        ASSERT_FALSE(f->empty());
        const int t = (*f)[0];
        EXPECT_EQ(*f, Bytes(10 + t * 3 + next[t]++, static_cast<std::uint8_t>(t)));
    }
}

TEST_F(Framing, WriterRefusesToGoOnAfterAFrameBrokeOff) {
    // The stream breaks after the header and two payload bytes. The other side would still be
    // waiting for 18 more, so a new frame would be read as the rest of the old one.
    stream.state().fail_after = 6;
    wire::FrameWriter<ScriptedStream&> writer(stream);
    const Bytes payload = filled(20);
    EXPECT_EQ(run(ctx, writer.write(ByteView(payload))).error().kind(), CoreError::Kind::Io);
    // The stream works again from here, so the second failure can only come from what the writer
    // remembers.
    stream.state().fail_after = SIZE_MAX;
    const Status again = run(ctx, writer.write(ByteView(payload)));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), CoreError::Kind::Io);
    EXPECT_EQ(stream.state().output.size(), 6u);  // nothing after the broken frame

    // A frame refused for its size leaves the stream usable.
    ScriptedStream ok(ctx.get_executor());
    wire::FrameWriter<ScriptedStream&> w2(ok);
    const Bytes big = filled(wire::kMaxFrame + 1);
    // The size is checked before the first byte goes out, so no frame is left half written.
    EXPECT_EQ(run(ctx, w2.write(ByteView(big))).error(), CoreError::frame_too_large(wire::kMaxFrame + 1));
    EXPECT_TRUE(run(ctx, w2.write(ByteView(payload))));
}

// A read that loses a race midway through a frame keeps what arrived; the next read finishes
// that frame.
TEST(FrameReader, CancelledReadResumes) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context ctx;
    asio::local::stream_protocol::socket a(ctx), b(ctx);
    asio::local::connect_pair(a, b);
    wire::FrameReader<asio::local::stream_protocol::socket&> reader(b);
    const Bytes payload = filled(1000);
    const Bytes framed = concat({hex("00 00 03 E8"), payload});

    auto test = [&]() -> awaitable<void> {
        // The cuts fall inside the header, right after it, and halfway through the payload (504 is
        // 4 + 500).
        for (std::size_t cut : {std::size_t(2), std::size_t(4), std::size_t(504)}) {
            co_await asio::async_write(a, asio::buffer(framed.data(), cut), asio::use_awaitable);
            asio::steady_timer timer(ctx, 20ms);
            // The rest of the frame has not been sent, so the timer wins and the || operator
            // cancels the read. It resumes only when the cancelled read has completed too.
            auto raced = co_await (reader.read() || timer.async_wait(asio::use_awaitable));
            EXPECT_EQ(raced.index(), 1u) << cut;
            EXPECT_TRUE(reader.mid_frame()) << cut;
            co_await asio::async_write(a, asio::buffer(framed.data() + cut, framed.size() - cut),
                                       asio::use_awaitable);
            // The second write sent only the bytes after the cut, so this succeeds only if the
            // reader kept the earlier ones.
            const Result<Bytes> got = co_await reader.read();
            EXPECT_TRUE(got && *got == payload) << cut;
            EXPECT_FALSE(reader.mid_frame());
        }
    };
    run(ctx, test());
    EXPECT_FALSE(reader.ended()) << "a cancelled read ends nothing";
}

// A stream that hands out its first `ready` bytes at once; a read after those waits until it is
// cancelled and then completes with the rest, as a QUIC stream does with bytes already copied
// into the reader's buffers.
class HandsOverOnCancel {
public:
    using executor_type = asio::any_io_executor;
    HandsOverOnCancel(executor_type ex, Bytes input, std::size_t ready)
        : ex_(std::move(ex)), input_(std::move(input)), ready_(ready) {}
    executor_type get_executor() const { return ex_; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
            [this](auto handler, asio::mutable_buffer b) {
                // Copies what fits, from the first byte not yet handed out. The completion is
                // posted because an asynchronous operation must not call its handler from inside
                // the call that starts it.
                const auto hand_over = [this, b](auto h) {
                    const std::size_t n = std::min(b.size(), input_.size() - taken_);
                    std::memcpy(b.data(), input_.data() + taken_, n);
                    taken_ += n;
                    asio::post(ex_, [h = std::move(h), n]() mutable { std::move(h)(std::error_code(), n); });
                };
                // A read that begins before ready_ is answered at once. One that begins at or past
                // it is parked until its cancellation.
                if (taken_ < ready_) return hand_over(std::move(handler));
                // The slot has to be fetched before the next line moves the handler away.
                auto slot = asio::get_associated_cancellation_slot(handler);
                // The shared optional lets the cancellation callback move the handler out. Moving
                // leaves the optional engaged, so it is reset afterwards and a second cancellation
                // finds nothing to complete.
                auto parked = std::make_shared<std::optional<decltype(handler)>>(std::move(handler));
                slot.assign([parked, hand_over](asio::cancellation_type) {
                    if (*parked) hand_over(std::move(**parked));
                    parked->reset();
                });
            },
            token, asio::mutable_buffer(*asio::buffer_sequence_begin(buffers)));
    }

private:
    executor_type ex_;
    Bytes input_;
    std::size_t ready_;
    // Bytes handed out so far, which is also the position in input_ where the next read continues.
    std::size_t taken_ = 0;
};

// A read that loses a race just as its frame arrives whole keeps the frame: the next read hands
// it out. Also for a frame of no bytes, whose header is the whole frame.
TEST(FrameReader, FrameThatArrivesAsTheReadLosesIsKept) {
    using namespace asio::experimental::awaitable_operators;
    // With no payload nothing is ready at first, so the header read is the one that parks. With
    // 1,000 bytes the header comes at once and the payload read parks.
    for (const std::size_t size : {std::size_t(0), std::size_t(1000)}) {
        asio::io_context ctx;
        const Bytes payload = filled(size);
        const Bytes frame = concat({hex(size ? "00 00 03 E8" : "00 00 00 00"), payload});
        wire::FrameReader<HandsOverOnCancel> reader(
            HandsOverOnCancel(ctx.get_executor(), frame, size ? 4 : 0));
        auto test = [&]() -> awaitable<void> {
            asio::steady_timer timer(ctx, 5ms);
            auto raced = co_await (reader.read() || timer.async_wait(asio::use_awaitable));
            // The timer has won although the cancelled read completed with bytes, so its result is
            // dropped by the race and the frame must live on in the reader.
            EXPECT_EQ(raced.index(), 1u) << size;
            // Here mid_frame covers a frame that is whole but not yet handed out, including an
            // empty one.
            EXPECT_TRUE(reader.mid_frame()) << size;
            // A lost frame would leave this read waiting: the stream holds nothing more.
            asio::steady_timer limit(ctx, 10s);
            auto again = co_await (reader.read() || limit.async_wait(asio::use_awaitable));
            EXPECT_EQ(again.index(), 0u) << size;
            // get_if gives null when the limit won, so the check below fails without throwing out
            // of the coroutine.
            const auto* got = std::get_if<0>(&again);
            EXPECT_TRUE(got && *got && **got == payload) << size;
            EXPECT_FALSE(reader.mid_frame()) << size;
        };
        run(ctx, test());
        EXPECT_FALSE(reader.ended()) << size;
    }
}

// On a real socket a second read after the end of the stream would wait for a readiness event
// that never comes; the reader answers it, and every later one, with the same end at once.
TEST(FrameReader, ReadsAfterTheEndFailAtOnce) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context ctx;
    asio::local::stream_protocol::socket a(ctx), b(ctx);
    asio::local::connect_pair(a, b);
    wire::FrameReader<asio::local::stream_protocol::socket&> reader(b);

    auto test = [&]() -> awaitable<void> {
        // One whole frame, then half of the next, then the end of the stream.
        const Bytes sent = hex("00 00 00 01 07 00 00 00 09 01 02");
        co_await asio::async_write(a, asio::buffer(sent), asio::use_awaitable);
        // Only the sending side is closed: b reads the end of the stream after the 11 bytes. The
        // second frame announced 9 payload bytes and delivered 2.
        a.shutdown(asio::socket_base::shutdown_send);
        const Result<Bytes> first = co_await reader.read();
        EXPECT_TRUE(first && *first == Bytes{7});
        // The first round reaches the real end. The later ones must be answered from the stored
        // end, which ended() reports, well before the limit.
        for (int i = 0; i < 3; ++i) {
            asio::steady_timer limit(ctx, 5s);
            auto raced = co_await (reader.read() || limit.async_wait(asio::use_awaitable));
            EXPECT_EQ(raced.index(), 0u) << "read " << i << " did not complete";
            if (raced.index() == 0) {
                EXPECT_EQ(std::get<0>(raced), Result<Bytes>(fail(CoreError::closed())));
            }
            EXPECT_EQ(reader.ended(), std::optional(CoreError::closed()));
        }
    };
    run(ctx, test());
}

// Socket halves that read and write at once when the socket is ready: frames of every size
// arrive whole and in order, also one larger than the socket's buffer (partial writes, then
// waits), and a writer that never has to wait still gives the executor's other tasks their turn.
TEST(SocketHalves, AtOnceCarriesEveryFrameAndLetsOtherTasksRun) {
    asio::io_context ctx;
    asio::local::stream_protocol::socket a(ctx), b(ctx);
    asio::local::connect_pair(a, b);
    auto [a_read, a_write] = wire::split(std::move(a));
    auto [b_read, b_write] = wire::split(std::move(b));
    // Here writer and reader own their socket halves, and stream() is the way to reach them for
    // the at-once setting.
    wire::FrameWriter writer(std::move(a_write));
    wire::FrameReader reader(std::move(b_read));
    writer.stream().take_at_once(true);
    reader.stream().take_at_once(true);

    std::vector<Bytes> frames;
    // 3u << 20 is 3 MiB, the frame that outgrows the socket's buffer; the empty frame comes later
    // in the list.
    for (std::size_t n : {1u, 1000u, 65536u, 3u << 20, 0u, 7u}) frames.push_back(filled(n));
    // Index of the first of the 40 one-byte frames. With headers they come to 200 bytes in all.
    const std::size_t burst = frames.size();
    for (int i = 0; i < 40; ++i) frames.push_back(filled(1));

    // Stops the ticker, which would otherwise post itself again without end and keep the context
    // busy.
    bool writing = true;
    std::size_t ticks = 0;
    auto ticker = [&]() -> awaitable<void> {
        while (writing) {
            ++ticks;
            co_await asio::post(ctx, asio::use_awaitable);
        }
    };
    auto write_all = [&]() -> awaitable<void> {
        std::size_t before = 0;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            // Remembers the count as the burst begins. If the 40 writes all completed without
            // giving up the executor, ticks would still have this value after the loop.
            if (i == burst) before = ticks;
            const Status st = co_await writer.write(ByteView(frames[i]));
            EXPECT_TRUE(st) << i;
        }
        EXPECT_GT(ticks, before) << "40 frames the socket took at once kept the other task waiting";
        writing = false;
    };
    auto read_all = [&]() -> awaitable<void> {
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const Result<Bytes> got = co_await reader.read();
            // The plain ASSERT macros use return, which a coroutine does not allow.
            CO_ASSERT(got);
            EXPECT_EQ(got->size(), frames[i].size()) << i;
            // Compared as a bool, so a mismatch in the 3 MiB frame does not print its contents.
            EXPECT_TRUE(*got == frames[i]) << i;
        }
    };
    asio::co_spawn(ctx, ticker(), asio::detached);
    asio::co_spawn(ctx, write_all(), asio::detached);
    run(ctx, read_all());
}

}  // namespace
