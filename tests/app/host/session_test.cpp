/*
 * Checks one session of the host at two levels: single messages handed to dispatch_message with
 * queues the test reads, and the whole of run_session served to a scripted technician over a
 * memory transport. In the second case host and script are coroutines on one io_context thread,
 * while input is injected on a thread of its own. The flags, the published sender and the input
 * purger belong to the fixture, so a test can look at them during the session and after it. A
 * script has to bring its session to an end, by Bye or by a failure, or the run does not return.
 */
#include "host/session.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/host/memory_technician.hpp"
#include "host/host.hpp"
#include "telvano/core/crypto/records.hpp"
#include "telvano/core/log.hpp"
#include "telvano/core/screen/synthetic.hpp"
#include "telvano/core/wire/wire.hpp"

using namespace telvano;
using namespace telvano::core;
using namespace std::chrono_literals;
using app::host::DispatchContext;
using app::host::StreamControl;
using Strings = std::vector<std::string>;

namespace {

// Keeps the host's log lines for the tests. base_sink holds mutex_ while it calls sink_it_, and
// lines() takes the same mutex and hands out a copy, so a test can read while other threads log.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    Strings lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // Other loggers are left out, so that a test can compare the whole list and not just
        // search it.
        if (std::string_view(msg.logger_name.data(), msg.logger_name.size()) != "telvano_app::host") return;
        lines_.push_back(std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}

private:
    Strings lines_;
};

std::size_t count_of(const Strings& lines, std::string_view text) {
    std::size_t n = 0;
    // The comparison adds 0 or 1. The whole line must match, so a line with anything more after
    // the text is not counted.
    for (const auto& l : lines) n += l == text;
    return n;
}
bool has_prefix(const Strings& lines, std::string_view prefix) {
    for (const auto& l : lines)
        if (l.starts_with(prefix)) return true;
    return false;
}

// An injector that records what it was given and refuses the events the test says.
struct InjectorLog {
    // Guards events: the session's injection thread appends while the test reads from the loop's
    // thread.
    std::mutex mu;
    std::vector<InputEvent> events;
};
class FakeInjector final : public InputInjector {
public:
    FakeInjector(std::shared_ptr<InjectorLog> log, bool refuse) : log_(std::move(log)), refuse_(refuse) {}
    Status inject(const InputEvent& e) override {
        std::lock_guard lk(log_->mu);
        // Recorded before the refusal, so refused events are counted as well.
        log_->events.push_back(e);
        if (refuse_) return fail(CoreError::input("recusado"));
        return {};
    }

private:
    std::shared_ptr<InjectorLog> log_;
    bool refuse_;
};

// An injector that reports every event as it starts on it and holds the first one until the
// test opens the gate: what waits in the queue meanwhile is known.
class GatedInjector final : public InputInjector {
public:
    GatedInjector(Sender<InputEvent> entered, std::shared_future<void> gate)
        : entered_(std::move(entered)), gate_(std::move(gate)) {}
    Status inject(const InputEvent& e) override {
        // Reported before the wait: the test learns that the event has left the queue while it is
        // still held here.
        entered_.try_send(e);
        if (first_) {
            // Only the first event is held. Those after it go straight through, even if the queue
            // is refilled later.
            first_ = false;
            gate_.wait();
        }
        return {};
    }

private:
    Sender<InputEvent> entered_;  // released with the injector, when the thread ends
    std::shared_future<void> gate_;
    bool first_ = true;
};

class LogTest : public ::testing::Test {
protected:
    // Each test has a new fixture and so a new, empty sink, which has to be installed in place of
    // the previous test's.
    void SetUp() override { log::configure({sink_}, log::Filter{}); }
    std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
};

// ---- dispatch ----

class DispatchTest : public LogTest {
protected:
    DispatchTest() {
        auto [o_tx, o_rx] = make_queue<SessionMessage>(16);
        auto [c_tx, c_rx] = make_queue<StreamControl>(64);
        // Four places only, so that InputPath can overfill the queue with six moves.
        auto [i_tx, i_rx] = make_queue<InputEvent>(4);
        out_rx.emplace(std::move(o_rx));
        control_rx.emplace(std::move(c_rx));
        input_rx.emplace(std::move(i_rx));
        // The context refers to control_allowed and call and does not copy them, so a test can
        // change the permission between two dispatches and read the call state afterwards.
        ctx.emplace(
            DispatchContext{std::move(o_tx), std::move(c_tx), std::move(i_tx), control_allowed, call});
    }

    // Gives what the session loop goes by: true to read on, false to end. The size is the length
    // the sealed message is said to have had; it matters only for the lines about ignored
    // messages.
    bool dispatch(SessionMessage m, std::size_t size = 9) {
        asio::io_context io;
        auto f = asio::co_spawn(io, app::host::dispatch_message(*ctx, std::move(m), size), asio::use_future);
        io.run();
        return f.get();
    }

    std::atomic<bool> control_allowed{true};
    std::shared_ptr<app::call::CallState> call_ptr = app::call::new_state_without_devices(true);
    // Bound to the object call_ptr owns, so it must be declared after it.
    app::call::CallState& call = *call_ptr;
    std::optional<Receiver<SessionMessage>> out_rx;
    std::optional<Receiver<StreamControl>> control_rx;
    // Optional so that a test can destroy the receiving side, as happens when the injection thread
    // ends.
    std::optional<Receiver<InputEvent>> input_rx;
    std::optional<DispatchContext> ctx;
};

// A ping is a capability ping only if its first number is the marker and bit 62 of the second is
// set. The features are what remains without bits 62 and 63, so bit63 + bit62 + 1 stores 1, and
// the answer is bit 63 plus 7. Bit 0 stands for chat: 3 and 1 have it, while 6 (binary 110) does
// not and brings the notice. Other pings are echoed.
TEST_F(DispatchTest, CapabilityPing) {
    constexpr std::uint64_t marker = app::host::kCapabilityMarker;
    constexpr std::uint64_t bit62 = std::uint64_t{1} << 62, bit63 = std::uint64_t{1} << 63;
    struct Case {
        const char* name;
        msg::Ping ping;
        msg::Pong pong;
        std::optional<std::uint64_t> features;  // none: an ordinary ping, nothing stored
        bool notice;
    };
    const std::vector<Case> cases = {
        {"ordinary", {7, 1'000}, {7, 1'000}, std::nullopt, false},
        {"chat and call", {marker, bit62 + 3}, {marker, 0x8000000000000007}, 3, false},
        {"no chat", {marker, bit62 + 6}, {marker, 0x8000000000000007}, 6, true},
        {"bits 63 and 62", {marker, bit63 + bit62 + 1}, {marker, 0x8000000000000007}, 1, false},
        {"marker without the flag", {marker, 7}, {marker, 7}, std::nullopt, false},
        {"flag without the marker", {8, bit62 + 7}, {8, bit62 + 7}, std::nullopt, false},
    };
    int repaints = 0;
    call.repaint = [&] { ++repaints; };
    for (const Case& c : cases) {
        // No case yields 99, so finding it afterwards shows that an ordinary ping stored nothing.
        call.features = 99;
        call.features_known = false;
        call.chat.entries.clear();
        repaints = 0;
        EXPECT_TRUE(dispatch(c.ping)) << c.name;
        EXPECT_EQ(out_rx->try_recv(), SessionMessage(c.pong)) << c.name;
        EXPECT_EQ(call.features_known.load(), c.features.has_value()) << c.name;
        EXPECT_EQ(call.features.load(), c.features.value_or(99)) << c.name;
        if (c.notice) {
            ASSERT_EQ(call.chat.entries.size(), 1u) << c.name;
            EXPECT_EQ(call.chat.entries[0].text,
                      "o suporte usa uma versão antiga do Velmora: sem conversa, chamada nem gravação nesta "
                      "sessão");
            EXPECT_EQ(call.chat.entries[0].kind, app::call::ChatKind::Notice);
        } else {
            EXPECT_TRUE(call.chat.entries.empty()) << c.name;
        }
        // A repaint follows a known chat feature, and the notice repaints too.
        EXPECT_EQ(repaints, c.features ? 1 : 0) << c.name;
    }
}

TEST_F(DispatchTest, FrameControlIsForwardedUnchangedAndByeStops) {
    // The largest 64-bit number goes through as it is: the sequence is neither checked nor
    // narrowed on the way.
    EXPECT_TRUE(dispatch(msg::FrameAck{0xFFFF'FFFF'FFFF'FFFF}));
    EXPECT_TRUE(dispatch(msg::RequestFull{}));
    EXPECT_EQ(control_rx->try_recv(), StreamControl(screen::stream::control::Ack{0xFFFF'FFFF'FFFF'FFFF}));
    EXPECT_EQ(control_rx->try_recv(), StreamControl(screen::stream::control::RequestFull{}));

    // Without a stream nothing is forwarded, however many acknowledgements come.
    ctx->control.reset();
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(dispatch(msg::FrameAck{1}));

    // Bye is the one message in this test that returns false. It is neither answered nor logged.
    EXPECT_FALSE(dispatch(msg::Bye{}));
    EXPECT_EQ(out_rx->try_recv(), std::nullopt);
    EXPECT_TRUE(sink_->lines().empty());
}

TEST_F(DispatchTest, InputPath) {
    // Invalid events are logged whatever the permission; valid ones drop silently without it.
    control_allowed = false;
    // 70,000 is outside the range of a coordinate. Validity is looked at before permission, so
    // this event is logged although control is off, while the valid press after it leaves no
    // trace.
    EXPECT_TRUE(dispatch(InputEvent(input::MouseMove{70'000, 0})));
    EXPECT_TRUE(dispatch(InputEvent(input::MouseButton{MouseButton::Left, true})));
    EXPECT_EQ(count_of(sink_->lines(), "evento de entrada inválido ignorado"), 1u);
    EXPECT_EQ(input_rx->try_recv(), std::nullopt);

    control_allowed = true;
    const InputEvent key = input::Key{Key::function(5), Modifiers{.ctrl = true}};
    EXPECT_TRUE(dispatch(key));
    EXPECT_EQ(input_rx->try_recv(), key);

    // Moves never wait: a full queue drops them.
    for (std::uint32_t i = 0; i < 6; ++i) EXPECT_TRUE(dispatch(InputEvent(input::MouseMove{i, i})));
    // Six moves met four places: two were lost, and dispatch still returned true for each.
    EXPECT_EQ(input_rx->size(), 4u);

    // With the injection thread gone, moves drop silently and every other event warns.
    input_rx.reset();
    EXPECT_TRUE(dispatch(InputEvent(input::MouseMove{1, 1})));
    EXPECT_TRUE(dispatch(key));
    EXPECT_TRUE(dispatch(key));
    EXPECT_EQ(count_of(sink_->lines(), "thread de injeção encerrou"), 2u);

    // Without an injector nothing is queued and nothing is said.
    ctx->input.reset();
    EXPECT_TRUE(dispatch(key));
    // The three lines are the one invalid event and the two key presses that found the thread
    // gone; the last key press added none.
    EXPECT_EQ(sink_->lines().size(), 3u);
}

TEST_F(DispatchTest, TheOldPeerNoticeComesOncePerSession) {
    // The feature bits are 6, so bit 0, chat, is missing.
    const msg::Ping no_chat{app::host::kCapabilityMarker, (std::uint64_t{1} << 62) + 6};
    for (int session = 0; session < 2; ++session) {
        // A new session starts with a clean state: its list again holds exactly one notice, with
        // none left from the session before.
        auto queues = app::call::begin_session(call);
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(dispatch(no_chat));
            // Each of these pings is answered whether or not the notice comes; the answer is only
            // taken out here.
            out_rx->try_recv();
        }
        EXPECT_EQ(call.chat.entries.size(), 1u) << session;
        app::call::end_session(call);
    }
}

TEST_F(DispatchTest, IgnoredMessagesAreLoggedByKindAndSize) {
    ctx->ignored.period = {};  // every one
    msg::TileBatch batch;
    // A raw tile of 64 by 64 pixels at four bytes each is 16,384 bytes. The log shows 16,400, the
    // size handed to dispatch, and not one worked out from the tile.
    batch.tiles.push_back(EncodedTile{Rect{0, 0, 64, 64}, TileEncoding::Raw, Bytes(16'384, 7)});
    EXPECT_TRUE(dispatch(batch, 16'400));
    EXPECT_TRUE(dispatch(msg::FileOpResult{3, std::string("erro")}, 12));
    EXPECT_TRUE(dispatch(msg::Pong{1, 2}, 3));
    EXPECT_TRUE(dispatch(msg::Chat{"oi", 5}, 8));
    EXPECT_TRUE(dispatch(msg::DirReply{1, std::nullopt, std::nullopt}, 4));
    EXPECT_EQ(sink_->lines(), (Strings{
                                  "mensagem ignorada do suporte: TileBatch (16400 bytes)",
                                  "mensagem ignorada do suporte: FileOpResult (12 bytes)",
                                  "mensagem ignorada do suporte: Pong (3 bytes)",
                                  "mensagem ignorada do suporte: DirReply (4 bytes)",
                              }));
    EXPECT_EQ(out_rx->try_recv(), std::nullopt);
    // Chat goes to the call state.
    ASSERT_EQ(call.chat.entries.size(), 1u);
    EXPECT_EQ(call.chat.entries[0].text, "oi");
    EXPECT_EQ(call.chat.entries[0].kind, app::call::ChatKind::Peer);
}

TEST_F(DispatchTest, IgnoredMessagesAreRateLimited) {
    auto now = std::chrono::steady_clock::time_point{};
    // The limiter reads this clock, so 20 seconds pass in the test without waiting.
    ctx->ignored.now = [&] { return now; };
    const auto at = [&](std::chrono::milliseconds t) {
        now = std::chrono::steady_clock::time_point{} + t;
        EXPECT_TRUE(dispatch(msg::Pong{1, 2}, 3));
    };
    at(0ms);  // the first in full
    // These three are only counted. The message at 5000 ms ends the period and is counted too, so
    // the summary says 4.
    for (const auto t : {1000ms, 2000ms, 4999ms}) at(t);
    at(5000ms);  // the period is over: one line for the four
    at(6000ms);
    at(7000ms);
    // Reports the messages of 6 and 7 seconds and clears the count, so the second call has nothing
    // to say.
    app::host::flush_ignored(*ctx);  // the session's end reports what is left
    app::host::flush_ignored(*ctx);
    at(20'000ms);  // after a quiet period, in full again
    EXPECT_EQ(sink_->lines(), (Strings{
                                  "mensagem ignorada do suporte: Pong (3 bytes)",
                                  "outras mensagens ignoradas do suporte mensagens=4",
                                  "outras mensagens ignoradas do suporte mensagens=2",
                                  "mensagem ignorada do suporte: Pong (3 bytes)",
                              }));
}

// ---- input-blocked notice ----

TEST(ForwardInputState, OneNoticeAtTheFirstRefusal) {
    struct Case {
        const char* name;
        std::vector<bool> publications;
        // Accepting input again does not arm the notice anew: refused, accepted, refused still
        // gives one.
        std::size_t notices;
    };
    const std::vector<Case> cases = {
        {"refused twice", {true, true}, 1},
        {"refused, accepted, refused", {true, false, true}, 1},
        {"accepted only", {false}, 0},
        {"nothing", {}, 0},
    };
    for (const Case& c : cases) {
        asio::io_context io;
        auto [flag_tx, flag_rx] = make_watch<bool>(false);
        auto [out_tx, out_rx] = make_queue<SessionMessage>(16);
        asio::co_spawn(io, app::host::forward_input_state(std::move(flag_rx), std::move(out_tx)),
                       asio::detached);
        // Lets the task reach its first wait before anything is published.
        io.run_for(5ms);
        for (const bool b : c.publications) {
            // Each value gets a turn of its own. A watch keeps only the latest value, so two
            // published in a row could be seen as one.
            input::publish_blocked(flag_tx, b);
            io.restart();
            io.run_for(5ms);
        }
        { auto gone = std::move(flag_tx); }
        io.restart();
        io.run();  // the task ends with the flag's sender gone
        std::size_t notices = 0;
        while (auto m = out_rx.try_recv()) {
            EXPECT_EQ(*m, SessionMessage(Notice::InputBlocked)) << c.name;
            ++notices;
        }
        EXPECT_EQ(notices, c.notices) << c.name;
    }
}

TEST(ForwardInputState, WaitsForRoomInsteadOfDropping) {
    asio::io_context io;
    auto [flag_tx, flag_rx] = make_watch<bool>(false);
    auto [out_tx, out_rx] = make_queue<SessionMessage>(1);
    // Bye takes the only place, so the notice has to wait for room.
    ASSERT_EQ(out_tx.try_send(msg::Bye{}), TrySend::Sent);
    asio::co_spawn(io, app::host::forward_input_state(std::move(flag_rx), out_tx), asio::detached);
    // Published before the task has taken its first step, which comes only in run_for(); the
    // change must not be missed for that.
    input::publish_blocked(flag_tx, true);
    io.run_for(5ms);
    // Seen while blocked: clearing the flag now does not take the notice back.
    input::publish_blocked(flag_tx, false);
    // Reading Bye frees the place, but the notice moves into it only when the io_context runs
    // again.
    EXPECT_EQ(out_rx.try_recv(), SessionMessage(msg::Bye{}));
    io.restart();
    io.run_for(5ms);
    EXPECT_EQ(out_rx.try_recv(), SessionMessage(Notice::InputBlocked));
}

// ---- the session loop ----

using test::kHostToTech;
using test::kTechToHost;
using Technician = test::MemoryTechnician;

// Tags that tell config() whether the session gets no capture or a synthetic screen of 96 by 80.
struct CaptureFails {};
struct Synthetic {};
using Capture = std::variant<CaptureFails, Synthetic>;

class SessionLoopTest : public LogTest {
protected:
    // The optional has three meanings: empty gives no injector at all, false one that accepts the
    // events, true one that records each event and refuses it.
    app::host::SessionConfig config(Capture capture, std::optional<bool> injector_refuses) {
        app::host::SessionConfig c;
        if (std::holds_alternative<Synthetic>(capture)) {
            c.capture_factory = []() -> Result<std::unique_ptr<screen::CaptureBackend>> {
                return std::make_unique<screen::SyntheticScreen>(std::nullopt, 2ms, 96, 80);
            };
        } else {
            c.capture_factory = []() -> Result<std::unique_ptr<screen::CaptureBackend>> {
                return fail(CoreError::capture("sem tela"));
            };
        }
        if (injector_refuses) {
            // The log is captured as a shared pointer, because the injector works on the session's
            // thread and the test goes on reading what it wrote.
            c.input_factory = [log = injected,
                               refuse = *injector_refuses]() -> Result<std::unique_ptr<InputInjector>> {
                return std::make_unique<FakeInjector>(log, refuse);
            };
        } else {
            c.input_factory = []() -> Result<std::unique_ptr<InputInjector>> {
                return fail(CoreError::input("sem injetor"));
            };
        }
        c.call = call;
        c.lossy = false;
        return c;
    }

    // Runs the host's loop against the technician's script on one thread; both must end.
    void run(const app::host::SessionConfig& cfg, std::function<asio::awaitable<void>(Technician&)> script,
             std::function<void(MemoryTransport&)> prepare_host = nullptr, std::size_t in_flight = 64) {
        // in_flight is how many payloads the pair holds before a send has to wait. The default of
        // 64 keeps the host from waiting in short scripts; a test that needs a blocked sender
        // passes 1.
        auto [host_end, tech_end] = memory_transport_pair(in_flight);
        if (prepare_host) prepare_host(host_end);
        // The technician's end lives until run() returns, so a script that merely returns does not
        // close the transport. The session then goes on until something else ends it.
        Technician tech{std::move(tech_end)};
        asio::io_context io;
        app::host::SessionFlags flags{control_allowed, in_session, sender_mutex, session_sender,
                                      &session_input};
        // Only the reason is noted. The session is not ended by it, so the script still has to
        // send Bye.
        flags.end_session = [this](std::string_view why) { ends.emplace_back(why); };
        auto loop = asio::co_spawn(io,
                                   app::host::run_session(host_end, SessionCipher(kTechToHost),
                                                          SessionCipher(kHostToTech), false, cfg, flags,
                                                          [this](const app::host::InSession& s) {
                                                              published.push_back(s);
                                                              // Noted inside the callback, since by the time run()
                                                              // returns the flag is false again.
                                                              in_session_at_publish = in_session.load();
                                                          }),
                                   asio::use_future);
        // A coroutine lambda reads its captures through the closure. The closure sits in the
        // parameter script, which outlives io.run(), so the captures stay valid at every resume.
        auto tech_done = asio::co_spawn(io, script(tech), asio::use_future);
        io.run();
        // An exception thrown inside the session or the script is rethrown here and fails the
        // test.
        loop.get();
        tech_done.get();
    }

    std::shared_ptr<InjectorLog> injected = std::make_shared<InjectorLog>();
    std::shared_ptr<app::call::CallState> call = app::call::new_state_without_devices(true);
    std::atomic<bool> control_allowed{true};
    std::atomic<bool> in_session{false};
    std::mutex sender_mutex;
    // Filled by the session while it runs and empty afterwards, as is session_input; the mutex
    // above guards both.
    std::optional<Sender<SessionMessage>> session_sender;
    std::optional<Purger<InputEvent>> session_input;
    std::vector<app::host::InSession> published;
    bool in_session_at_publish = false;
    Strings ends;  // the session's own requests to end, as Encerrar ends it
};

TEST_F(SessionLoopTest, StreamsFramesAnswersAndEndsOnBye) {
    // A sender left over from an earlier session is replaced.
    auto [stale_tx, stale_rx] = make_queue<SessionMessage>(1);
    // A copy goes into the shared slot and the original is destroyed below, so the slot holds the
    // last sender of a queue that is no longer in use.
    session_sender = stale_tx;
    { auto gone = std::move(stale_tx); }

    std::optional<ScreenInfo> info;
    std::size_t frames = 0;
    std::optional<msg::SessionInfo> session_info;
    std::optional<msg::Pong> pong;
    bool sender_set_during_session = false;
    run(config(Synthetic{}, false), [&](Technician& tech) -> asio::awaitable<void> {
        // Three frames, each acknowledged; a full picture requested in between.
        while (frames < 3) {
            Result<SessionMessage> m = co_await tech.recv();
            EXPECT_TRUE(m.has_value());
            if (!m) co_return;
            // SessionInfo and the screen messages are not tied to one order, so both are picked up
            // wherever they turn up; the same goes for the SessionInfo that may come just before
            // the Pong further down.
            if (auto* s = std::get_if<ScreenInfo>(&*m)) info = *s;
            if (auto* s = std::get_if<msg::SessionInfo>(&*m)) session_info = *s;
            if (auto* e = std::get_if<msg::FrameEnd>(&*m)) {
                ++frames;
                co_await tech.send(msg::FrameAck{e->seq});
                // Asked for once, after the first frame, so the two remaining frames show that the
                // stream goes on after a full picture.
                if (frames == 1) co_await tech.send(msg::RequestFull{});
            }
        }
        sender_set_during_session = session_sender.has_value();
        co_await tech.send(msg::Ping{42, 1'234});
        // Frames go on arriving between the ping and its answer, so they have to be skipped to
        // find it.
        Result<SessionMessage> m = co_await tech.recv_non_screen();
        EXPECT_TRUE(m.has_value());
        if (m) {
            if (auto* s = std::get_if<msg::SessionInfo>(&*m)) {
                session_info = *s;
                m = co_await tech.recv_non_screen();
            }
            if (m && std::holds_alternative<msg::Pong>(*m)) pong = std::get<msg::Pong>(*m);
        }
        co_await tech.send(msg::Bye{});
    });

    ASSERT_TRUE(info);
    EXPECT_EQ(*info, (ScreenInfo{96, 80, 64}));
    EXPECT_EQ(session_info, msg::SessionInfo{true});
    EXPECT_EQ(pong, (msg::Pong{42, 1'234}));
    EXPECT_TRUE(sender_set_during_session);
    ASSERT_EQ(published.size(), 1u);
    EXPECT_FALSE(published[0].direct);
    EXPECT_TRUE(in_session_at_publish);
    EXPECT_FALSE(in_session);
    EXPECT_FALSE(session_sender.has_value());
    EXPECT_FALSE(call->session_active);
    EXPECT_FALSE(call->queues.has_value());
    const Strings lines = sink_->lines();
    EXPECT_FALSE(has_prefix(lines, "erro na sessão")) << ::testing::PrintToString(lines);
    // Stopping the stream at the session's end must not be reported as a failure of the stream.
    EXPECT_FALSE(has_prefix(lines, "transmissão de tela")) << ::testing::PrintToString(lines);
}

TEST_F(SessionLoopTest, WithoutCaptureAndInjectorTheSessionStillServes) {
    std::optional<msg::SessionInfo> session_info;
    std::optional<SessionMessage> reply;
    run(config(CaptureFails{}, std::nullopt), [&](Technician& tech) -> asio::awaitable<void> {
        Result<SessionMessage> m = co_await tech.recv();
        // Without capture no screen messages come, so the first message has to be SessionInfo;
        // std::get would throw on another kind.
        if (m) session_info = std::get<msg::SessionInfo>(*m);
        // More acknowledgements than the control queue holds must not stall the reading.
        for (int i = 0; i < 100; ++i) co_await tech.send(msg::FrameAck{static_cast<std::uint64_t>(i)});
        SessionMessage enter = InputEvent(input::Key{Key::named(Key::Code::Enter), Modifiers{}});
        co_await tech.send(std::move(enter));
        // Messages are handled in order, so this answer shows that the hundred acknowledgements
        // and the key before it were all read.
        co_await tech.send(msg::Ping{1, 2});
        m = co_await tech.recv();
        if (m) reply = *m;
        co_await tech.send(msg::Bye{});
    });
    // The permission is on, yet the session announces no control, because there is no injector to
    // carry it out.
    EXPECT_EQ(session_info, msg::SessionInfo{false});
    EXPECT_EQ(reply, SessionMessage(msg::Pong{1, 2}));
    const Strings lines = sink_->lines();
    EXPECT_EQ(count_of(lines, "sem captura de tela nesta sessão: captura de tela: sem tela"), 1u)
        << ::testing::PrintToString(lines);
    EXPECT_EQ(count_of(lines, "sem controle remoto nesta sessão: injeção de entrada: sem injetor"), 1u);
    // Only the two missing parts are logged: the acknowledgements and the key press were dropped
    // without a word.
    EXPECT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
}

// A source that ends before its first picture, in one of the ways the host tells apart.
struct EndingSource final : screen::CaptureBackend {
    bool cannot_start = false;  // else the person at this computer stops the sharing
    // Callable only on an rvalue: starting uses the source up.
    Result<screen::CaptureHandle> start(screen::SlotRef slot) && override {
        if (cannot_start) return fail(CoreError::capture("esta área de trabalho não deixa"));
        // The sharing is stopped before a handle is returned and without a picture, so the stream
        // meets the stop at its very beginning.
        screen::stop_sharing(*slot);
        return screen::CaptureHandle([] {});
    }
};

// How the screen stream ends is known while the session runs: an error is said then, and the
// sharing stopped at this computer ends the session as the window's Encerrar does.
TEST_F(SessionLoopTest, TheStreamsEndIsActedOnWhileTheSessionRuns) {
    const std::string error_line =
        "transmissão de tela terminou com erro: captura de tela: esta área de trabalho não deixa";
    const std::string stopped =
        "a pessoa neste computador parou o compartilhamento da tela; encerrando a sessão";
    for (const bool cannot_start : {true, false}) {
        SCOPED_TRACE(cannot_start ? "cannot start" : "stopped here");
        auto cfg = config(Synthetic{}, std::nullopt);
        cfg.capture_factory = [cannot_start]() -> Result<std::unique_ptr<screen::CaptureBackend>> {
            auto source = std::make_unique<EndingSource>();
            source->cannot_start = cannot_start;
            return source;
        };
        ends.clear();
        // A new sink starts the count at zero for the second round. It has to be configured again,
        // because the log still writes to the old one.
        sink_ = std::make_shared<CaptureSink>();
        log::configure({sink_}, log::Filter{});
        bool seen_during_session = false;
        run(cfg, [&](Technician& tech) -> asio::awaitable<void> {
            asio::steady_timer pause(co_await asio::this_coro::executor);
            for (int i = 0; i < 2000 && !seen_during_session; ++i) {
                // Looked at before Bye is sent. A line or a request that came only with the
                // session's end would be too late and leaves the flag false; the wait is bounded
                // at 2000 turns of about 1 ms.
                seen_during_session =
                    cannot_start ? count_of(sink_->lines(), error_line) == 1 : ends.size() == 1;
                pause.expires_after(1ms);
                co_await pause.async_wait(asio::use_awaitable);
            }
            co_await tech.send(msg::Bye{});
        });
        EXPECT_TRUE(seen_during_session);
        const Strings lines = sink_->lines();
        // The two ends exclude each other: a source that cannot start is logged and asks for
        // nothing, a stop by the person asks to end and is not an error.
        EXPECT_EQ(count_of(lines, error_line), cannot_start ? 1u : 0u) << ::testing::PrintToString(lines);
        EXPECT_EQ(ends, cannot_start ? Strings{} : Strings{stopped});
    }
}

TEST_F(SessionLoopTest, OutgoingGoesFirstThenTheCallQueuesInOrder) {
    // One payload in flight: the host's sends wait for the technician to read.
    std::vector<SessionMessage> got;
    run(
        config(CaptureFails{}, std::nullopt),
        [&](Technician& tech) -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            asio::steady_timer t(ex, 5ms);
            // SessionInfo fills the transport; the first chat line is taken and waits behind it.
            EXPECT_EQ(call->queues->control.try_send(msg::Chat{"a", 1}), TrySend::Sent);
            co_await t.async_wait(asio::use_awaitable);
            // Queued in the reverse of the order expected. The sending side must still take the
            // outgoing Pongs first, then the control queue's "b", then the media state.
            EXPECT_EQ(call->queues->media.try_send(msg::MediaState{true, false}), TrySend::Sent);
            EXPECT_EQ(call->queues->control.try_send(msg::Chat{"b", 2}), TrySend::Sent);
            EXPECT_EQ(session_sender->try_send(msg::Pong{1, 1}), TrySend::Sent);
            EXPECT_EQ(session_sender->try_send(msg::Pong{2, 2}), TrySend::Sent);
            // Six messages: SessionInfo and the five queued above.
            for (int i = 0; i < 6; ++i) {
                Result<SessionMessage> m = co_await tech.recv();
                if (!m) break;
                got.push_back(std::move(*m));
            }
            co_await tech.send(msg::Bye{});
        },
        nullptr, 1);
    // "a" comes before the Pongs although its queue ranks lower, because it had been taken before
    // they were queued. The ranking applies when the next message is chosen and does not call back
    // one already taken.
    const std::vector<SessionMessage> want = {
        msg::SessionInfo{false}, msg::Chat{"a", 1}, msg::Pong{1, 1},
        msg::Pong{2, 2},         msg::Chat{"b", 2}, msg::MediaState{true, false},
    };
    EXPECT_EQ(got, want);
}

TEST_F(SessionLoopTest, AMessageThatCannotBeEncodedIsDroppedAlone) {
    std::vector<SessionMessage> got;
    run(config(CaptureFails{}, std::nullopt), [&](Technician& tech) -> asio::awaitable<void> {
        Result<SessionMessage> m = co_await tech.recv();  // SessionInfo: the session runs
        // A system text that reached the wire unconverted, a character of two, then an answer.
        EXPECT_EQ(session_sender->try_send(msg::FileOpResult{1, std::string("nome \xff")}), TrySend::Sent);
        // 0xC3 opens a two-byte UTF-8 sequence that 0x28 cannot continue, and the 0xFF above never
        // occurs in UTF-8.
        EXPECT_EQ(call->queues->control.try_send(msg::Chat{std::string("\xc3\x28"), 1}), TrySend::Sent);
        SessionMessage two_chars = InputEvent(input::Key{Key::character("ab"), Modifiers{}});
        EXPECT_EQ(session_sender->try_send(std::move(two_chars)), TrySend::Sent);
        EXPECT_EQ(session_sender->try_send(msg::Pong{5, 5}), TrySend::Sent);
        // Reads until the Pong, queued last in its queue. Whatever of the three bad messages
        // reached the technician before it would show up in got.
        for (m = co_await tech.recv(); m; m = co_await tech.recv()) {
            got.push_back(*m);
            if (std::holds_alternative<msg::Pong>(*m)) break;
        }
        co_await tech.send(msg::Bye{});
    });
    EXPECT_EQ(got, (std::vector<SessionMessage>{msg::Pong{5, 5}}));
    const Strings lines = sink_->lines();
    for (const char* kind : {"FileOpResult", "Chat", "Input"}) {
        EXPECT_EQ(count_of(lines, std::string("mensagem descartada, não pôde ser codificada: ") + kind), 1u)
            << kind << ::testing::PrintToString(lines);
    }
    // A message that cannot be encoded is not a failed send: a failed send would end the session,
    // and the Pong would not arrive.
    EXPECT_FALSE(has_prefix(lines, "falha ao enviar")) << ::testing::PrintToString(lines);
}

TEST_F(SessionLoopTest, ControlForbiddenAtTheStartSaysSo) {
    control_allowed = false;
    std::optional<SessionMessage> first;
    // An accepting injector is there, so the false in SessionInfo can come only from the
    // permission.
    run(config(CaptureFails{}, false), [&](Technician& tech) -> asio::awaitable<void> {
        Result<SessionMessage> m = co_await tech.recv();
        if (m) first = *m;
        co_await tech.send(msg::Bye{});
    });
    EXPECT_EQ(first, SessionMessage(msg::SessionInfo{false}));
}

TEST_F(SessionLoopTest, RefusedInputGivesOneNotice) {
    std::size_t notices = 0;
    run(config(CaptureFails{}, true), [&](Technician& tech) -> asio::awaitable<void> {
        co_await tech.recv();  // SessionInfo
        // Even turns press and odd ones release: five events, each of them refused.
        for (int i = 0; i < 5; ++i)
            co_await tech.send(InputEvent(input::MouseButton{MouseButton::Left, i % 2 == 0}));
        // Once the injector has refused all five, the notices they caused are queued before the
        // answer to a ping sent after that.
        auto ex = co_await asio::this_coro::executor;
        for (int i = 0; i < 1'000; ++i) {
            {
                std::lock_guard lk(injected->mu);
                // The lock covers only this look and is gone before the wait below; held across
                // it, it would keep the injector from recording the event the loop waits for.
                if (injected->events.size() == 5) break;
            }
            asio::steady_timer t(ex, 5ms);
            co_await t.async_wait(asio::use_awaitable);
        }
        co_await tech.send(msg::Ping{10, 10});
        // Counts up to the Pong, so a second notice queued before it would be seen.
        for (;;) {
            Result<SessionMessage> m = co_await tech.recv();
            if (!m) break;
            if (std::holds_alternative<Notice>(*m)) ++notices;
            if (std::holds_alternative<msg::Pong>(*m)) break;
        }
        co_await tech.send(msg::Bye{});
    });
    EXPECT_EQ(notices, 1u);
    // All five reached the injector: a refusal does not stop the ones after it.
    std::lock_guard lk(injected->mu);
    EXPECT_EQ(injected->events.size(), 5u);
}

// Polls on the loop's own thread, which must go on serving meanwhile.
asio::awaitable<bool> eventually(std::function<bool()> done) {
    auto ex = co_await asio::this_coro::executor;
    // Gives up after 2,000 waits of 5 ms, about ten seconds, so a condition that never comes true
    // fails the test and does not hang it.
    for (int i = 0; i < 2'000; ++i) {
        if (done()) co_return true;
        asio::steady_timer t(ex, 5ms);
        co_await t.async_wait(asio::use_awaitable);
    }
    co_return done();
}

TEST_F(SessionLoopTest, ACameraPictureBeingDecodedHoldsUpNeitherPingsNorInput) {
    std::promise<void> gate;
    // Opens the gate when destroyed. A promise can be set only once: reset() opens it early and
    // leaves the optional empty, so nothing is set again at the end of the scope.
    struct OpenAtEnd {
        std::promise<void>& gate;
        ~OpenAtEnd() { gate.set_value(); }
    };
    std::optional<OpenAtEnd> open_at_end;
    open_at_end.emplace(gate);
    // Stands in for the decoder and waits on the gate, so the picture stays half decoded for as
    // long as the test wants. The result has four bytes a pixel, 16 * 16 * 4 = 1,024 for the
    // picture sent below.
    call->decode_picture = [opened = gate.get_future().share()](const VideoFrame& f) {
        opened.wait();
        return Result<app::call::Picture>(
            app::call::Picture{Bytes(std::size_t{f.width} * f.height * 4), f.width, f.height});
    };
    std::optional<msg::Pong> pong;
    bool injected_while_held = false;
    // Starts at 1, which the later check for 0 rejects, so a script that never reads the counter
    // fails too.
    std::uint64_t shown_while_held = 1;
    bool shown_after = false;
    run(config(CaptureFails{}, false), [&](Technician& tech) -> asio::awaitable<void> {
        co_await tech.recv();  // SessionInfo
        auto picture = VideoFrame{1, 16, 16, Bytes(32, 0)};
        co_await tech.send(std::move(picture));
        co_await tech.send(InputEvent(input::MouseButton{MouseButton::Left, true}));
        // The press and the ping follow the picture on the same transport. If decoding ran on the
        // reading path, neither would get through before the gate opens.
        co_await tech.send(msg::Ping{7, 7});
        Result<SessionMessage> m = co_await tech.recv();
        if (m && std::holds_alternative<msg::Pong>(*m)) pong = std::get<msg::Pong>(*m);
        injected_while_held = co_await eventually([&] {
            std::lock_guard lk(injected->mu);
            return injected->events.size() == 1;
        });
        shown_while_held = call->remote_counter.load();
        // Only now may decoding finish; the counter was read just before, while the decoder was
        // still held.
        open_at_end.reset();
        shown_after = co_await eventually([&] { return call->remote_counter.load() == 1; });
        co_await tech.send(msg::Bye{});
    });
    EXPECT_EQ(pong, (msg::Pong{7, 7}));
    EXPECT_TRUE(injected_while_held);
    EXPECT_EQ(shown_while_held, 0u);
    EXPECT_TRUE(shown_after);
}

// The window's end request while the screen streams and the outgoing queue is full: a
// technician that reads slowly still gets Bye and ends the session itself, within the grace.
TEST_F(SessionLoopTest, TheEndRequestReachesATechnicianThatReadsSlowly) {
    app::host::HostConfig host_config;
    host_config.durations.scale = 0.2;  // the 5 s grace takes 1 s
    auto shared = std::make_shared<app::host::SharedHostState>(host_config);
    auto [commands_tx, commands_rx] = make_queue<app::host::HostCommand>(4);
    const app::host::SessionConfig cfg = config(Synthetic{}, std::nullopt);
    auto [host_end, tech_end] = memory_transport_pair(1);
    Technician tech{std::move(tech_end)};
    asio::io_context io;
    // The session and ui_commands work on the same shared state, so the listener finds the sender
    // this session publishes.
    app::host::SessionFlags flags{shared->control_allowed, shared->in_session, shared->session_sender_mu,
                                  shared->session_sender, &shared->session_input};
    asio::co_spawn(io, app::host::ui_commands(std::move(commands_rx), shared), asio::detached);
    auto loop = asio::co_spawn(io,
                               app::host::run_session(host_end, SessionCipher(kTechToHost),
                                                      SessionCipher(kHostToTech), false, cfg, flags, nullptr),
                               asio::use_future);
    bool got_bye = false;
    auto script = [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer settle(ex, 20ms);
        co_await settle.async_wait(asio::use_awaitable);
        // Nothing read yet: the sending side waits on the transport; fill its queue to the top.
        std::optional<Sender<SessionMessage>> out;
        {
            std::lock_guard lk(shared->session_sender_mu);
            out = shared->session_sender;
        }
        EXPECT_TRUE(out.has_value());
        // Goes on until try_send no longer answers Sent, whatever the queue's size, so that Bye
        // finds no free place.
        for (std::uint64_t seq = 1; out && out->try_send(msg::Pong{seq, 0}) == TrySend::Sent; ++seq) {
        }
        // The script's own copy is let go, so it does not keep the outgoing queue open once the
        // session has dropped its sender.
        out.reset();
        commands_tx.try_send(app::host::command::EndSession{});
        for (int read = 0; read < 2000 && !got_bye; ++read) {
            // A pause of 1 ms before each read makes the slow technician: the queue drains, but
            // one message at a time.
            asio::steady_timer pause(ex, 1ms);
            co_await pause.async_wait(asio::use_awaitable);
            Result<SessionMessage> m = co_await tech.recv();
            if (!m) break;
            // Acknowledging keeps the screen stream going, so Bye has to get through beside new
            // frames.
            if (const auto* end = std::get_if<msg::FrameEnd>(&*m))
                co_await tech.send(msg::FrameAck{end->seq});
            got_bye = std::holds_alternative<msg::Bye>(*m);
        }
        co_await tech.send(msg::Bye{});
        tech.t.close();  // what the host still streams is not read any more
        { auto gone = std::move(commands_tx); }
    };
    auto tech_done = asio::co_spawn(io, script(), asio::use_future);
    // The listener, the session and the script all run here. The script destroyed commands_tx,
    // which closes the listener's queue and lets it end as well.
    io.run();
    loop.get();
    tech_done.get();
    EXPECT_TRUE(got_bye);
    // The session was over before the grace of one second ran out, so the watchdog cut nothing.
    EXPECT_EQ(shared->session_cancel.get(), 0u);
    EXPECT_EQ(count_of(sink_->lines(), "suporte não encerrou a tempo; derrubando a sessão"), 0u);
}

// Texts queued behind one the injector holds are dropped when control is revoked, and nothing
// queued before is injected after it; at the session's end they are all injected.
class QueuedInputTest : public SessionLoopTest {
protected:
    QueuedInputTest() {
        auto [tx, rx] = make_queue<InputEvent>(64);
        entered_rx.emplace(std::move(rx));
        cfg = config(CaptureFails{}, false);
        // The factory keeps a copy of the sender and gives the injector another, so the entered
        // queue closes only when both are gone. The gate is a shared future because a factory held
        // in a std::function must be copyable.
        cfg.input_factory = [tx = std::move(tx), gate = gate.get_future().share()]() mutable
            -> Result<std::unique_ptr<InputInjector>> { return std::make_unique<GatedInjector>(tx, gate); };
    }
    // Lets the injection thread go if a test ended before opening the gate itself.
    ~QueuedInputTest() override { open_gate(); }

    static InputEvent text(const char* t) { return InputEvent(input::Text{t}); }
    // The technician's texts: the first held by the injector, three more queued behind it.
    static asio::awaitable<void> queue_four(Technician& tech, Receiver<InputEvent>& entered) {
        co_await tech.recv();  // SessionInfo
        co_await tech.send(text("a"));
        // Waits until the injector has taken "a". Only then is it certain that the next three stay
        // in the queue.
        EXPECT_EQ(co_await entered.recv(), text("a"));
        for (const char* t : {"b", "c", "d"}) co_await tech.send(text(t));
        // Dispatched in order: once the answer comes, the three are queued.
        co_await tech.send(msg::Ping{1, 1});
        co_await tech.recv();
    }
    void open_gate() {
        // Setting a promise twice throws, and the destructor calls this again after a test that
        // opened the gate.
        if (!opened) gate.set_value();
        opened = true;
    }

    std::promise<void> gate;
    bool opened = false;
    std::optional<Receiver<InputEvent>> entered_rx;
    app::host::SessionConfig cfg;
};

TEST_F(QueuedInputTest, RevokingControlDropsThem) {
    run(cfg, [&](Technician& tech) -> asio::awaitable<void> {
        co_await queue_four(tech, *entered_rx);
        // What SetControl(false) does to a running session.
        control_allowed = false;
        EXPECT_TRUE(session_input.has_value());
        // The queue is emptied while "a" is still held. With the gate opened first, the thread
        // could take "b" before the purge.
        if (session_input) app::host::discard_queued_input(*session_input);
        open_gate();
        control_allowed = true;
        co_await tech.send(text("e"));
        // The next event the injector reports is "e", so "b", "c" and "d" are gone and input works
        // again once control is allowed.
        EXPECT_EQ(co_await entered_rx->recv(), text("e"));
        co_await tech.send(msg::Bye{});
    });
    EXPECT_FALSE(session_input.has_value());
}

TEST_F(QueuedInputTest, TheSessionsEndInjectsThem) {
    run(cfg, [&](Technician& tech) -> asio::awaitable<void> {
        co_await queue_four(tech, *entered_rx);
        co_await tech.send(msg::Bye{});
        // The session cannot end while the injection thread is held; its receiving side can,
        // and lets go of session_sender as it does.
        auto ex = co_await asio::this_coro::executor;
        for (;;) {
            {
                // Locked only for the look and released before the wait, since the session needs
                // the same mutex to clear the sender.
                std::lock_guard lk(sender_mutex);
                if (!session_sender) break;
            }
            asio::steady_timer t(ex, 1ms);
            co_await t.async_wait(asio::use_awaitable);
        }
        // Opened only after the receiving side has ended, so the three texts are injected during
        // the session's end and not before it.
        open_gate();
    });
    // What was left is injected in order; the queue closes with the injector once the thread
    // has drained it.
    cfg.input_factory = nullptr;
    // No io_context is running any more, so these reads block the thread. "a" was already taken in
    // queue_four, hence the start at "b".
    for (const char* t : {"b", "c", "d"}) EXPECT_EQ(entered_rx->recv_blocking(), text(t));
    EXPECT_EQ(entered_rx->recv_blocking(), std::nullopt);
}

TEST_F(SessionLoopTest, ReceiveFailuresEndTheSession) {
    struct Case {
        const char* name;
        std::function<asio::awaitable<void>(Technician&)> script;
        std::optional<std::string> line;  // none: the end is not logged
    };
    const std::vector<Case> cases = {
        {"tampered record",
         [](Technician& tech) -> asio::awaitable<void> {
             Result<Bytes> plain = wire::encode_message(msg::Ping{1, 1});
             // One bit of the sealed record is flipped after this, so it no longer passes
             // verification when the host opens it.
             Result<Bytes> record = session::seal(tech.sending, ByteView(*plain));
             (*record)[10] ^= 1;
             co_await tech.send_raw(std::move(*record));
         },
         "erro na sessão: falha na verificação criptográfica"},
        {"replayed counter",
         [](Technician& tech) -> asio::awaitable<void> {
             Result<Bytes> plain = wire::encode_message(msg::Ping{1, 1});
             Result<Bytes> record = session::seal(tech.sending, ByteView(*plain));
             // Both sends carry the same bytes and so the same counter. The first is accepted; the
             // second is refused although it was sealed with the right key.
             Bytes copy = *record;
             co_await tech.send_raw(std::move(*record));
             co_await tech.send_raw(std::move(copy));
         },
         "erro na sessão: falha na verificação criptográfica"},
        {"bytes after the message",
         [](Technician& tech) -> asio::awaitable<void> {
             Result<Bytes> plain = wire::encode_message(msg::Ping{1, 1});
             // The extra byte goes in before sealing, so the record opens without complaint and it
             // is the decoder that refuses it, hence the different error text.
             plain->push_back(0);
             Result<Bytes> record = session::seal(tech.sending, ByteView(*plain));
             co_await tech.send_raw(std::move(*record));
         },
         "erro na sessão: mensagem inválida ou corrompida"},
        {"technician gone",
         [](Technician& tech) -> asio::awaitable<void> {
             // A technician that leaves without Bye is an ordinary end, so no error line is
             // expected.
             tech.t.close();
             co_return;
         },
         std::nullopt},
    };
    for (const Case& c : cases) {
        // Each case gets an empty log, so the line of one case cannot satisfy the next.
        sink_ = std::make_shared<CaptureSink>();
        log::configure({sink_}, log::Filter{});
        run(config(CaptureFails{}, false), c.script);
        const Strings lines = sink_->lines();
        EXPECT_EQ(has_prefix(lines, "erro na sessão"), c.line.has_value()) << c.name;
        if (c.line) {
            EXPECT_EQ(count_of(lines, *c.line), 1u) << c.name << ::testing::PrintToString(lines);
        }
        EXPECT_FALSE(in_session) << c.name;
    }
}

TEST_F(SessionLoopTest, AFailedSendEndsTheSession) {
    // The technician sends nothing and never leaves: only the failed send can end the session.
    std::optional<MemoryTransport> keep;
    run(
        config(Synthetic{}, false),
        [&](Technician& tech) -> asio::awaitable<void> {
            // The transport is moved out to the test and stays open after the script. Had it been
            // closed, the session would end as "technician gone" and prove nothing about sending.
            keep.emplace(std::move(tech.t));
            // Makes the lambda a coroutine; with no co_await in its body it needs this to return
            // an awaitable that ends.
            co_return;
        },
        [](MemoryTransport& host) { host.fail_sends(CoreError::io(IoError::other("cabo desligado"))); });
    const Strings lines = sink_->lines();
    EXPECT_EQ(count_of(lines, "falha ao enviar: erro de E/S: cabo desligado"), 1u)
        << ::testing::PrintToString(lines);
    // The stream stops because the session does, so the failure is reported once, by the sending
    // side, and not again as an error of the stream.
    EXPECT_FALSE(has_prefix(lines, "transmissão de tela")) << ::testing::PrintToString(lines);
    EXPECT_FALSE(in_session);
}

}  // namespace
