/*
 * Tests the state shared by everything in a call: its session queues, chat history, pictures,
 * device handles and recorder. Most tests begin a session on one state, act through the call
 * functions and then read the result from the queues, the view or the state itself under its
 * mutex. Beginning a session replaces the queues and resets what belongs to the session, while
 * ending one closes the queues, releases the devices and finishes the recorder but leaves the chat
 * readable. The last tests cover error texts and the folder for recordings.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <vector>

#include "call/call.hpp"
#include "support/env_guard.hpp"
#include "support/log_capture.hpp"
#include "telvano/core/media/devices.hpp"

using namespace telvano;
using namespace telvano::app::call;
using core::SessionMessage;
namespace msg = core::msg;

namespace {

class CallStateTest : public ::testing::Test {
protected:
    // Built as the customer's side, which is why the refusals below speak of "o suporte". A test
    // that needs the other side makes its own state.
    std::shared_ptr<CallState> state = new_state_without_devices(true);

    // A session whose peer has announced `features`.
    CallQueues session(std::optional<std::uint64_t> features = kFeatureMask) {
        // Passing nullopt leaves the features unknown, the condition before the peer has answered.
        // The caller keeps the returned queues if it wants to read what is sent.
        CallQueues q = begin_session(*state);
        if (features) {
            state->features.store(*features);
            state->features_known.store(true);
        }
        return q;
    }
    std::vector<ChatEntry> entries() {
        // Takes the lock itself, so it is called outside the blocks that already hold it.
        std::lock_guard lk(state->mutex);
        return {state->chat.entries.begin(), state->chat.entries.end()};
    }
};

TEST_F(CallStateTest, ChatListKeepsTheNewestTwoThousand) {
    std::lock_guard lk(state->mutex);
    // 2'002 entries are pushed in all, so "0" and "1" fall out and "2" becomes the oldest. The
    // counters do not shrink with the list: unread covers all 2'001 peer lines but not the own
    // one, and changes counts every push.
    for (int i = 0; i < 2'001; ++i) push_entry(state->chat, ChatKind::Peer, std::to_string(i), 5);
    push_entry(state->chat, ChatKind::Own, "eu", 6);
    ASSERT_EQ(state->chat.entries.size(), 2'000u);
    EXPECT_EQ(state->chat.entries.front().text, "2");
    EXPECT_EQ(state->chat.entries.back(), (ChatEntry{"eu", 6, ChatKind::Own}));
    EXPECT_EQ(state->chat.unread, 2'001u);
    EXPECT_EQ(state->chat.changes, 2'002u);
}

TEST_F(CallStateTest, SendChatExplainsWhyItCannot) {
    struct Case {
        const char* name;
        bool in_session;
        std::optional<std::uint64_t> features;
        const char* text;
        std::string want;
    };
    // The feature value 6 lacks the lowest bit, the one for chat, while 7 has it. The last case
    // gets past the session and feature checks and fails on its text, since nothing is left after
    // cleaning.
    const std::vector<Case> cases = {
        {"no session", false, std::nullopt, "oi", "sem sessão ativa"},
        {"before the ping", true, std::nullopt, "oi",
         "aguardando o outro lado responder; tente de novo em instantes"},
        {"peer without chat", true, 6, "oi", "o suporte usa uma versão antiga do Velmora, sem este recurso"},
        {"only controls and blanks", true, 7, " \x01\t\x7f ", "mensagem vazia"},
    };
    for (const Case& c : cases) {
        std::optional<CallQueues> q;
        if (c.in_session) q = session(c.features);
        auto r = send_chat(*state, c.text);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error(), c.want) << c.name;
        if (q) {
            // A refused line must leave no trace, neither in the queue to the peer nor in the list
            // on screen.
            EXPECT_EQ(q->control.try_recv(), std::nullopt) << c.name;
        }
        EXPECT_TRUE(entries().empty()) << c.name;
        // The state is shared by all cases, so each one has to leave it without a session for the
        // next.
        end_session(*state);
    }
    auto customer_side = new_state_without_devices(false);
    begin_session(*customer_side);
    // The features count as known although none were stored, so the call feature is missing. On
    // this side the text names the customer instead of the support.
    customer_side->features_known.store(true);
    EXPECT_EQ(check_feature(*customer_side, kFeatureCall).error(),
              "o cliente usa uma versão antiga do Velmora, sem este recurso");
}

TEST_F(CallStateTest, SendChatQueuesCleansAndKeepsTheLine) {
    CallQueues q = session();
    int repaints = 0;
    set_repaint(*state, [&] { ++repaints; });
    ASSERT_TRUE(send_chat(*state, "  olá\x01 ").has_value());
    auto sent = q.control.try_recv();
    ASSERT_TRUE(sent);
    const auto& chat = std::get<msg::Chat>(*sent);
    EXPECT_EQ(chat.text, "olá");
    // Shows that the time is in milliseconds since 1970: a value in seconds would be about a
    // thousand times too small to pass.
    EXPECT_GT(chat.sent_at_ms, 1'600'000'000'000u);
    const auto e = entries();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].text, "olá");
    EXPECT_EQ(e[0].kind, ChatKind::Own);
    EXPECT_EQ(repaints, 1);
    // Own lines do not count as unread.
    EXPECT_EQ(view(*state).unread, 0u);
}

TEST_F(CallStateTest, AFullControlQueueRefusesTheLine) {
    CallQueues q = session();
    // Nothing reads the queue, so it fills up exactly at its capacity and the next send is refused
    // instead of waiting.
    for (std::size_t i = 0; i < kControlQueueCapacity; ++i) ASSERT_TRUE(send(*state, msg::Chat{"x", 1}));
    EXPECT_FALSE(send(*state, msg::Chat{"y", 1}));
    auto r = send_chat(*state, "oi");
    ASSERT_FALSE(r.has_value());
    // A full queue is reported with the same text as a missing session, and the line is not added
    // to the chat because the peer will not get it.
    EXPECT_EQ(r.error(), "sem sessão ativa");
    EXPECT_TRUE(entries().empty());

    // The media queue is the smaller one.
    auto media = media_sender(*state);
    ASSERT_TRUE(media);
    for (std::size_t i = 0; i < kMediaQueueCapacity; ++i)
        EXPECT_EQ(media->media.try_send(msg::MediaState{}), core::TrySend::Sent);
    // The kind of message does not matter here, since the limit is a number of messages and not of
    // bytes.
    EXPECT_EQ(media->media.try_send(msg::MediaState{}), core::TrySend::Full);
}

TEST_F(CallStateTest, SessionsReplaceQueuesAndResetThePerSessionPart) {
    CallQueues first = session();
    {
        std::lock_guard lk(state->mutex);
        // Sets one value in each part that belongs to a session, so the view taken after the next
        // begin_session shows whether any of them was carried over.
        push_entry(state->chat, ChatKind::Peer, "a", 1);
        state->peer_mic = state->peer_camera = true;
        state->remote_picture = Picture{core::Bytes(4), 1, 1};
        state->invitation = Invitation{true, false};
        state->recording = core::RecordingMode::Full;
        state->error = "x";
    }
    const std::uint64_t gen = state->generation;
    // Begins without ending the first session, so replacing the queues has to work by itself.
    CallQueues second = begin_session(*state);
    EXPECT_GT(state->generation, gen);
    // The old queues have lost their sender.
    EXPECT_EQ(first.control.try_recv(), std::nullopt);
    // The send has to reach the new queue, which the next line reads.
    EXPECT_TRUE(send(*state, msg::CallInvite{}));
    EXPECT_TRUE(second.control.try_recv().has_value());
    CallView v = view(*state);
    EXPECT_TRUE(v.in_session);
    EXPECT_EQ(v.unread, 0u);
    // Known features belong to one peer, so they are unknown again until the next one announces
    // its own.
    EXPECT_FALSE(v.features.has_value());
    EXPECT_FALSE(v.peer_mic || v.peer_camera || v.invitation || v.recording || v.error);
    EXPECT_TRUE(entries().empty());

    // The chat survives the end; the next session clears it.
    {
        std::lock_guard lk(state->mutex);
        push_entry(state->chat, ChatKind::Peer, "b", 1);
    }
    end_session(*state);
    EXPECT_EQ(entries().size(), 1u);
    EXPECT_EQ(view(*state).unread, 1u);
    EXPECT_FALSE(view(*state).in_session);
    // With the session over there is no sender left for either queue, so both ways of sending
    // refuse.
    EXPECT_FALSE(send(*state, msg::CallInvite{}));
    EXPECT_FALSE(media_sender(*state).has_value());
    EXPECT_EQ(second.control.try_recv(), std::nullopt);
}

// A session's conversation makes way for the next one's and is kept, as long as it holds
// anything; past the limit the oldest saved one goes first, and an unsaved one only when every
// kept one is unsaved.
TEST_F(CallStateTest, EarlierConversationsAreKeptUpToTheLimit) {
    const auto said = [&](const char* text) {
        // Locks for itself, so the blocks below that hold the mutex close before it is called
        // again.
        std::lock_guard lk(state->mutex);
        push_entry(state->chat, ChatKind::Own, text, 1);
    };
    (void)session();
    said("primeira");
    EXPECT_TRUE(any_unsaved(*state));
    (void)session();
    // An empty conversation is not kept.
    (void)session();
    {
        std::lock_guard lk(state->mutex);
        // Three sessions have begun. The first conversation was kept, the second was empty and
        // left nothing behind, and the third is the current one; its serial still counts the empty
        // one.
        EXPECT_EQ(state->chat.serial, 3u);
        EXPECT_TRUE(state->chat.entries.empty());
        ASSERT_EQ(state->earlier.size(), 1u);
        EXPECT_EQ(state->earlier.front().serial, 1u);
        EXPECT_EQ(state->earlier.front().entries.front().text, "primeira");
        ASSERT_NE(find_conversation(*state, 1), nullptr);
        EXPECT_EQ(find_conversation(*state, 2), nullptr);
        // Saved: no longer counted; a notice after the save does not count either.
        find_conversation(*state, 1)->saved = find_conversation(*state, 1)->said;
        push_entry(*find_conversation(*state, 1), ChatKind::Notice, "o suporte parou de gravar", 2);
    }
    EXPECT_FALSE(any_unsaved(*state));

    // Each round files the current conversation, starting with serial 3. Together with serial 1
    // that is one more than the limit, so one has to go, and the saved one is chosen although
    // unsaved ones are there.
    for (std::size_t i = 0; i < kMaxEarlierChats; ++i) {
        said("outra");
        (void)session();
    }
    {
        std::lock_guard lk(state->mutex);
        ASSERT_EQ(state->earlier.size(), kMaxEarlierChats);
        EXPECT_EQ(find_conversation(*state, 1), nullptr) << "the saved one went first";
        EXPECT_NE(find_conversation(*state, 3), nullptr);
    }
    // Starts capturing just before the step that must discard an unsaved conversation, so the
    // warning found below comes from that step.
    test::LogCapture log;
    said("mais uma");
    (void)session();
    std::lock_guard lk(state->mutex);
    ASSERT_EQ(state->earlier.size(), kMaxEarlierChats);
    EXPECT_EQ(find_conversation(*state, 3), nullptr) << "the oldest unsaved one goes last";
    const auto lines = log.lines("telvano_app::call");
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("conversa antiga descartada sem ter sido salva") != std::string::npos;
    }));
}

TEST_F(CallStateTest, TakeVideoReportsEachPictureOnce) {
    std::uint64_t seen = 0;
    // With no picture the answer is "cleared", even though seen and the counter are both still 0.
    EXPECT_TRUE(std::holds_alternative<VideoCleared>(take_remote_video(*state, seen)));
    {
        std::lock_guard lk(state->mutex);
        state->remote_picture = Picture{core::Bytes{1, 2, 3, 4}, 1, 1};
    }
    // The counter tells a reader that the picture is new. The call that returns the picture also
    // moves seen up to the counter, so asking again gives "unchanged".
    state->remote_counter.fetch_add(1);
    auto u = take_remote_video(*state, seen);
    ASSERT_TRUE(std::holds_alternative<Picture>(u));
    EXPECT_EQ(std::get<Picture>(u).data, (core::Bytes{1, 2, 3, 4}));
    EXPECT_EQ(seen, 1u);
    EXPECT_TRUE(std::holds_alternative<VideoUnchanged>(take_remote_video(*state, seen)));
    {
        std::lock_guard lk(state->mutex);
        // The counter is left alone here: a missing picture is reported as cleared whatever the
        // counter says.
        state->remote_picture.reset();
    }
    EXPECT_TRUE(std::holds_alternative<VideoCleared>(take_remote_video(*state, seen)));

    std::uint64_t local_seen = 0;
    EXPECT_TRUE(std::holds_alternative<VideoCleared>(take_local_video(*state, local_seen)));
}

// A device handle that counts its releases.
struct CountedHandle final : core::media::DeviceHandle {
    explicit CountedHandle(std::shared_ptr<int> n) : released(std::move(n)) {}
    ~CountedHandle() override { ++*released; }
    // Shared with the test, so the count can still be read after the handles are gone.
    std::shared_ptr<int> released;
};

TEST_F(CallStateTest, EndSessionReleasesDevicesAndFinishesTheRecorder) {
    telvano::test::LogCapture logs;
    session();
    auto released = std::make_shared<int>(0);
    {
        std::lock_guard lk(state->mutex);
        state->microphone = std::make_unique<CountedHandle>(released);
        state->camera = std::make_unique<CountedHandle>(released);
        state->speaker = std::make_unique<CountedHandle>(released);
        state->local_preview = Picture{core::Bytes(4), 1, 1};
    }
    // The level is stored as the bits of a float, and the view turns it back into one.
    state->mic_level->store(0x3f000000);  // 0.5
    EXPECT_EQ(view(*state).mic_level, 0.5f);
    auto recorder = core::recording::Recorder::start(
        core::RecordingMode::Full, "/r/gravação", 8,
        [](core::Receiver<core::recording::Record> rx) -> core::Result<core::recording::WriterTotals> {
            // Ten bytes are counted per record, so bytes=20 in the log below means that two
            // records reached this writer. It returns when its queue closes, so the logged total
            // also shows that end_session closes the queue and waits for the result.
            std::uint64_t n = 0;
            while (auto r = rx.recv_blocking()) n += 10;
            return core::recording::WriterTotals{5, n};
        });
    ASSERT_TRUE(recorder.has_value());
    state->recorder_slot->recorder.emplace(std::move(*recorder));
    push_notice(*state, "aviso");

    end_session(*state);
    EXPECT_EQ(*released, 3);
    EXPECT_FALSE(state->recorder_slot->recorder.has_value());
    const CallView v = view(*state);
    EXPECT_FALSE(v.mic_on || v.camera_on || v.in_session);
    // The level is cleared with the microphone; otherwise the meter would stay at the last value.
    EXPECT_EQ(v.mic_level, 0.0f);
    EXPECT_EQ(logs.lines("telvano_app::call"),
              (std::vector<std::string>{"info gravação salva path=/r/gravação bytes=20",
                                        "info sessão encerrada: microfone e câmera desligados"}));

    // Nothing held: nothing logged, and a second end is harmless.
    begin_session(*state);
    end_session(*state);
    end_session(*state);
    EXPECT_EQ(logs.lines("telvano_app::call").size(), 2u);
}

TEST_F(CallStateTest, ARecorderThatFailsIsLogged) {
    telvano::test::LogCapture logs;
    session();
    auto recorder = core::recording::Recorder::start(
        core::RecordingMode::CallOnly, "r", 8,
        [](core::Receiver<core::recording::Record>) -> core::Result<core::recording::WriterTotals> {
            // Throws something that is not a std::exception, so the recorder has to catch
            // everything and turn it into its own error. The log has no line about devices because
            // this session held none.
            throw 1;
        });
    ASSERT_TRUE(recorder.has_value());
    state->recorder_slot->recorder.emplace(std::move(*recorder));
    end_session(*state);
    EXPECT_EQ(logs.lines("telvano_app::call"),
              std::vector<std::string>{"warning gravação terminou com erro: " +
                                       core::CoreError::files("a gravação falhou").message()});
}

TEST(CallText, DeviceErrorsCarryTheirOwnCause) {
    // A capture error is shown as its bare cause, while an io error keeps its full message.
    EXPECT_EQ(device_error_text(core::CoreError::capture("sem alto-falante neste modo")),
              "sem alto-falante neste modo");
    EXPECT_EQ(device_error_text(core::CoreError::io(core::IoError::other("falhou"))),
              core::CoreError::io(core::IoError::other("falhou")).message());
}

TEST(CallText, RecordingsFolderUnderDocuments) {
    telvano::test::TempDir home;
    std::filesystem::create_directories(home.path() / "cfg");
    // The stream is a temporary, so the file is closed and written out at the end of this
    // statement, before recordings_dir reads it.
    std::ofstream(home.path() / "cfg" / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Documentos\"\n";
    telvano::test::EnvGuard env;
    env.set("HOME", home.path().string()).set("XDG_CONFIG_HOME", (home.path() / "cfg").string());
    // The folder comes from the XDG file, with $HOME filled in. "Documentos" is not created by the
    // test, so working out the path does not depend on its being there.
    EXPECT_EQ(recordings_dir(), home.path() / "Documentos" / "Velmora" / "Gravações");
}

}  // namespace
