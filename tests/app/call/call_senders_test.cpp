/*
 * Tests the sending side of a call, from raw microphone samples up to a whole call on synthetic or
 * system devices. The sample tests feed blocks straight into an audio sender and read its queue.
 * The toggle tests switch devices of a scripted provider and check what the peer is told, what the
 * user sees and when handles are released. The call tests let collector threads drain a session's
 * two queues, then check order, timing and pitch. A session has to end before its collectors are
 * destroyed, because their threads stop when the queues close.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "call/call.hpp"
#include "call/call_devices.hpp"
#include "call/senders.hpp"
#include "support/log_capture.hpp"
#include "support/pulse_server.hpp"
#include "telvano/core/media/adpcm.hpp"
#include "telvano/core/media/synthetic_media.hpp"
#include "telvano/platform/media_devices.hpp"

using namespace telvano;
using namespace std::chrono_literals;
using app::call::CallState;

namespace {

constexpr const char* kCall = "telvano_app::call";
using Clock = std::chrono::steady_clock;

// Everything that arrives on one of the session's call queues, with its arrival time, collected
// on a thread of its own until the queue closes.
class Collector {
public:
    explicit Collector(core::Receiver<core::SessionMessage> rx)
        : rx_(std::move(rx)), thread_([this] {
              while (auto m = rx_.recv_blocking()) {
                  // The receive above runs without the lock, so a test can still read the list
                  // while this thread sits blocked on an empty queue.
                  std::lock_guard lock(mutex_);
                  items_.push_back({std::move(*m), Clock::now()});
                  arrived_.notify_all();
              }
          }) {}
    ~Collector() { thread_.join(); }

    struct Item {
        core::SessionMessage message;
        Clock::time_point at;
    };
    // Waits until `done` holds for what arrived; false after 20 s.
    bool wait(const std::function<bool(const std::vector<Item>&)>& done) {
        std::unique_lock lock(mutex_);
        // The condition is checked under the lock, first at once and then after each arrival, so
        // messages that came before the call count too.
        return arrived_.wait_for(lock, 20s, [&] { return done(items_); });
    }
    std::vector<Item> items() {
        std::lock_guard lock(mutex_);
        // A copy, so the caller can walk through it while the thread keeps adding to the original.
        return items_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        items_.clear();
    }
    // Waits until the queue holds nothing more; false after 20 s.
    bool wait_drained() {
        std::unique_lock lock(mutex_);
        // Looks at the queue, not at the list: the last message may have been taken off the queue
        // and still be on its way into items_ when this returns true.
        return arrived_.wait_for(lock, 20s, [&] { return rx_.size() == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Item> items_;
    core::Receiver<core::SessionMessage> rx_;
    // Declared last, so that the mutex, the list and the receiver all exist before the thread
    // starts to use them.
    std::thread thread_;
};

template <class T>
std::vector<T> of_type(const std::vector<Collector::Item>& items) {
    // Keeps the order of arrival and skips messages of other types, so the sequence checks can
    // compare neighbours directly.
    std::vector<T> out;
    for (const auto& i : items)
        if (const auto* v = std::get_if<T>(&i.message)) out.push_back(*v);
    return out;
}

template <class T>
std::function<bool(const std::vector<Collector::Item>&)> at_least(std::size_t n) {
    // Counts afresh on every wake-up, so clearing the collector also restarts the count.
    return [n](const auto& items) { return of_type<T>(items).size() >= n; };
}

// A session with the peer's features announced, and collectors on its two queues.
struct Session {
    std::shared_ptr<CallState> state;
    std::unique_ptr<Collector> control;
    std::unique_ptr<Collector> media;

    explicit Session(std::shared_ptr<core::media::MediaDevices> devices)
        : state(app::call::new_state(std::move(devices), true)) {
        auto queues = app::call::begin_session(*state);
        // Stands in for the peer's announcement. Until the features are known the toggles refuse
        // to open anything, and 7 includes the bit that calls need, which 1 lacks.
        state->features.store(7);
        state->features_known.store(true);
        control = std::make_unique<Collector>(std::move(queues.control));
        media = std::make_unique<Collector>(std::move(queues.media));
    }
    ~Session() {
        app::call::end_session(*state);  // closes both queues
        control.reset();
        media.reset();
    }
    std::vector<std::string> notices() {
        auto lock = app::call::lock_state(*state);
        std::vector<std::string> out;
        // Other kinds of entry, such as chat lines, are left out, so a test can compare the
        // complete list of notices.
        for (const auto& e : state->chat.entries)
            if (e.kind == app::call::ChatKind::Notice) out.push_back(e.text);
        return out;
    }
};

std::vector<std::int16_t> decode_all(const std::vector<core::AudioChunk>& chunks) {
    std::vector<std::int16_t> out;
    for (const auto& c : chunks) {
        EXPECT_EQ(c.data.size(), 326u);
        // Each chunk is decoded on its own and the samples are joined end to end, so the chunks
        // passed in have to be consecutive for the pitch measurement to mean anything.
        auto d = core::adpcm::decode(core::ByteView(c.data), 4'000);
        EXPECT_TRUE(d);
        if (d) out.insert(out.end(), d->begin(), d->end());
    }
    return out;
}

// Zero crossings per second of 16 kHz samples after the first audible one.
double crossings_per_second(const std::vector<std::int16_t>& s) {
    // Leading silence is skipped because it would lengthen the time without adding crossings. If
    // nothing reaches 1'000, start equals the size and the result is 0/0, a NaN that fails the
    // caller's EXPECT_NEAR.
    std::size_t start = 0;
    while (start < s.size() && std::abs(s[start]) < 1'000) ++start;
    std::size_t n = 0;
    // A sine changes sign twice per period, so a 440 Hz tone gives 880. Over 6'400 samples, 0.4 s
    // at 16 kHz, that is about 352 crossings, and one more or less moves the result by 2.5.
    for (std::size_t i = start + 1; i < s.size(); ++i) n += (s[i - 1] < 0) != (s[i] < 0);
    return static_cast<double>(n) * 16'000.0 / static_cast<double>(s.size() - start);
}

// A microphone sender on a queue of its own.
struct MicFixture {
    // Declared before the sender, whose initializer takes the sending end from it.
    std::pair<core::Sender<core::SessionMessage>, core::Receiver<core::SessionMessage>> queue =
        core::make_queue<core::SessionMessage>(64);
    app::call::AudioSender sender{
        app::call::MediaSender{queue.first, std::make_shared<std::atomic<std::uint64_t>>(0),
                               std::make_shared<core::recording::RecorderSlot>()},
        std::make_shared<std::atomic<std::uint32_t>>(0), true};
    std::size_t queued() {
        // Empties the queue while counting, so each call reports just the chunks sent since the
        // call before.
        std::size_t n = 0;
        while (queue.second.try_recv()) ++n;
        return n;
    }
    // The level is a float kept as its bit pattern in an atomic 32-bit integer.
    float level() const { return std::bit_cast<float>(sender.level->load()); }
};

TEST(MicrophoneSamples, StereoAt48kGivesAChunkEveryFourthBuffer) {
    MicFixture mic;
    // 960 interleaved stereo values are 480 frames, or 10 ms at 48 kHz, which become 160 samples
    // at 16 kHz. A chunk takes 640 samples, so the fourth and the eighth block each complete one.
    const std::vector<float> block(960, 0.25f);
    std::vector<std::size_t> per_call;
    for (int i = 0; i < 8; ++i) {
        app::call::microphone_samples(mic.sender, block, 48'000, 2);
        per_call.push_back(mic.queued());
    }
    EXPECT_EQ(per_call, (std::vector<std::size_t>{0, 0, 0, 1, 0, 0, 0, 1}));
    EXPECT_EQ(mic.sender.seq, 2u);
}

TEST(MicrophoneSamples, FullScaleAndBadValues) {
    struct Case {
        float value;
        float level;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Values beyond full scale are clamped to 32'767 on both sides, which is why -1.0 gives the
    // same level as 1.0. NaN and infinity count as silence. The expected fraction is exact in a
    // float, so it can be compared with EXPECT_EQ.
    const Case cases[] = {
        {1.0f, 32'767.0f / 32'768.0f},
        {-1.0f, 32'767.0f / 32'768.0f},
        {2.0f, 32'767.0f / 32'768.0f},
        {nan, 0.0f},
        {std::numeric_limits<float>::infinity(), 0.0f},
    };
    for (const auto& c : cases) {
        MicFixture mic;
        const std::vector<float> block(640, c.value);
        app::call::microphone_samples(mic.sender, block, 16'000, 1);
        EXPECT_EQ(mic.queued(), 1u);
        EXPECT_EQ(mic.level(), c.level) << c.value;
        // The running state stays usable: the next chunk is a plain half-scale one.
        const std::vector<float> half(640, 0.5f);
        // Uses the same sender again: a bad value that stayed in the encoder or the level would
        // show up here.
        app::call::microphone_samples(mic.sender, half, 16'000, 1);
        EXPECT_EQ(mic.queued(), 1u);
        EXPECT_NEAR(mic.level(), 0.5f, 0.001f);
    }
}

TEST(MicrophoneSamples, RateOutsideTheRangeIsDroppedWithOneWarning) {
    test::LogCapture logs;
    // Each rate gets a sender of its own and three calls. Three log lines in all therefore mean
    // one warning per sender, not one per call.
    for (std::uint32_t rate : {0u, 7'999u, 384'001u}) {
        MicFixture mic;
        const std::vector<float> block(960, 0.5f);
        for (int i = 0; i < 3; ++i) app::call::microphone_samples(mic.sender, block, rate, 2);
        EXPECT_EQ(mic.queued(), 0u);
        // The rate is refused before a resampler is built for it.
        EXPECT_FALSE(mic.sender.resampler);
    }
    EXPECT_EQ(logs.lines(kCall).size(), 3u);
}

TEST(MicrophoneSamples, FullQueueCountsDrops) {
    MicFixture mic;
    mic.queue = core::make_queue<core::SessionMessage>(1);
    // The fixture's sender still holds the sending end of the first queue, so it has to be pointed
    // at the new one as well.
    mic.sender.out.media = mic.queue.first;
    // 1'920 samples make three chunks. The first fills the only place in the queue and the other
    // two are counted as drops instead of blocking the caller.
    const std::vector<float> block(1'920, 0.1f);
    app::call::microphone_samples(mic.sender, block, 16'000, 1);
    EXPECT_EQ(mic.queued(), 1u);
    EXPECT_EQ(mic.sender.out.drops->load(), 2u);
}

// A provider whose devices are scripted by the test.
class ScriptedDevices final : public core::media::MediaDevices {
public:
    struct Flagged final : core::media::DeviceHandle {
        explicit Flagged(std::atomic<int>* r) : released(r) {}
        ~Flagged() override { released->fetch_add(1); }
        // Points into the provider, which therefore has to outlive the handles it gave out.
        std::atomic<int>* released;
    };
    std::function<void()> while_opening;
    std::optional<core::CoreError> failure;
    std::atomic<int> opened{0};
    std::atomic<int> released{0};

    core::Result<core::media::DeviceHandlePtr> open_microphone(core::media::MicrophoneCallback) override {
        return open();
    }
    core::Result<core::media::DeviceHandlePtr> open_speaker(core::media::SpeakerCallback) override {
        return open();
    }
    core::Result<core::media::DeviceHandlePtr> open_camera(core::media::CameraCallback) override {
        return open();
    }

private:
    core::Result<core::media::DeviceHandlePtr> open() {
        // Runs before there is a handle, so a test can change the session in the middle of an
        // open. The callbacks passed in are ignored, so these devices deliver no samples or
        // pictures.
        if (while_opening) while_opening();
        if (failure) return core::fail(*failure);
        // Counts successful opens; a scripted failure returns before this.
        opened.fetch_add(1);
        return core::media::DeviceHandlePtr(std::make_unique<Flagged>(&released));
    }
};

TEST(Toggles, OnTwiceOffTwiceAndTheInvitation) {
    auto devices = std::make_shared<ScriptedDevices>();
    Session s(devices);
    {
        auto lock = app::call::lock_state(*s.state);
        // Each device switched on takes its own part out of the invitation. The camera leaves
        // {true, false}, and the microphone then clears the rest, so the invitation goes away
        // altogether.
        s.state->invitation = app::call::Invitation{true, true};
    }
    ASSERT_TRUE(app::call::toggle_camera(*s.state, true));
    EXPECT_EQ(s.state->invitation, (app::call::Invitation{true, false}));
    ASSERT_TRUE(app::call::toggle_camera(*s.state, true));  // already on: nothing happens
    ASSERT_TRUE(app::call::toggle_microphone(*s.state, true));
    EXPECT_FALSE(s.state->invitation);
    ASSERT_TRUE(app::call::toggle_camera(*s.state, false));
    ASSERT_TRUE(app::call::toggle_camera(*s.state, false));  // off again still tells the peer
    EXPECT_EQ(devices->opened.load(), 2);
    // The one released is the camera's. The microphone is still on here, and the second switch off
    // had no handle left to release.
    EXPECT_EQ(devices->released.load(), 1);
    // The collector runs on its own thread, so the messages have to be waited for. Five toggles
    // give four states, because the repeated switch on sends none.
    ASSERT_TRUE(s.control->wait(at_least<core::msg::MediaState>(4)));
    EXPECT_EQ(
        of_type<core::msg::MediaState>(s.control->items()),
        (std::vector<core::msg::MediaState>{{false, true}, {true, true}, {true, false}, {true, false}}));
    EXPECT_EQ(s.notices(), (std::vector<std::string>{"câmera ligada", "microfone ligado", "câmera desligada",
                                                     "câmera desligada"}));
}

TEST(Toggles, FailureIsShownAndReturned) {
    auto devices = std::make_shared<ScriptedDevices>();
    devices->failure = core::CoreError::capture("nenhuma câmera encontrada");
    Session s(devices);
    auto r = app::call::toggle_camera(*s.state, true);
    ASSERT_FALSE(r);
    // The text names the action that failed and then gives the device's own cause. The same text
    // is kept in the state, where the view shows it.
    EXPECT_EQ(r.error(), "não foi possível ligar a câmera: nenhuma câmera encontrada");
    EXPECT_EQ(app::call::view(*s.state).error, r.error());
    EXPECT_FALSE(app::call::view(*s.state).camera_on);
}

TEST(Toggles, NeedASessionAndTheCallFeature) {
    auto devices = std::make_shared<ScriptedDevices>();
    auto state = app::call::new_state(devices, true);
    // The refusals come in a fixed order: no session, then features not yet announced, then a peer
    // that lacks the call feature. The last assertion shows that no device was touched on the way.
    EXPECT_EQ(app::call::toggle_microphone(*state, true).error(), "sem sessão ativa");
    auto queues = app::call::begin_session(*state);
    EXPECT_EQ(app::call::toggle_microphone(*state, true).error(),
              "aguardando o outro lado responder; tente de novo em instantes");
    state->features.store(1);
    state->features_known.store(true);
    EXPECT_EQ(app::call::toggle_microphone(*state, true).error(),
              "o suporte usa uma versão antiga do Velmora, sem este recurso");
    EXPECT_EQ(devices->opened.load(), 0);
    app::call::end_session(*state);
}

TEST(Toggles, DeviceOpenedAfterItsSessionEndedIsReleased) {
    auto devices = std::make_shared<ScriptedDevices>();
    Session s(devices);
    devices->while_opening = [&] {
        app::call::end_session(*s.state);
        auto queues = app::call::begin_session(*s.state);  // the next session has begun meanwhile
        // The new session gets its features too, so what makes the toggle fail is the change of
        // session and not a peer that has yet to answer.
        s.state->features.store(7);
        s.state->features_known.store(true);
    };
    auto r = app::call::toggle_microphone(*s.state, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "sem sessão ativa");
    // The open itself succeeded, so its handle must be given up here, or the microphone would stay
    // open in a session that did not ask for it.
    EXPECT_EQ(devices->released.load(), 1);
    EXPECT_FALSE(app::call::view(*s.state).mic_on);
}

// A call on real providers: what the peer receives.
void call_on(std::shared_ptr<core::media::MediaDevices> devices, bool with_camera) {
    Session s(std::move(devices));
    // Taken before any device is on, so the time measured for a picture can only come out longer
    // than the real one and the lower bound below stays valid.
    const auto on_at = Clock::now();
    ASSERT_TRUE(app::call::toggle_microphone(*s.state, true));
    if (with_camera) {
        ASSERT_TRUE(app::call::toggle_camera(*s.state, true));
    }
    ASSERT_TRUE(s.media->wait(at_least<core::AudioChunk>(25)));
    if (with_camera) {
        ASSERT_TRUE(s.media->wait(at_least<core::VideoFrame>(4)));
    }
    const auto items = s.media->items();

    // A source that delivers in bursts overflows the media queue: the chunks that fit arrive
    // in order, and the longest unbroken run holds the 440 Hz tone.
    const auto chunks = of_type<core::AudioChunk>(items);
    EXPECT_EQ(chunks.front().seq, 1u);
    std::vector<core::AudioChunk> run, best;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        if (i > 0) {
            EXPECT_GT(chunks[i].seq, chunks[i - 1].seq);
        }
        // A gap in the numbers starts a new run. With 1, 2, 3, 7, 8 the longest run is 1, 2, 3;
        // joining across the gap would break the phase of the tone and add false crossings.
        if (!run.empty() && chunks[i].seq != run.back().seq + 1) run.clear();
        run.push_back(chunks[i]);
        if (run.size() > best.size()) best = run;
    }
    ASSERT_GE(best.size(), 10u);
    EXPECT_NEAR(crossings_per_second(decode_all(best)), 880.0, 25.0);

    if (with_camera) {
        std::uint32_t seq = 0;
        for (const auto& item : items) {
            const auto* v = std::get_if<core::VideoFrame>(&item.message);
            if (!v) continue;
            // Pictures have to arrive without a gap, unlike the audio, where drops are allowed
            // for.
            EXPECT_EQ(v->seq, ++seq);
            EXPECT_EQ(v->width, 320);
            EXPECT_EQ(v->height, 240);
            // Picture n cannot have left before (n - 1) * 100 ms after the camera went on.
            EXPECT_GE(item.at - on_at, (seq - 1) * 100ms);
        }
        std::uint64_t seen = 0;
        EXPECT_TRUE(std::holds_alternative<app::call::Picture>(app::call::take_local_video(*s.state, seen)));
    }

    ASSERT_TRUE(app::call::toggle_microphone(*s.state, false));
    if (with_camera) {
        ASSERT_TRUE(app::call::toggle_camera(*s.state, false));
    }
    // Each device was switched on once and off once, and each switch sends one state. The
    // microphone went first, so the first state has it alone.
    const std::size_t switches = with_camera ? 4 : 2;
    ASSERT_TRUE(s.control->wait(at_least<core::msg::MediaState>(switches)));
    const auto states = of_type<core::msg::MediaState>(s.control->items());
    EXPECT_EQ(states.front(), (core::msg::MediaState{true, false}));
    EXPECT_EQ(states.back(), (core::msg::MediaState{false, false}));
    // Once off, the old sender sends nothing. What it queued before may still be on its way
    // (the collector can lag behind the control queue), so after the switch on again the old
    // sender's last chunks come first, in order, then only the new sender's from its first.
    const std::uint32_t last_seen = of_type<core::AudioChunk>(s.media->items()).back().seq;
    // A chunk that arrives between the line above and this one is lost from the list. That does no
    // harm, since the checks below ask for rising numbers, not consecutive ones.
    s.media->clear();
    // A source's burst fills the queue, and a full queue drops what comes: the new sender's
    // first chunk finds room once the collector has taken the old one's.
    ASSERT_TRUE(s.media->wait_drained());
    ASSERT_TRUE(app::call::toggle_microphone(*s.state, true));
    const auto new_sender_began = [](const std::vector<Collector::Item>& items) {
        const auto c = of_type<core::AudioChunk>(items);
        // Every sender numbers its chunks from 1 and the old one is long past that, so a chunk
        // numbered 1 marks where the new sender starts.
        const auto first = std::ranges::find(c, 1u, &core::AudioChunk::seq);
        return first != c.end() && c.end() - first >= 3;
    };
    ASSERT_TRUE(s.media->wait(new_sender_began));
    const auto after = of_type<core::AudioChunk>(s.media->items());
    const auto first = std::ranges::find(after, 1u, &core::AudioChunk::seq);
    std::uint32_t old_seq = last_seen;
    for (auto it = after.begin(); it != first; ++it) {
        EXPECT_GT(it->seq, old_seq);  // the old sender's, still in order
        old_seq = it->seq;
    }
    // An old chunk among the new sender's would break their rising order.
    for (auto it = first + 1; it != after.end(); ++it) EXPECT_GT(it->seq, (it - 1)->seq);
}

TEST(CallMedia, SyntheticDevices) {
    call_on(core::media::synthetic::synthetic_devices(), true);
}

TEST(CallMedia, PulseAudioDevices) {
    // Created before the devices are asked for and alive until the call is over. Its sine plays
    // the part of the microphone's sound, so the same pitch check applies.
    test::PulseServer server({.sine_frequency = 440});
    call_on(platform::system_media_devices(), false);
}

}  // namespace

namespace {

TEST(CallDevices, EachRunGetsItsProvider) {
    struct Case {
        app::cli::Host host;
        const char* microphone_error;  // what opening the microphone says; null: it opens
    };
    app::cli::Host headless_fake;
    headless_fake.headless = true;
    headless_fake.fake_media = true;
    app::cli::Host agent;
    agent.agent = true;
    app::cli::Host window_fake;
    window_fake.fake_media = true;
    // Headless takes precedence over fake media: the first case sets both and still gets no
    // microphone. The agent is refused in the same words.
    const Case cases[] = {
        {headless_fake, "sem microfone neste modo"},
        {agent, "sem microfone neste modo"},
        {window_fake, nullptr},
    };
    for (const auto& c : cases) {
        auto state = app::call::state_for_run(c.host);
        EXPECT_TRUE(state->customer);
        auto mic =
            state->devices->open_microphone([](std::span<const float>, std::uint32_t, std::uint16_t) {});
        if (c.microphone_error) {
            ASSERT_FALSE(mic);
            EXPECT_EQ(mic.error(), core::CoreError::capture(c.microphone_error));
        } else {
            EXPECT_TRUE(mic);
        }
    }
    // The window without --fake-media gets this machine's devices: with no sound server or card
    // they say so in their own words.
    test::TempDir dir;
    test::write_all(dir / "asound.conf", "");
    // Points both sound systems away from this machine: the PulseAudio address is a socket that
    // nothing here creates, and ALSA reads the test's own configuration. The result then does not
    // depend on the hardware where the test runs.
    test::EnvGuard env;
    env.set("PULSE_SERVER", "unix:" + (dir / "nobody").string())
        .set("ALSA_CONFIG_PATH", (dir / "asound.conf").string());
    auto state = app::call::state_for_run(app::cli::Host{});
    auto mic = state->devices->open_microphone([](std::span<const float>, std::uint32_t, std::uint16_t) {});
    ASSERT_FALSE(mic);
    EXPECT_EQ(mic.error(), core::CoreError::capture("nenhum microfone encontrado"));
}

}  // namespace
