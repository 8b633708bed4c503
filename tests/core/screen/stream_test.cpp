#include "telvano/core/screen/stream.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "telvano/core/log.hpp"
#include "telvano/core/screen/synthetic.hpp"
#include "telvano/core/screen/tiles.hpp"

using namespace telvano::core;
using namespace telvano::core::screen;
using namespace telvano::core::screen::stream;

namespace {

// What the scripted source shares with the test: the slot it was given and whether the stream
// stopped it. The stream stops its source on the blocking pool, so the stop comes a little after
// the stream's end.
struct Probe {
    SlotRef slot;
    // A stop that waits for this before it returns, as one joining a thread stuck on its server.
    std::shared_future<void> stop_blocks_until;

    void stop() {
        if (stop_blocks_until.valid()) stop_blocks_until.wait_for(std::chrono::seconds(10));
        std::lock_guard lock(mutex_);
        stopped_ = true;
        changed_.notify_all();
    }
    bool stopped_yet() {
        std::lock_guard lock(mutex_);
        return stopped_;
    }
    // The whole-area grabs the stream asked for, when the source takes them.
    bool refreshable = false;
    std::vector<std::uint64_t> refreshes;
    // Whether the source is stopped, or gets stopped within a while.
    bool stopped() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return stopped_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopped_ = false;
};

// A source the test drives by hand: it publishes nothing itself.
struct ScriptedSource final : CaptureBackend {
    std::shared_ptr<Probe> probe;
    std::optional<CoreError> start_error;

    Result<CaptureHandle> start(SlotRef slot) && override {
        if (start_error) return fail(*start_error);
        probe->slot = std::move(slot);
        CaptureHandle::Refresh refresh;
        if (probe->refreshable)
            refresh = [p = probe](std::uint64_t n) {
                p->refreshes.push_back(n);
                return true;
            };
        return CaptureHandle([p = probe] { p->stop(); }, std::move(refresh));
    }
};

EncodedTile tile_of_size(std::size_t n, std::uint32_t x = 0) {
    return EncodedTile{Rect{x, 0, 1, 1}, TileEncoding::Raw, Bytes(n, 1)};
}

std::vector<std::size_t> batch_sizes(const std::vector<EncodedTile>& batch) {
    std::vector<std::size_t> out;
    for (const auto& t : batch) out.push_back(t.data.size());
    return out;
}

TEST(SplitBatches, CutsOnTheBudget) {
    constexpr std::size_t B = kBatchBudget;
    struct Case {
        std::vector<std::size_t> tiles;
        std::vector<std::vector<std::size_t>> batches;
    } cases[] = {
        {{200'000, 100'000}, {{200'000}, {100'000}}},
        {{131'072, 131'072}, {{131'072, 131'072}}},
        {{300'000}, {{300'000}}},
        {{B}, {{B}}},
        {{B - 10, 10, 1}, {{B - 10, 10}, {1}}},
        {{B - 10, 11}, {{B - 10}, {11}}},
        {{5, B + 1, 5}, {{5}, {B + 1}, {5}}},
        {{0, 0, B, 0}, {{0, 0, B, 0}}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        std::vector<EncodedTile> tiles;
        for (std::size_t i = 0; i < c.tiles.size(); ++i)
            tiles.push_back(tile_of_size(c.tiles[i], static_cast<std::uint32_t>(i)));
        const auto batches = split_batches(tiles, B);
        ASSERT_EQ(batches.size(), c.batches.size()) << testing::PrintToString(c.tiles);
        std::uint32_t next = 0;
        for (std::size_t i = 0; i < batches.size(); ++i) {
            EXPECT_EQ(batch_sizes(batches[i]), c.batches[i]);
            for (const auto& t : batches[i]) EXPECT_EQ(t.rect.x, next++);  // order kept
        }
    }
}

TEST(EncodeFrameJob, ChoosesTheTilesToSend) {
    const Frame base = synthetic::frame(200, 130, 0);
    Frame one_change = base;
    one_change.data[(70 * 200 + 130) * 4] ^= 1;

    auto first = encode_frame_job(base, std::nullopt, false, true);
    EXPECT_TRUE(first.new_geometry);
    EXPECT_EQ(first.tiles.size(), 12u);
    EXPECT_EQ(first.frame, base);

    auto changed = encode_frame_job(one_change, base, false, true);
    EXPECT_FALSE(changed.new_geometry);
    ASSERT_EQ(changed.tiles.size(), 1u);
    EXPECT_EQ(changed.tiles[0].rect, (Rect{128, 64, 64, 64}));

    auto full = encode_frame_job(one_change, base, true, true);
    EXPECT_FALSE(full.new_geometry);
    EXPECT_EQ(full.tiles.size(), 12u);

    auto resized = encode_frame_job(synthetic::frame(100, 100, 0), base, false, false);
    EXPECT_TRUE(resized.new_geometry);
    EXPECT_EQ(resized.tiles.size(), 4u);

    EXPECT_TRUE(encode_frame_job(base, base, false, true).tiles.empty());
}

// The stream on a one-thread context, fed by a scripted source and a fake technician that reads
// the outgoing queue and writes the control queue.
class StreamTest : public testing::Test {
protected:
    void start(std::size_t budget = kBatchBudget, std::size_t out_capacity = 16,
               std::optional<CoreError> start_error = std::nullopt,
               asio::cancellation_signal* cancel = nullptr) {
        auto [out_tx, out_rx] = make_queue<SessionMessage>(out_capacity);
        auto [ctl_tx, ctl_rx] = make_queue<StreamControl>(64);
        out_rx_.emplace(std::move(out_rx));
        control_.emplace(std::move(ctl_tx));
        auto source = std::make_unique<ScriptedSource>();
        source->probe = probe_;
        source->start_error = std::move(start_error);
        StreamConfig config{budget, true, std::move(source), std::move(out_tx), std::move(ctl_rx)};
        auto done = [this](std::exception_ptr e, Outcome s) {
            error_ = e;
            result_ = std::move(s);
        };
        if (cancel != nullptr)
            asio::co_spawn(io_, run(std::move(config)), asio::bind_cancellation_slot(cancel->slot(), done));
        else
            asio::co_spawn(io_, run(std::move(config)), done);
        ASSERT_TRUE(run_until([&] { return probe_->slot != nullptr || finished(); }));
    }

    bool finished() const { return result_.has_value() || error_ != nullptr; }

    // Runs the context until pred holds; the encoding jobs finish on other threads.
    template <class Pred>
    bool run_until(Pred pred) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            io_.restart();
            io_.run_one_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    void poll() {
        io_.restart();
        io_.poll();
    }

    void collect() {
        while (auto m = out_rx_->try_recv()) messages_.push_back(std::move(*m));
    }

    // Runs until FrameEnd{seq} arrived and returns the messages since the last call.
    std::vector<SessionMessage> frame(std::uint64_t seq) {
        const bool ok = run_until([&] {
            collect();
            for (const auto& m : messages_)
                if (const auto* e = std::get_if<msg::FrameEnd>(&m); e != nullptr && e->seq == seq)
                    return true;
            return false;
        });
        EXPECT_TRUE(ok) << "no FrameEnd{" << seq << "}";
        return std::exchange(messages_, {});
    }

    void publish(Frame f) { publish_frame(*probe_->slot, std::move(f)); }
    // Starts the stream and takes its first frame, not yet acked; returns the picture it showed.
    Frame first_frame_out() {
        start();
        Frame pic = synthetic::frame(640, 400, 0);
        publish(pic);
        frame(1);
        return pic;
    }
    void send(StreamControl c) { ASSERT_EQ(control_->try_send(c), TrySend::Sent); }
    // The picture waits in the slot: the stream did not take it.
    bool picture_waiting() const { return probe_->slot->ready() && !probe_->slot->is_closed(); }

    void expect_ended_cleanly() {
        EXPECT_TRUE(probe_->stopped());
        ASSERT_NE(probe_->slot, nullptr);
        EXPECT_TRUE(probe_->slot->is_closed());
    }

    asio::io_context io_;
    std::shared_ptr<Probe> probe_ = std::make_shared<Probe>();
    std::optional<Receiver<SessionMessage>> out_rx_;
    std::optional<Sender<StreamControl>> control_;
    std::vector<SessionMessage> messages_;
    std::optional<Outcome> result_;
    std::exception_ptr error_;
};

struct FrameSummary {
    std::optional<ScreenInfo> info;
    std::uint64_t seq = 0;
    std::size_t tiles = 0;
    std::size_t batches = 0;
    bool ordered = true;  // ScreenInfo first, then batches, then FrameEnd; one seq throughout
};

FrameSummary summarize(const std::vector<SessionMessage>& msgs) {
    FrameSummary s;
    std::optional<std::uint64_t> seq;
    for (std::size_t i = 0; i < msgs.size(); ++i) {
        if (const auto* info = std::get_if<ScreenInfo>(&msgs[i])) {
            s.ordered &= i == 0;
            s.info = *info;
        } else if (const auto* b = std::get_if<msg::TileBatch>(&msgs[i])) {
            s.ordered &= !seq || *seq == b->seq;
            seq = b->seq;
            s.tiles += b->tiles.size();
            ++s.batches;
        } else if (const auto* e = std::get_if<msg::FrameEnd>(&msgs[i])) {
            s.ordered &= i + 1 == msgs.size() && seq == e->seq;
            s.seq = e->seq;
        } else {
            s.ordered = false;
        }
    }
    return s;
}

TEST_F(StreamTest, FirstPictureGoesWholeAndTheNextWaitsForItsAck) {
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(32);
    log::configure({sink}, log::Filter{spdlog::level::debug, {}});
    start();
    publish(synthetic::frame(640, 400, 0));
    FrameSummary first = summarize(frame(1));
    EXPECT_TRUE(first.ordered);
    EXPECT_EQ(first.info, (ScreenInfo{640, 400, 64}));
    EXPECT_EQ(first.seq, 1u);
    EXPECT_EQ(first.tiles, 70u);
    const auto lines = sink->last_formatted();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("tela (re)configurada width=640 height=400") != std::string::npos;
    }));
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("quadro enviado seq=1 blocos=70") != std::string::npos;
    }));
    log::configure({}, log::Filter{});

    publish(synthetic::frame(640, 400, 1));
    poll();
    EXPECT_TRUE(picture_waiting());
    collect();
    EXPECT_TRUE(messages_.empty());

    send(control::Ack{1});
    FrameSummary second = summarize(frame(2));
    EXPECT_TRUE(second.ordered);
    EXPECT_FALSE(second.info.has_value());
    EXPECT_EQ(second.seq, 2u);
}

TEST_F(StreamTest, UnchangedPictureSendsNothingAndUsesNoNumber) {
    const Frame pic = first_frame_out();
    send(control::Ack{1});
    publish(pic);
    ASSERT_TRUE(run_until([&] { return !picture_waiting(); }));
    Frame changed = pic;
    changed.data[(300 * 640 + 600) * 4 + 3] = 0;  // alpha only
    publish(changed);
    const auto msgs = frame(2);
    FrameSummary s = summarize(msgs);
    EXPECT_TRUE(s.ordered);
    EXPECT_FALSE(s.info.has_value());
    EXPECT_EQ(s.tiles, 1u);  // compared against the unchanged picture, not a stale one
    EXPECT_EQ(std::get<msg::TileBatch>(msgs[0]).tiles[0].rect, (Rect{576, 256, 64, 64}));
}

TEST_F(StreamTest, OnlyTheMatchingAckReleasesTheFrame) {
    first_frame_out();
    send(control::Ack{0});  // stale
    send(control::Ack{7});  // never sent
    publish(synthetic::frame(640, 400, 1));
    poll();
    EXPECT_TRUE(picture_waiting());

    send(control::Ack{1});
    frame(2);
    send(control::Ack{1});  // duplicate
    publish(synthetic::frame(640, 400, 2));
    poll();
    EXPECT_TRUE(picture_waiting());
    send(control::Ack{2});
    EXPECT_EQ(summarize(frame(3)).seq, 3u);
}

TEST_F(StreamTest, RequestFullWhileInFlightMarksTheNextFrameFull) {
    const Frame pic = first_frame_out();
    send(control::RequestFull{});
    Frame one = pic;
    one.data[0] ^= 1;
    publish(one);
    poll();
    EXPECT_TRUE(picture_waiting());  // RequestFull does not release the frame in flight
    send(control::Ack{1});
    FrameSummary s = summarize(frame(2));
    EXPECT_FALSE(s.info.has_value());
    EXPECT_EQ(s.tiles, 70u);
}

// A source that publishes only on change says nothing while the screen stands still; a full
// picture asked for then is the last one again, whole, and only once its predecessor is acked.
TEST_F(StreamTest, RequestFullOnAStillScreenResendsTheLastPicture) {
    const Frame pic = first_frame_out();
    send(control::RequestFull{});
    poll();
    collect();
    EXPECT_TRUE(messages_.empty());  // frame 1 still in flight
    send(control::Ack{1});
    const auto msgs = frame(2);
    FrameSummary s = summarize(msgs);
    EXPECT_TRUE(s.ordered);
    EXPECT_FALSE(s.info.has_value());
    EXPECT_EQ(s.tiles, 70u);
    EXPECT_EQ(std::get<msg::TileBatch>(msgs[0]).tiles[0].rect, (Rect{0, 0, 64, 64}));

    // Answered once: without another request an ack brings nothing more.
    send(control::Ack{2});
    poll();
    collect();
    EXPECT_TRUE(messages_.empty());
    // The resent picture is the base the next change is compared with.
    Frame one = pic;
    one.data[0] ^= 1;
    publish(one);
    EXPECT_EQ(summarize(frame(3)).tiles, 1u);
}

// A source that may miss changes grabs its whole area on request; the full picture is that
// grab, not the last picture again nor one grabbed before the request.
TEST_F(StreamTest, RequestFullWaitsForTheSourcesFreshGrab) {
    probe_->refreshable = true;
    const Frame pic = first_frame_out();
    send(control::Ack{1});
    send(control::RequestFull{});
    poll();
    EXPECT_EQ(probe_->refreshes, std::vector<std::uint64_t>{1});
    collect();
    EXPECT_TRUE(messages_.empty());

    Frame stale = pic;
    for (std::size_t i = 0; i < 64 * 4; ++i) stale.data[i] = static_cast<std::uint8_t>(~stale.data[i]);
    publish(stale);  // grabbed before the request
    ASSERT_TRUE(run_until([&] { return !picture_waiting(); }));
    poll();
    collect();
    EXPECT_TRUE(messages_.empty());

    Frame fresh = pic;
    fresh.data[(300 * 640 + 600) * 4] ^= 1;
    fresh.refresh = 1;
    publish(fresh);
    const auto msgs = frame(2);
    FrameSummary s = summarize(msgs);
    EXPECT_TRUE(s.ordered);
    EXPECT_EQ(s.tiles, 70u);
    const Rect first{0, 0, 64, 64};
    EXPECT_EQ(std::get<msg::TileBatch>(msgs[0]).tiles[0], encode_tile(fresh, first, true));

    // Later pictures carry the same number and go as usual; the next request asks for grab 2.
    send(control::Ack{2});
    Frame next = fresh;
    next.data[0] ^= 1;
    next.refresh = 1;
    publish(next);
    EXPECT_EQ(summarize(frame(3)).tiles, 1u);
    send(control::RequestFull{});
    poll();
    EXPECT_EQ(probe_->refreshes, (std::vector<std::uint64_t>{1, 2}));
}

TEST_F(StreamTest, NewSizeAnnouncedAndEmptyPictureSilent) {
    start();
    publish(Frame{});
    ASSERT_TRUE(run_until([&] { return !picture_waiting(); }));
    publish(synthetic::frame(100, 100, 0));
    FrameSummary first = summarize(frame(1));  // the empty picture used no number
    EXPECT_EQ(first.info, (ScreenInfo{100, 100, 64}));
    EXPECT_EQ(first.tiles, 4u);
    send(control::Ack{1});
    publish(synthetic::frame(130, 70, 0));
    FrameSummary second = summarize(frame(2));
    EXPECT_EQ(second.info, (ScreenInfo{130, 70, 64}));
    EXPECT_EQ(second.tiles, 6u);
}

TEST_F(StreamTest, SmallBudgetSplitsAFrameIntoBatches) {
    start(20'000);
    publish(synthetic::frame(640, 400, 3));
    FrameSummary s = summarize(frame(1));
    EXPECT_TRUE(s.ordered);
    EXPECT_EQ(s.tiles, 70u);
    EXPECT_GT(s.batches, 1u);
}

TEST_F(StreamTest, SourceThatCannotStartEndsTheStreamAtOnce) {
    start(kBatchBudget, 16, CoreError::capture("GDI: acesso negado"));
    ASSERT_TRUE(run_until([&] { return finished(); }));
    ASSERT_TRUE(result_.has_value());
    ASSERT_FALSE(result_->has_value());
    EXPECT_EQ(result_->error(), CoreError::capture("GDI: acesso negado"));
    collect();
    EXPECT_TRUE(messages_.empty());
    EXPECT_FALSE(control_->try_send(control::RequestFull{}) == TrySend::Sent);  // receiver released
}

TEST_F(StreamTest, ClosedControlQueueEndsWithOkWhileAFrameIsInFlight) {
    first_frame_out();
    control_.reset();
    ASSERT_TRUE(run_until([&] { return finished(); }));
    ASSERT_TRUE(result_.has_value());
    EXPECT_TRUE(result_->has_value());
    expect_ended_cleanly();
}

// A stop that blocks (a capture thread joined while its display server hangs) runs off the
// stream's thread: the stream ends and its runtime goes on meanwhile.
TEST_F(StreamTest, ABlockingStopHoldsUpNeitherTheEndNorTheRuntime) {
    std::promise<void> release;
    probe_->stop_blocks_until = release.get_future().share();
    start();
    control_.reset();
    ASSERT_TRUE(run_until([&] { return finished(); }));
    ASSERT_TRUE(result_.has_value());
    EXPECT_TRUE(result_->has_value());
    EXPECT_TRUE(probe_->slot->is_closed());
    EXPECT_FALSE(probe_->stopped_yet()) << "the stop ran on the stream's thread";
    bool fired = false;
    asio::steady_timer timer(io_, std::chrono::milliseconds(1));
    timer.async_wait([&](std::error_code) { fired = true; });
    EXPECT_TRUE(run_until([&] { return fired; }));
    release.set_value();
    EXPECT_TRUE(probe_->stopped());
}

// The source's close ends the stream; one that the person at this computer asked for says so.
TEST_F(StreamTest, SourceClosingTheSlotEndsTheStreamSayingWhy) {
    const struct {
        const char* name;
        void (*close)(FrameSlot&);
        Ended ended;
    } cases[] = {
        {"closed", close_slot, Ended::Done},
        {"sharing stopped", stop_sharing, Ended::SharingStopped},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        probe_ = std::make_shared<Probe>();
        result_.reset();
        start();
        c.close(*probe_->slot);
        ASSERT_TRUE(run_until([&] { return finished(); }));
        ASSERT_TRUE(result_.has_value());
        ASSERT_TRUE(result_->has_value()) << result_->error().message();
        EXPECT_EQ(**result_, c.ended);
        EXPECT_TRUE(probe_->stopped());
    }
}

TEST_F(StreamTest, OutgoingQueueClosedInTheMiddleOfAFrame) {
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(32);
    log::configure({sink}, log::Filter{spdlog::level::warn, {}});
    start(10'000, 1);
    publish(synthetic::frame(640, 400, 5));
    // The first message fits; the stream then waits for room in the middle of the frame.
    ASSERT_TRUE(run_until([&] { return out_rx_->size() == 1; }));
    poll();
    EXPECT_FALSE(finished());
    out_rx_.reset();
    ASSERT_TRUE(run_until([&] { return finished(); }));
    ASSERT_TRUE(result_.has_value());
    ASSERT_FALSE(result_->has_value());
    EXPECT_TRUE(result_->error().is(CoreError::Kind::Closed));
    expect_ended_cleanly();
    const auto lines = sink->last_formatted();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                                return l.find("canal de saída fechado; encerrando transmissão de tela") !=
                                       std::string::npos;
                            }),
              1);
    log::configure({}, log::Filter{});
}

TEST_F(StreamTest, CancelledTaskStillClosesTheSlotAndStopsTheSource) {
    asio::cancellation_signal cancel;
    start(kBatchBudget, 16, std::nullopt, &cancel);
    publish(synthetic::frame(64, 64, 0));
    frame(1);
    cancel.emit(asio::cancellation_type::terminal);
    ASSERT_TRUE(run_until([&] { return finished(); }));
    expect_ended_cleanly();
}

TEST(StreamDropped, DestroyingTheRuntimeClosesTheSlotAndStopsTheSource) {
    auto probe = std::make_shared<Probe>();
    std::optional<Sender<StreamControl>> control;
    std::optional<Receiver<SessionMessage>> out;
    {
        asio::io_context io;
        auto [out_tx, out_rx] = make_queue<SessionMessage>(16);
        auto [ctl_tx, ctl_rx] = make_queue<StreamControl>(64);
        out.emplace(std::move(out_rx));
        control.emplace(std::move(ctl_tx));
        auto source = std::make_unique<ScriptedSource>();
        source->probe = probe;
        asio::co_spawn(
            io,
            run(StreamConfig{kBatchBudget, true, std::move(source), std::move(out_tx), std::move(ctl_rx)}),
            asio::detached);
        io.poll();  // the stream waits for a picture or a control item
        ASSERT_NE(probe->slot, nullptr);
        EXPECT_FALSE(probe->stopped_yet());
    }
    EXPECT_TRUE(probe->stopped());
    EXPECT_TRUE(probe->slot->is_closed());
}

// The synthetic source on its own thread, the stream on a four-thread runtime and the technician
// on the test thread: frames keep their order and numbers through acks and full-picture requests.
TEST(StreamSynthetic, RunsOnAMultiThreadRuntime) {
    std::promise<Outcome> result;  // outlives the pool, which may still finish the task on a failed assert
    asio::thread_pool pool(4);
    auto [out_tx, out_rx] = make_queue<SessionMessage>(16);
    auto [ctl_tx, ctl_rx] = make_queue<StreamControl>(64);
    std::optional<Sender<StreamControl>> control(std::move(ctl_tx));
    asio::co_spawn(pool,
                   run(StreamConfig{kBatchBudget, true,
                                    std::make_unique<SyntheticScreen>(std::nullopt,
                                                                      std::chrono::milliseconds(1), 320, 200),
                                    std::move(out_tx), std::move(ctl_rx)}),
                   [&](std::exception_ptr e, Outcome s) {
                       if (e) s = fail(CoreError::unexpected());
                       result.set_value(std::move(s));
                   });

    std::uint64_t acked = 0;
    std::optional<std::uint64_t> batch_seq;
    while (acked < 30) {
        auto m = out_rx.recv_blocking();
        ASSERT_TRUE(m.has_value());
        if (const auto* b = std::get_if<msg::TileBatch>(&*m)) {
            EXPECT_EQ(b->seq, acked + 1);
            batch_seq = b->seq;
        } else if (const auto* e = std::get_if<msg::FrameEnd>(&*m)) {
            EXPECT_EQ(e->seq, acked + 1);
            EXPECT_EQ(batch_seq, e->seq);
            acked = e->seq;
            if (acked % 7 == 0) control->send_blocking(control::RequestFull{});
            control->send_blocking(control::Ack{acked});
        }
    }
    control.reset();
    auto ended = result.get_future();
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(ended.get().has_value());
    pool.join();
}

}  // namespace
