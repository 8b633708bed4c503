/*
 * Hands session messages one by one to the call's handler and checks what they do to the call
 * state: chat, notices, invitations, sound, pictures and the recorder. The fixture begins a
 * session on a state with fake devices, and its handle method runs one message to completion.
 * Pictures are the exception, since their decoding goes on in another thread: those tests wait for
 * a repaint or a log line before they look. To pin down the order of events, two tests replace the
 * decoder with one that waits, and one makes the speaker's open wait.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "call/call.hpp"
#include "support/async_run.hpp"
#include "support/log_capture.hpp"
#include "telvano/core/media/adpcm.hpp"
#include "telvano/core/media/video_decode.hpp"
#include "telvano/core/screen/synthetic.hpp"
#include "telvano/core/screen/tiles.hpp"

using namespace telvano;
using namespace telvano::app::call;
using core::SessionMessage;
namespace msg = core::msg;
using Lines = std::vector<std::string>;

namespace {

// A provider that records what is opened. The speaker can fail, or wait in its open until the
// test lets it go on.
struct FakeDevices final : core::media::MediaDevices {
    struct Handle final : core::media::DeviceHandle {
        Handle(std::shared_ptr<std::atomic<int>> n, core::media::SpeakerCallback cb)
            : released(std::move(n)), callback(std::move(cb)) {}
        // Destroying the handle is what counts as releasing the device. The counter is shared, so
        // a handle may outlive the provider that made it.
        ~Handle() override { ++*released; }
        std::shared_ptr<std::atomic<int>> released;
        core::media::SpeakerCallback callback;
    };

    std::atomic<int> speaker_opens{0};
    std::shared_ptr<std::atomic<int>> released = std::make_shared<std::atomic<int>>(0);
    std::optional<core::CoreError> speaker_error;
    std::promise<void> in_open;
    std::shared_future<void> proceed;  // when valid, open_speaker waits for it
    // Not owned: it dangles once the call lets go of the handle, so use it only while the speaker
    // is open.
    Handle* last = nullptr;

    core::Result<core::media::DeviceHandlePtr> open_microphone(core::media::MicrophoneCallback) override {
        return core::fail(core::CoreError::capture("não usado"));
    }
    core::Result<core::media::DeviceHandlePtr> open_speaker(core::media::SpeakerCallback cb) override {
        // Counted before anything can fail, so refused opens show in the number too. Only the
        // first one fulfils the promise, as a second set_value would throw.
        if (++speaker_opens == 1) in_open.set_value();
        if (proceed.valid()) proceed.wait();
        if (speaker_error) return core::fail(*speaker_error);
        auto h = std::make_unique<Handle>(released, std::move(cb));
        // Taken before the handle is moved into the result, when h still points to it.
        last = h.get();
        return core::media::DeviceHandlePtr(std::move(h));
    }
    core::Result<core::media::DeviceHandlePtr> open_camera(core::media::CameraCallback) override {
        return core::fail(core::CoreError::capture("não usado"));
    }
};

// Each chunk is encoded from a fresh state and so decodes by itself. 640 samples at 16 kHz are 40
// ms of sound.
core::AudioChunk chunk_of(std::size_t samples, std::int16_t value = 1'000) {
    core::adpcm::AdpcmState st;
    const std::vector<std::int16_t> s(samples, value);
    return core::AudioChunk{1, core::AudioCodec::ImaAdpcm16k, core::adpcm::encode(st, s)};
}

// w and h are the size of the real JPEG, dw and dh the size that the message claims; a test can
// make them differ to get an invalid frame.
core::VideoFrame picture_of(std::uint32_t w, std::uint32_t h, std::uint16_t dw, std::uint16_t dh) {
    auto jpeg = core::screen::encode_jpeg(core::screen::synthetic::frame(w, h, 1), 60);
    // ASSERT cannot be used in a function that returns a value, so a failed encoding is reported
    // here and the frame goes out with no data.
    EXPECT_TRUE(jpeg.has_value());
    return core::VideoFrame{1, dw, dh, jpeg ? *jpeg : core::Bytes{}};
}

// Decodes as the call does, noting each picture's seq; the first waits until the test opens
// the gate.
struct HeldDecoder {
    std::mutex mutex;
    std::vector<std::uint64_t> seqs;
    // The two promises work in opposite directions: entered tells the test that the first picture
    // is inside the decoder, gate lets that picture go on.
    std::promise<void> entered;
    std::promise<void> gate;
    // Must stay below gate: members are initialized in the order of declaration, and this one uses
    // it.
    std::shared_future<void> opened = gate.get_future().share();
    bool gate_open = false;

    void open() {
        std::lock_guard lk(mutex);
        // May be called more than once, as the test and the fixture's destructor both do; a second
        // set_value would throw.
        if (!std::exchange(gate_open, true)) gate.set_value();
    }
    core::Result<Picture> operator()(const core::VideoFrame& f) {
        bool first = false;
        {
            // The lock covers only the note of the seq. Held during the wait below, it would block
            // open(), which needs the same mutex, and the gate would never open.
            std::lock_guard lk(mutex);
            seqs.push_back(f.seq);
            first = seqs.size() == 1;
        }
        if (first) {
            entered.set_value();
            opened.wait();
        }
        // After the wait the real decoder runs, so its errors and sizes are genuine; only the
        // result is moved into the call's own Picture type.
        core::Result<core::video::Picture> p = core::video::decode_frame(f);
        if (!p) return core::fail(std::move(p.error()));
        return Picture{std::move(p->data), p->width, p->height};
    }
};

class CallMessagesTest : public ::testing::Test {
protected:
    CallMessagesTest() {
        queues.emplace(begin_session(*state));
        set_repaint(*state, [this] {
            {
                // The count changes under the mutex, so a waiter cannot miss it between testing
                // its condition and going to sleep.
                std::lock_guard lk(repaint_mutex);
                ++repaints;
            }
            repainted.notify_all();
        });
    }
    ~CallMessagesTest() override {
        // If an assertion ends a test early, the gate may still be closed and the decoding thread
        // would wait for ever.
        if (held) held->open();
    }

    // The pictures are decoded on another thread, which repaints once one is shown.
    bool wait_repaints(int n) {
        // n counts from the start of the test, not from this call. The time limit turns a missing
        // repaint into a failure instead of a hang.
        std::unique_lock lk(repaint_mutex);
        return repainted.wait_for(lk, std::chrono::seconds(20), [&] { return repaints >= n; });
    }
    bool wait_shown(std::uint64_t n) {
        std::unique_lock lk(repaint_mutex);
        // The counter is looked at again when a repaint notifies, so this needs the picture to be
        // counted before its repaint is asked for.
        return repainted.wait_for(lk, std::chrono::seconds(20), [&] { return state->remote_counter >= n; });
    }
    // Call it before the first picture is handled. The lambda shares ownership, so the decoder
    // lives as long as the state can still call it.
    void hold_decoding() {
        held = std::make_shared<HeldDecoder>();
        state->decode_picture = [d = held](const core::VideoFrame& f) { return (*d)(f); };
    }
    std::optional<std::uint32_t> shown_width() {
        std::lock_guard lk(state->mutex);
        if (!state->remote_picture) return std::nullopt;
        return state->remote_picture->width;
    }

    // A new io_context for each message, run until the handler is done, so its direct effects can
    // be read as soon as this returns.
    void handle(SessionMessage m) {
        asio::io_context io;
        telvano::test::run_for(io, handle_message(state, std::move(m)));
    }
    // Takes the state's mutex itself, so tests lock it before or after this call, not around it.
    std::vector<std::string> notices() {
        std::vector<std::string> out;
        std::lock_guard lk(state->mutex);
        for (const auto& e : state->chat.entries)
            if (e.kind == ChatKind::Notice) out.push_back(e.text);
        return out;
    }
    std::size_t ring_size() {
        std::lock_guard lk(state->jitter->mutex);
        return state->jitter->streams.front().ring.size();
    }
    Lines warnings() {
        Lines out;
        // Captured lines begin with their level; the 8 characters of "warning " are cut off so
        // that tests compare the bare text.
        for (const auto& l : logs.lines("telvano_app::call"))
            if (l.starts_with("warning ")) out.push_back(l.substr(8));
        return out;
    }

    telvano::test::LogCapture logs;
    std::shared_ptr<FakeDevices> devices = std::make_shared<FakeDevices>();
    // Declared after logs and devices, so it is destroyed while both still exist.
    std::shared_ptr<CallState> state = new_state(devices, true);
    std::optional<CallQueues> queues;
    std::mutex repaint_mutex;
    std::condition_variable repainted;
    int repaints = 0;
    std::shared_ptr<HeldDecoder> held;
};

TEST_F(CallMessagesTest, PeerChatIsCleanedAndCounted) {
    handle(msg::Chat{"  oi\x07  ", 1});
    handle(msg::Chat{" \x01 ", 2});  // nothing left: ignored
    std::lock_guard lk(state->mutex);
    ASSERT_EQ(state->chat.entries.size(), 1u);
    // The spaces around the text and the control character \x07 are both removed.
    EXPECT_EQ(state->chat.entries[0].text, "oi");
    EXPECT_EQ(state->chat.entries[0].kind, ChatKind::Peer);
    EXPECT_NE(state->chat.entries[0].time, 1u);  // stamped at reception
    EXPECT_EQ(state->chat.unread, 1u);
}

TEST_F(CallMessagesTest, MediaStateNoticesOnlyOnChange) {
    struct Case {
        msg::MediaState ms;
        Lines added;
    };
    const std::vector<Case> cases = {
        {{true, true}, {"o suporte ligou o microfone", "o suporte ligou a câmera"}},
        {{true, true}, {}},
        {{true, false}, {"o suporte desligou a câmera"}},
        {{false, false}, {"o suporte desligou o microfone"}},
        {{false, false}, {}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        {
            std::lock_guard lk(state->mutex);
            // A one-pixel picture (4 bytes) is put back before each row, so that each row shows by
            // itself whether the message keeps it or clears it.
            state->remote_picture = Picture{core::Bytes(4), 1, 1};
        }
        const std::size_t before = notices().size();
        handle(cases[i].ms);
        const Lines all = notices();
        // Compares only what this message added. The fields are microphone, then camera, so {true,
        // false} after {true, true} reports the camera alone.
        EXPECT_EQ(Lines(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), cases[i].added) << i;
        std::lock_guard lk(state->mutex);
        EXPECT_EQ(state->remote_picture.has_value(), cases[i].ms.cam) << i;
        EXPECT_EQ(state->peer_mic, cases[i].ms.mic) << i;
    }
}

TEST_F(CallMessagesTest, InvitationsAndRecordingAnnouncements) {
    struct Case {
        SessionMessage m;
        std::optional<std::string> notice;
    };
    // An invitation to nothing gives no notice. A repeated recording announcement gives its notice
    // again, unlike a repeated media state.
    const std::vector<Case> cases = {
        {msg::CallInvite{false, false}, std::nullopt},
        {msg::CallInvite{false, true}, "o suporte convidou para ligar a câmera"},
        {msg::CallInvite{true, false}, "o suporte convidou para ligar o microfone"},
        {msg::CallInvite{true, true}, "o suporte convidou para ligar o microfone e a câmera"},
        {msg::Recording{true, core::RecordingMode::CallOnly},
         "o suporte começou a gravar (áudio e vídeo da chamada)"},
        {msg::Recording{true, core::RecordingMode::Full}, "o suporte começou a gravar (sessão completa)"},
        {msg::Recording{true, core::RecordingMode::Full}, "o suporte começou a gravar (sessão completa)"},
        {msg::Recording{false, core::RecordingMode::Full}, "o suporte parou de gravar"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::size_t before = notices().size();
        handle(cases[i].m);
        const Lines all = notices();
        if (cases[i].notice) {
            ASSERT_EQ(all.size(), before + 1) << i;
            EXPECT_EQ(all.back(), *cases[i].notice) << i;
        } else {
            EXPECT_EQ(all.size(), before) << i;
        }
        if (i == 1) {
            // Row 1 invites to the camera only, so the view must show that half and not the
            // microphone.
            EXPECT_EQ(view(*state).invitation, (Invitation{false, true}));
        }
        if (i == 4) {
            EXPECT_EQ(view(*state).recording, core::RecordingMode::CallOnly);
        }
    }
    // The last invitation, from row 3, outlives the recording messages after it, while the final
    // announcement has cleared the recording mode.
    EXPECT_EQ(view(*state).invitation, (Invitation{true, true}));
    EXPECT_EQ(view(*state).recording, std::nullopt);

    // The technician's side honours neither.
    auto tech = new_state_without_devices(false);
    // This state needs a session of its own, so that the messages are not ignored merely because
    // none has begun.
    begin_session(*tech);
    asio::io_context io;
    telvano::test::run_for(io, handle_message(tech, msg::CallInvite{true, true}));
    telvano::test::run_for(io, handle_message(tech, msg::Recording{true, core::RecordingMode::Full}));
    EXPECT_FALSE(view(*tech).invitation.has_value());
    EXPECT_FALSE(view(*tech).recording.has_value());
}

TEST_F(CallMessagesTest, AudioOpensTheSpeakerOnceAndFeedsTheRing) {
    handle(chunk_of(640));
    handle(chunk_of(640));
    EXPECT_EQ(devices->speaker_opens.load(), 1);
    EXPECT_EQ(ring_size(), 1'280u);
    EXPECT_TRUE(view(*state).error == std::nullopt);

    // The speaker's callback plays what the ring holds once it has 100 ms.
    handle(chunk_of(640));
    // 100 ms at 16 kHz are 1,600 samples: two chunks (1,280) are not enough, the third brings the
    // ring to 1,920.
    ASSERT_NE(devices->last, nullptr);
    // At 48 kHz in two channels, 960 values are 480 frames, or 10 ms. The chunks hold a constant
    // positive sample, so what is played must be above zero.
    std::vector<float> out(960);
    devices->last->callback(out, 48'000, 2);
    EXPECT_GT(out[100], 0.0f);

    // The peer's microphone off stops the speaker and empties the ring.
    handle(msg::MediaState{true, false});
    // The message before it marked the microphone as on, so this one is a real change from on to
    // off.
    handle(msg::MediaState{false, false});
    EXPECT_EQ(devices->released->load(), 1);
    EXPECT_EQ(ring_size(), 0u);
    handle(chunk_of(640));
    // The speaker is not gone for good: the next chunk opens it again.
    EXPECT_EQ(devices->speaker_opens.load(), 2);
}

TEST_F(CallMessagesTest, ASpeakerWithAnImpossibleRatePlaysSilence) {
    // Three chunks bring the ring past the 100 ms it waits for, so the silence below cannot come
    // from a ring that is still filling.
    for (int i = 0; i < 3; ++i) handle(chunk_of(640));
    ASSERT_NE(devices->last, nullptr);
    for (const std::uint32_t rate : {0u, 7'999u, 384'001u}) {
        // Filled with 0.5 beforehand: the callback must write the zeros itself, and a buffer left
        // untouched would fail.
        std::vector<float> out(960, 0.5f);
        devices->last->callback(out, rate, 2);
        EXPECT_EQ(out, std::vector<float>(960, 0.0f)) << rate;
    }
    // The ring is left alone, and the warning comes once.
    EXPECT_EQ(ring_size(), 1'920u);
    // Only the first bad rate, 0 Hz, is named; the other two play silence without a further
    // warning.
    EXPECT_EQ(warnings(), Lines{"taxa de amostragem inválida no alto-falante: 0 Hz; tocando silêncio"});
}

TEST_F(CallMessagesTest, AudioBlockSizesAndBadBlocks) {
    // 4,000 samples take 2,000 bytes at 4 bits each, plus 6 bytes in front of them. This is the
    // longest block the test expects to pass.
    handle(chunk_of(4'000));  // 2,006 bytes
    EXPECT_EQ(ring_size(), 4'000u);
    EXPECT_TRUE(warnings().empty());

    core::AudioChunk too_long = chunk_of(4'000);
    too_long.data.push_back(0);  // 2,007 bytes
    core::AudioChunk bad_index = chunk_of(10);
    // Byte 4 holds the step index of the IMA ADPCM decoder, whose table ends at index 88, so 89
    // would point past it.
    bad_index.data[4] = 89;
    core::AudioChunk short_block{1, core::AudioCodec::ImaAdpcm16k, core::Bytes(5)};
    for (auto* c : {&too_long, &bad_index, &short_block}) handle(*c);
    EXPECT_EQ(warnings(), Lines(3, "pedaço de áudio inválido descartado"));
    // None of the three bad blocks may leave samples behind, not even those decoded before a fault
    // was found.
    EXPECT_EQ(ring_size(), 4'000u);
}

TEST_F(CallMessagesTest, AFailingSpeakerIsReportedOnce) {
    devices->speaker_error = core::CoreError::capture("dispositivo ocupado");
    handle(chunk_of(640));
    handle(chunk_of(640));
    // Failed opens are counted too, so 1 means that the second chunk did not try again.
    EXPECT_EQ(devices->speaker_opens.load(), 1);
    EXPECT_EQ(view(*state).error, "alto-falante: dispositivo ocupado");
    EXPECT_EQ(warnings(), Lines{"sem alto-falante: dispositivo ocupado"});
    // The chunks still go to the ring.
    EXPECT_EQ(ring_size(), 1'280u);

    // After the user dismissed it, the placeholder still keeps the next chunks from retrying.
    dismiss_error(*state);
    handle(chunk_of(640));
    EXPECT_EQ(devices->speaker_opens.load(), 1);
}

TEST_F(CallMessagesTest, ASpeakerOpenedForAnEndedSessionIsReleased) {
    std::promise<void> go;
    devices->proceed = go.get_future().share();
    auto opened = devices->in_open.get_future();

    asio::io_context io;
    // Run on a thread of its own and not through handle, because open_speaker blocks until go is
    // fulfilled and this thread has to change the session meanwhile.
    auto done = asio::co_spawn(io, handle_message(state, chunk_of(640)), asio::use_future);
    std::thread runner([&] { io.run(); });
    // Waits until the open has really begun; otherwise the session could end before the chunk was
    // handled at all.
    opened.wait();
    // The session ends and the next one begins while the open is still under way.
    end_session(*state);
    queues.emplace(begin_session(*state));
    go.set_value();
    runner.join();
    // Rethrows whatever the handler threw, which would otherwise go unnoticed.
    done.get();

    EXPECT_EQ(devices->released->load(), 1);
    std::lock_guard lk(state->mutex);
    // The handle belongs to the session that ended, so the new one must not inherit it, even
    // though a session is running again when the open returns.
    EXPECT_EQ(state->speaker, nullptr);
}

TEST_F(CallMessagesTest, CameraPictures) {
    handle(picture_of(320, 240, 320, 240));
    ASSERT_TRUE(wait_repaints(1));
    EXPECT_EQ(state->remote_counter.load(), 1u);
    {
        std::lock_guard lk(state->mutex);
        EXPECT_TRUE(state->peer_camera);
        ASSERT_TRUE(state->remote_picture.has_value());
        EXPECT_EQ(state->remote_picture->width, 320u);
        // Four bytes for each pixel, without padding between the rows.
        EXPECT_EQ(state->remote_picture->data.size(), 320u * 240u * 4u);
    }
    // The JPEG is really 640 by 480 but the message claims 320 by 240, so it is refused. The test
    // waits for the log line because no picture will be shown.
    handle(picture_of(640, 480, 320, 240));
    ASSERT_TRUE(logs.wait_for("telvano_app::call", "warning quadro de câmera inválido descartado"));
    EXPECT_EQ(warnings(), Lines{"quadro de câmera inválido descartado"});
    EXPECT_EQ(state->remote_counter.load(), 1u);
}

TEST_F(CallMessagesTest, PicturesAreDecodedOffTheSessionsTaskInOrder) {
    hold_decoding();
    auto first = picture_of(16, 16, 16, 16);
    handle(first);
    // Picture 1 must be inside the decoder before the others come; otherwise it could still be in
    // the queue and be pushed out of it.
    held->entered.get_future().wait();
    // Six more while the first is held: the four newest wait, in order.
    for (std::uint16_t seq = 2; seq <= 7; ++seq) {
        // The width carries the seq, 32 for 2 up to 112 for 7, so the picture on show tells which
        // one it is.
        auto f = picture_of(16 * seq, 16, 16 * seq, 16);
        f.seq = seq;
        handle(std::move(f));
    }
    // Handled while the decoder is still stuck, which shows that a slow picture does not hold up
    // the session's other messages.
    handle(msg::Chat{"oi", 1});
    {
        std::lock_guard lk(state->mutex);
        EXPECT_EQ(state->chat.entries.size(), 1u);
        EXPECT_FALSE(state->remote_picture.has_value());
    }
    held->open();
    // Five are shown: picture 1, already in the decoder, and the four that the queue kept. 2 and 3
    // were pushed out by 6 and 7.
    ASSERT_TRUE(wait_shown(5));
    EXPECT_EQ(shown_width(), 16u * 7);
    std::lock_guard lk(held->mutex);
    EXPECT_EQ(held->seqs, (std::vector<std::uint64_t>{1, 4, 5, 6, 7}));
}

TEST_F(CallMessagesTest, APictureFromBeforeTheCameraWentOffIsNotShown) {
    hold_decoding();
    handle(msg::MediaState{false, true});
    handle(picture_of(16, 16, 16, 16));
    held->entered.get_future().wait();
    // The camera goes off while the picture is still in the decoder, so its result is out of date
    // when it comes out.
    handle(msg::MediaState{false, false});
    held->open();
    handle(picture_of(32, 16, 32, 16));
    ASSERT_TRUE(wait_shown(1));
    EXPECT_EQ(shown_width(), 32u);
    // Exactly one picture counts as shown, so the old one was not displayed even for a moment. The
    // new picture also marked the camera as on again.
    EXPECT_EQ(state->remote_counter.load(), 1u);
    std::lock_guard lk(state->mutex);
    EXPECT_TRUE(state->peer_camera);
}

TEST_F(CallMessagesTest, EverythingIsOfferedToTheRecorder) {
    // Each pair is the event's position in the variant and one flag, the sender's side for audio
    // and chat; the flag stays false for other kinds.
    auto kinds = std::make_shared<std::vector<std::pair<std::size_t, bool>>>();
    auto recorder = core::recording::Recorder::start(
        core::RecordingMode::Full, "r", 32,
        [kinds](core::Receiver<core::recording::Record> rx) -> core::Result<core::recording::WriterTotals> {
            // The writer runs until the channel has nothing more to give, and then its totals end
            // the recording.
            while (auto r = rx.recv_blocking()) {
                bool flag = false;
                if (auto* a = std::get_if<core::recording::event::Audio>(&r->event)) flag = a->from_customer;
                if (auto* c = std::get_if<core::recording::event::Chat>(&r->event)) flag = c->from_peer;
                kinds->emplace_back(r->event.index(), flag);
            }
            return core::recording::WriterTotals{};
        });
    ASSERT_TRUE(recorder.has_value());
    // Put straight into the slot, so that the test needs no recording file and the call finds a
    // recorder already running.
    state->recorder_slot->recorder.emplace(std::move(*recorder));
    handle(msg::Chat{"oi", 1});
    handle(chunk_of(10));
    handle(msg::MediaState{true, false});
    // kinds has no lock, so the comparison below needs the writer to have finished when this
    // returns.
    end_session(*state);
    // Chat from the peer, audio from the technician (not the customer), the notice, the end.
    EXPECT_EQ(*kinds,
              (std::vector<std::pair<std::size_t, bool>>{{0, true}, {1, false}, {3, false}, {4, false}}));
}

TEST_F(CallMessagesTest, OtherMessagesAreDropped) {
    // A ping is no business of the call: it must leave neither a notice nor a log line, not even a
    // warning about an unknown message.
    handle(msg::Ping{1, 2});
    EXPECT_TRUE(notices().empty());
    EXPECT_TRUE(logs.lines("telvano_app::call").empty());
}

}  // namespace
