/*
 * Runs the real audio backend against a PulseAudio server started by the test, or against an ALSA
 * configuration written to a temporary directory. In the round trip the speaker callback makes a
 * tone, the sink plays it, and the microphone callback records the sink's monitor, so one pass
 * covers both directions. The server or the environment has to be in place before a device is
 * opened. Callbacks share their data with the test thread under a mutex, and some results are read
 * without it once the handle is released.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <numbers>
#include <string>
#include <vector>

#include "support/env_guard.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "support/pulse_server.hpp"
#include "telvano/platform/audio.hpp"

using namespace telvano;
using namespace std::chrono_literals;
using platform::audio::AudioHandle;

namespace {

constexpr const char* kAudio = "telvano_platform::audio";

// What a microphone callback received, for a test thread to wait on.
struct Recording {
    // Guards the fields below while the microphone is open. The tests read rate, channels and
    // odd_buffer without it after release(), which relies on no callback coming after that.
    std::mutex mutex;
    std::condition_variable grown;
    // Only ever appended to, so an index found during one wake-up is still right at the next.
    std::vector<float> samples;  // the first channel
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;
    bool odd_buffer = false;

    // The callback keeps a pointer to this object, so the Recording must outlive the open
    // microphone; the tests declare it first.
    platform::audio::MicrophoneCallback callback() {
        return [this](std::span<const float> in, std::uint32_t r, std::uint16_t ch) {
            std::lock_guard lock(mutex);
            rate = r;
            channels = ch;
            odd_buffer |= in.size() % ch != 0;
            // An incomplete frame at the end is left out: of 5 samples on 2 channels, those at 0
            // and 2 are kept, and odd_buffer records the mismatch.
            for (std::size_t i = 0; i + ch <= in.size(); i += ch) samples.push_back(in[i]);
            grown.notify_all();
        };
    }
    // The first channel's samples after the first audible one, once `n` of them are in.
    std::vector<float> wait_audible(std::size_t n) {
        std::unique_lock lock(mutex);
        // Kept outside the predicate so that each wake-up resumes the scan where the last one
        // stopped.
        std::size_t start = 0;
        const bool ok = grown.wait_for(lock, 20s, [&] {
            while (start < samples.size() && std::fabs(samples[start]) < 0.05f) ++start;
            return samples.size() >= start + n;
        });
        // A timeout gives an empty vector, which the callers catch by asserting the size.
        if (!ok) return {};
        return std::vector<float>(samples.begin() + static_cast<long>(start),
                                  samples.begin() + static_cast<long>(start + n));
    }
    // Like wait_audible, with every stretch of silence cut out: a loaded machine can delay the
    // speaker thread past its deadline, and the sink then plays silence between parts of the tone.
    std::vector<float> wait_tone(std::size_t n) {
        std::unique_lock lock(mutex);
        std::vector<float> tone;
        // The whole recording is filtered anew at each wake-up, because a quiet run at its end can
        // be judged only when more samples have arrived.
        const bool ok = grown.wait_for(lock, 20s, [&] {
            tone = without_silence(samples);
            return tone.size() >= n;
        });
        if (!ok) return {};
        tone.resize(n);
        return tone;
    }

private:
    // The samples from the first audible one on, less every run of 48 or more (1 ms at 48 kHz)
    // below 0.05; a tone this test plays never stays that long near zero.
    static std::vector<float> without_silence(const std::vector<float>& s) {
        constexpr std::size_t kSilentRun = 48;
        const auto quiet = [](float v) { return std::fabs(v) < 0.05f; };
        std::vector<float> out;
        std::size_t i = 0;
        while (i < s.size() && quiet(s[i])) ++i;
        // Each round takes one quiet run, possibly empty, and the audible run behind it, so `i`
        // always moves on. The first round starts on an audible sample and has no quiet run.
        while (i < s.size()) {
            std::size_t j = i;
            while (j < s.size() && quiet(s[j])) ++j;
            // Short quiet runs belong to the wave: 1 kHz at 48 kHz moves 0.13 rad per sample and
            // is below 0.05 only within 0.1 rad of a zero crossing, so for one or two samples. A
            // run that reaches the end is left out, as it may still grow to 48.
            if (j - i < kSilentRun && j < s.size())
                out.insert(out.end(), s.begin() + static_cast<long>(i), s.begin() + static_cast<long>(j));
            while (j < s.size() && !quiet(s[j])) out.push_back(s[j++]);
            i = j;
        }
        return out;
    }
};

// Counts neighbours of different sign, with zero taken as positive: {-1, 0, 1} has one change. A
// tone of f Hz gives about 2f changes a second.
std::size_t sign_changes(const std::vector<float>& s) {
    std::size_t n = 0;
    for (std::size_t i = 1; i < s.size(); ++i) n += (s[i - 1] < 0) != (s[i] < 0);
    return n;
}

float peak(const std::vector<float>& s) {
    float p = 0;
    for (float v : s) p = std::max(p, std::fabs(v));
    return p;
}

// A 1 kHz tone at half scale on every channel.
platform::audio::SpeakerCallback tone(std::vector<std::string>& problems, std::mutex& m) {
    // `phase` lives in the callback, so the tone runs on from one buffer to the next without a
    // jump. `problems` and `m` are held by reference and must outlive the speaker.
    return [&problems, &m, phase = 0.0](std::span<float> out, std::uint32_t rate, std::uint16_t ch) mutable {
        // The test for zero channels comes first because the modulo would otherwise divide by
        // zero.
        if (ch == 0 || out.size() % ch != 0 || rate != 48'000) {
            std::lock_guard lock(m);
            problems.push_back("buffer " + std::to_string(out.size()) + " rate " + std::to_string(rate));
            return;
        }
        for (std::size_t i = 0; i < out.size(); i += ch) {
            const float v = 0.5f * static_cast<float>(std::sin(phase));
            for (std::size_t c = 0; c < ch; ++c) out[i + c] = v;
            // Advances once per frame and not per sample, so all channels carry the same value; at
            // 48 kHz a period is 48 frames.
            phase += 2 * std::numbers::pi * 1000.0 / rate;
        }
    };
}

struct SinkCase {
    const char* pulse_format;
    // The format name expected in the log, and also the suffix of the test's name.
    const char* name;
};

class SpeakerFormats : public testing::TestWithParam<SinkCase> {};

TEST_P(SpeakerFormats, PlaysWhatTheCallbackWrites) {
    test::LogCapture logs;
    test::PulseServer server({.sink_format = GetParam().pulse_format, .monitor_as_source = true});
    std::vector<std::string> problems;
    std::mutex m;
    auto speaker = platform::audio::open_speaker(tone(problems, m));
    ASSERT_TRUE(speaker) << speaker.error().message();
    Recording monitor;
    auto microphone = platform::audio::open_microphone(monitor.callback());
    ASSERT_TRUE(microphone) << microphone.error().message();

    // Half a second of the tone on the monitor: 1 kHz at half scale.
    const auto heard = monitor.wait_tone(24'000);
    ASSERT_EQ(heard.size(), 24'000u);
    // 1 kHz changes sign 2,000 times a second, so 24,000 samples, half a second, give about 1,000.
    // The tolerance also has to cover the seams where wait_tone cut silence out, since a seam can
    // add or lose a change.
    EXPECT_NEAR(static_cast<double>(sign_changes(heard)), 1000.0, 30.0);
    EXPECT_NEAR(peak(heard), 0.5f, 0.02f);
    // Both handles are released before the results are examined, as monitor's fields are read
    // below without its mutex.
    microphone->release();
    speaker->release();
    {
        std::lock_guard lock(m);
        // front() is evaluated only when the expectation fails, so it is not called on an empty
        // vector.
        EXPECT_TRUE(problems.empty()) << problems.front();
    }
    EXPECT_EQ(monitor.rate, 48'000u);
    EXPECT_EQ(monitor.channels, 2);
    EXPECT_FALSE(monitor.odd_buffer);
    // One string serves both lines because the monitor has the format, rate and channels of its
    // sink.
    const std::string fields = std::string(" rate=48000 channels=2 format=") + GetParam().name;
    const auto lines = logs.lines(kAudio);
    EXPECT_EQ(lines.at(0), "info alto-falante aberto" + fields);
    EXPECT_EQ(lines.at(1), "info microfone aberto" + fields);
}

INSTANTIATE_TEST_SUITE_P(Pulse, SpeakerFormats,
                         testing::Values(SinkCase{"float32le", "F32"}, SinkCase{"s16le", "I16"},
                                         SinkCase{"s32le", "I32"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PulseAudio, MicrophoneHearsTheDefaultSource) {
    test::LogCapture logs;
    test::PulseServer server({.sine_frequency = 440});
    Recording recording;
    auto microphone = platform::audio::open_microphone(recording.callback());
    ASSERT_TRUE(microphone) << microphone.error().message();
    const auto heard = recording.wait_audible(48'000);
    ASSERT_EQ(heard.size(), 48'000u);
    microphone->release();
    // One second of 440 Hz has 2 * 440 = 880 sign changes.
    EXPECT_NEAR(static_cast<double>(sign_changes(heard)), 880.0, 20.0);
    EXPECT_EQ(recording.channels, 1);
    EXPECT_EQ(logs.lines(kAudio).at(0), "info microfone aberto rate=48000 channels=1 format=F32");
}

TEST(PulseAudio, TwentyFourBitSinkIsRefused) {
    test::PulseServer server({.sink_format = "s24le"});
    bool released = false;
    struct Flag {
        bool* released;
        ~Flag() { *released = true; }
    };
    auto flag = std::make_shared<Flag>(&released);
    auto speaker = platform::audio::open_speaker([flag](std::span<float>, auto, auto) {});
    // Drops the test's own reference. The callback's copies are then the only ones left, and
    // Flag's destructor runs when the last of them is gone.
    flag.reset();
    ASSERT_FALSE(speaker);
    EXPECT_EQ(speaker.error(), core::CoreError::capture("formato de alto-falante não suportado: I24"));
    EXPECT_TRUE(released);  // the callback went with the failed open
}

TEST(PulseAudio, KilledServerWarnsOnceAndReleaseReturns) {
    test::LogCapture logs;
    test::PulseServer server;
    std::vector<std::string> problems;
    std::mutex m;
    auto speaker = platform::audio::open_speaker(tone(problems, m));
    ASSERT_TRUE(speaker) << speaker.error().message();
    server.kill();
    // Only the prefix is awaited; the rest of the line depends on how the lost connection is
    // reported.
    const bool warned = logs.wait_for_prefix(kAudio, "warning erro no alto-falante: ");
    EXPECT_TRUE(warned);
    speaker->release();
    // Taken after release(), so a second warning from the shutdown would be counted too.
    const auto lines = logs.lines(kAudio);
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.starts_with("warning"); }), 1);
}

TEST(PulseAudio, NoServerAndNoCardFindsNoDevice) {
    test::TempDir dir;
    test::write_all(dir / "asound.conf", "");
    test::EnvGuard env;
    // Steers both lookups away from the machine's own devices: the Pulse address names a socket
    // that this test never creates, and ALSA reads its configuration from the file in `dir`.
    env.set("PULSE_SERVER", "unix:" + (dir / "nobody").string())
        .set("ALSA_CONFIG_PATH", (dir / "asound.conf").string());
    // /proc/self/task has one entry per thread; the same count at the end shows that the failed
    // opens left no thread behind.
    const std::size_t threads = test::dir_entries("/proc/self/task");
    auto speaker = platform::audio::open_speaker([](std::span<float>, auto, auto) {});
    auto microphone = platform::audio::open_microphone([](std::span<const float>, auto, auto) {});
    ASSERT_FALSE(speaker);
    ASSERT_FALSE(microphone);
    EXPECT_EQ(speaker.error(), core::CoreError::capture("nenhum alto-falante encontrado"));
    EXPECT_EQ(microphone.error(), core::CoreError::capture("nenhum microfone encontrado"));
    EXPECT_EQ(test::dir_entries("/proc/self/task"), threads);
}

}  // namespace

namespace {

// Without a PulseAudio server the devices come from ALSA's `default`: here a null device, which
// takes any format, so the first of FLOAT, S16 and S32 is chosen at 48 kHz.
TEST(AlsaFallback, DefaultDeviceAt48k) {
    test::LogCapture logs;
    test::TempDir dir;
    test::write_all(dir / "asound.conf", "pcm.!default { type null }\n");
    test::EnvGuard env;
    env.set("PULSE_SERVER", "unix:" + (dir / "nobody").string())
        .set("ALSA_CONFIG_PATH", (dir / "asound.conf").string());
    std::mutex m;
    std::condition_variable called;
    std::vector<std::pair<std::uint32_t, std::uint16_t>> configs;
    auto speaker =
        platform::audio::open_speaker([&](std::span<float> out, std::uint32_t rate, std::uint16_t ch) {
            std::fill(out.begin(), out.end(), 0.25f);
            std::lock_guard lock(m);
            configs.emplace_back(rate, ch);
            called.notify_all();
        });
    ASSERT_TRUE(speaker) << speaker.error().message();
    {
        std::unique_lock lock(m);
        // Three calls show that the device keeps asking for buffers and does not stop after the
        // first.
        ASSERT_TRUE(called.wait_for(lock, 20s, [&] { return configs.size() >= 3; }));
    }
    speaker->release();
    // Read without the mutex, relying on release() having ended the calls. The count is compared
    // again after the microphone has run, which gives a late call time to show up.
    const std::size_t after_release = configs.size();
    EXPECT_EQ(configs.front(), (std::pair<std::uint32_t, std::uint16_t>{48'000, 2}));

    Recording recording;
    auto microphone = platform::audio::open_microphone(recording.callback());
    ASSERT_TRUE(microphone) << microphone.error().message();
    {
        std::unique_lock lock(recording.mutex);
        // The null device delivers only zeros, so wait_audible would time out; the bare count is
        // awaited instead. 480 samples are 10 ms.
        ASSERT_TRUE(recording.grown.wait_for(lock, 20s, [&] { return recording.samples.size() >= 480; }));
    }
    microphone->release();
    {
        std::lock_guard lock(m);
        EXPECT_EQ(configs.size(), after_release);  // the released speaker was not called again
    }
    EXPECT_EQ(recording.rate, 48'000u);
    EXPECT_EQ(recording.channels, 1);
    const auto lines = logs.lines(kAudio);
    // Stops the test before the unchecked indexing below.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "info alto-falante aberto rate=48000 channels=2 format=F32");
    EXPECT_EQ(lines[1], "info microfone aberto rate=48000 channels=1 format=F32");
}

}  // namespace
