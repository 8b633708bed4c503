/*
 * Runs a Recorder against writers supplied by the tests and checks what reaches them, what is
 * dropped and how the outcome comes back. Records pushed by a test pass through a bounded queue to
 * the writer, which runs apart from the test and returns its totals or an error. finish, or
 * destroying the recorder, ends that flow with an End record the tests never push themselves. What
 * a writer collected is read only after that point.
 */
#include "telvano/core/recording/recorder.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <vector>

#include "support/log_capture.hpp"

using namespace telvano::core;
using namespace telvano::core::recording;

namespace {

// A writer that keeps the kinds of the records it reads; it starts reading once `go` is set.
struct TestWriter {
    // Shared with the lambda that writer() returns. The vector has no lock, so read it only once
    // the recorder has finished or been destroyed.
    std::shared_ptr<std::vector<std::size_t>> kinds = std::make_shared<std::vector<std::size_t>>();
    // Left default-constructed it is not valid, and the writer then reads at once.
    std::shared_future<void> go;

    Writer writer(std::uint64_t bytes = 42) {
        // Captures copies rather than this, so the lambda does not depend on the TestWriter
        // staying alive.
        return [kinds = kinds, go = go, bytes](Receiver<Record> rx) -> Result<WriterTotals> {
            if (go.valid()) go.wait();
            std::uint64_t last = 0;
            while (auto r = rx.recv_blocking()) {
                kinds->push_back(r->event.index());
                last = r->time_ms;
                if (std::holds_alternative<event::End>(r->event)) break;
            }
            return WriterTotals{last, bytes};
        };
    }
};

// Positions of the alternatives in the event variant, compared with index(); reordering the
// variant means changing these.
constexpr std::size_t kChat = 0, kAudio = 1, kVideo = 2, kNotice = 3, kEnd = 4;

void offer_all(Recorder& r) {
    push(r, event::Chat{"oi", true});
    push(r, event::Audio{AudioChunk{1, AudioCodec::ImaAdpcm16k, Bytes(326)}, false});
    push(r, event::Video{VideoFrame{1, 2, 2, Bytes(10)}, true});
    push(r, event::Notice{"o suporte ligou o microfone"});
}

TEST(Recorder, ModesDecideWhetherChatIsRecorded) {
    struct Case {
        RecordingMode mode;
        std::vector<std::size_t> kinds;
    };
    const std::vector<Case> cases = {
        {RecordingMode::Full, {kChat, kAudio, kVideo, kNotice, kEnd}},
        {RecordingMode::CallOnly, {kAudio, kVideo, kNotice, kEnd}},
    };
    for (const Case& c : cases) {
        TestWriter w;
        auto r = Recorder::start(c.mode, "/nowhere/rec", 16, w.writer(7));
        ASSERT_TRUE(r.has_value());
        offer_all(*r);
        auto summary = finish(*r);
        ASSERT_TRUE(summary.has_value());
        EXPECT_EQ(*w.kinds, c.kinds);
        EXPECT_EQ(summary->path, "/nowhere/rec");
        EXPECT_EQ(summary->bytes, 7u);
        // Chat left out by CallOnly is not counted as lost, and a queue of 16 has room for all the
        // rest.
        EXPECT_EQ(summary->lost, 0u);
    }
}

TEST(Recorder, AFullQueueCountsLostRecords) {
    std::promise<void> go;
    TestWriter w{.go = go.get_future().share()};
    auto r = Recorder::start(RecordingMode::Full, "rec", 2, w.writer());
    ASSERT_TRUE(r.has_value());
    // The writer is still waiting on go, so nothing leaves the queue of 2: chat and audio stay,
    // video and notice are dropped, and the next push makes three lost.
    offer_all(*r);  // two fit, two are lost
    push(*r, event::Notice{"mais uma"});
    EXPECT_EQ(r->lost(), 3u);
    EXPECT_FALSE(r->lost_important());
    // Must come before finish, which needs the totals of a writer that is still blocked here.
    go.set_value();
    auto summary = finish(*r);
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ(summary->lost, 3u);
    // End still arrives although the queue was full.
    EXPECT_EQ(*w.kinds, (std::vector<std::size_t>{kChat, kAudio, kEnd}));
}

TEST(Recorder, WriterFailures) {
    auto threw = Recorder::start(RecordingMode::Full, "rec", 4, [](Receiver<Record>) -> Result<WriterTotals> {
        throw std::runtime_error("disco cheio");
    });
    ASSERT_TRUE(threw.has_value());
    auto a = finish(*threw);
    ASSERT_FALSE(a.has_value());
    // The exception's own text is replaced by a general error, while an error the writer returns,
    // as below, comes through unchanged.
    EXPECT_EQ(a.error(), CoreError::files("a gravação falhou"));

    auto refused = Recorder::start(
        RecordingMode::Full, "rec", 4,
        [](Receiver<Record>) -> Result<WriterTotals> { return fail(CoreError::files("sem espaço")); });
    ASSERT_TRUE(refused.has_value());
    push(*refused, event::Notice{"depois do fim do escritor"});
    auto b = finish(*refused);
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error(), CoreError::files("sem espaço"));
}

TEST(Recorder, ReleasingARunningRecorderFinishesIt) {
    telvano::test::LogCapture logs;
    TestWriter w;
    {
        auto r = Recorder::start(RecordingMode::Full, "rec", 4, w.writer());
        ASSERT_TRUE(r.has_value());
        push(*r, event::Notice{"x"});
        Recorder moved = std::move(*r);  // the moved-from one has nothing left to finish
    }
    // No finish was called, so this holds only if destroying the recorder waits for the writer.
    EXPECT_EQ(*w.kinds, (std::vector<std::size_t>{kNotice, kEnd}));
    EXPECT_TRUE(logs.lines("telvano_core::recording::writer").empty());

    {
        // Throws an int, which a handler for std::exception alone would not catch. With no finish
        // call to return the error, it shows up in the log.
        auto r = Recorder::start(RecordingMode::Full, "rec", 4,
                                 [](Receiver<Record>) -> Result<WriterTotals> { throw 1; });
        ASSERT_TRUE(r.has_value());
    }
    EXPECT_EQ(logs.lines("telvano_core::recording::writer"),
              std::vector<std::string>{"warning gravação encerrada com erro: " +
                                       CoreError::files("a gravação falhou").message()});
}

TEST(RecorderSlot, EmptySlotDropsEverything) {
    RecorderSlot slot;
    record_event(slot, event::Chat{"oi", false});
    EXPECT_FALSE(slot.recorder.has_value());

    TestWriter w;
    auto r = Recorder::start(RecordingMode::Full, "rec", 4, w.writer());
    ASSERT_TRUE(r.has_value());
    slot.recorder.emplace(std::move(*r));
    record_event(slot, event::Chat{"oi", false});
    auto summary = finish(*slot.recorder);
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ(*w.kinds, (std::vector<std::size_t>{kChat, kEnd}));
}

}  // namespace
