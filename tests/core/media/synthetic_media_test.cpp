/*
 * Checks the generated microphone, speaker and camera devices, and the set in which every open
 * fails. An opened device calls its callback from another thread until the handle is released, so
 * the tests gather results through a locked collector and compare them on their own thread. A
 * token moved into the callback tells when the callback is destroyed, which is how the tests prove
 * that a release, a throw or a failed open lets it go.
 */
#include "telvano/core/media/synthetic_media.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "support/log_capture.hpp"

using namespace telvano::core;
using namespace telvano::core::media;
using namespace std::chrono_literals;

namespace {

// Set when the callback holding it is destroyed.
struct Released {
    std::shared_ptr<std::promise<void>> done = std::make_shared<std::promise<void>>();
    Released() = default;
    // Declaring the move removes copying, so a callback that holds this can only be moved. The
    // source's pointer becomes null, which leaves one live owner to signal.
    Released(Released&& o) noexcept = default;
    ~Released() {
        // A moved-from object must stay quiet: setting the promise twice would throw out of a
        // destructor and end the program.
        if (done) done->set_value();
    }
};

// Collects what a device hands its callback until `want` calls have been seen.
template <class T>
struct Collector {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<T> items;

    void add(T item) {
        std::lock_guard lk(mutex);
        items.push_back(std::move(item));
        cv.notify_all();
    }
    // Returns a copy made under the lock, because the device may go on adding items. The result
    // can hold more than `want`.
    std::vector<T> wait_for(std::size_t want) {
        std::unique_lock lk(mutex);
        cv.wait(lk, [&] { return items.size() >= want; });
        return items;
    }
};

TEST(SyntheticMedia, ToneSamplesAndPeriod) {
    EXPECT_EQ(synthetic::tone_sample(0), 0.0f);
    // The values fit a 440 Hz sine of amplitude 0.5 at 48 kHz. Its exact period is 1,200 samples,
    // which is 11 whole cycles.
    EXPECT_NEAR(synthetic::tone_sample(1), 0.0288, 1e-4);
    EXPECT_NEAR(synthetic::tone_sample(27), 0.49994, 1e-5);
    // The index wraps at the exact period, so a long call reads the same values as the first second.
    for (std::uint64_t k : {0u, 1u, 27u, 599u, 1'199u}) {
        EXPECT_EQ(synthetic::tone_sample(k + 1'200), synthetic::tone_sample(k));
        EXPECT_EQ(synthetic::tone_sample(k + 1'200u * 1'000'000u), synthetic::tone_sample(k));
    }
}

TEST(SyntheticMedia, PacingOnAbsoluteDeadlines) {
    const std::chrono::steady_clock::time_point t0{};
    struct Case {
        const char* name;
        std::chrono::milliseconds now;  // when the block's work ended, after t0
        std::chrono::milliseconds next;
    };
    const std::vector<Case> cases = {
        {"work shorter than the interval", 5ms, 20ms},
        {"work took most of it", 19ms, 20ms},
        {"late by under one interval: no drift", 30ms, 20ms},
        {"late by exactly one interval", 40ms, 20ms},
        {"stalled: skip ahead", 100ms, 100ms},
    };
    for (const Case& c : cases) {
        // The next deadline is the previous one plus the interval, even if that has already
        // passed. At 40 ms the 20 ms deadline is one interval late and is kept; at 100 ms it is
        // too far behind, so pacing restarts from now instead of sending a burst.
        EXPECT_EQ(synthetic::next_deadline(t0, 20ms, t0 + c.now), t0 + c.next) << c.name;
    }
}

TEST(SyntheticMedia, ColorBars) {
    auto px = [](const screen::Frame& f, std::uint32_t x, std::uint32_t y) {
        const std::uint8_t* p = f.data.data() + (std::size_t{y} * f.width + x) * 4;
        return std::vector<int>{p[0], p[1], p[2], p[3]};
    };
    const screen::Frame f = synthetic::color_bars(0);
    ASSERT_EQ(f.data.size(), 1'228'800u);
    // Bars are 40 pixels wide and repeat after three, so x = 120 matches x = 0. The row-dependent
    // bytes agree with y * 255 / 480 rounded down: row 479 gives 254 and row 240 gives 127.
    EXPECT_EQ(px(f, 0, 0), (std::vector<int>{0, 60, 200, 255}));
    EXPECT_EQ(px(f, 40, 479), (std::vector<int>{40, 254, 90, 255}));
    EXPECT_EQ(px(f, 80, 240), (std::vector<int>{220, 200, 127, 255}));
    EXPECT_EQ(px(f, 120, 0), (std::vector<int>{0, 60, 200, 255}));
    // Scrolled by 8: pixel 32 now shows the second bar.
    EXPECT_EQ(px(synthetic::color_bars(8), 32, 0), (std::vector<int>{40, 0, 90, 255}));
}

TEST(SyntheticMedia, MicrophoneBlocksContinueThePhase) {
    // Short intervals make the test quick; they change how often blocks come, not their size.
    auto devices = synthetic::synthetic_devices({1ms, 1ms, 1ms});
    // Declared before the handle, so that it outlives the callback that refers to it.
    Collector<std::vector<float>> got;
    auto handle =
        devices->open_microphone([&](std::span<const float> s, std::uint32_t rate, std::uint16_t ch) {
            EXPECT_EQ(rate, 48'000u);
            EXPECT_EQ(ch, 1u);
            got.add(std::vector<float>(s.begin(), s.end()));
        });
    ASSERT_TRUE(handle.has_value());
    const auto blocks = got.wait_for(3);
    // This resets the device pointer inside the result, which releases the device.
    handle->reset();
    for (std::size_t b = 0; b < 3; ++b) {
        ASSERT_EQ(blocks[b].size(), 960u);
        for (std::size_t k = 0; k < 960; k += 97)
            EXPECT_EQ(blocks[b][k], synthetic::tone_sample(960 * b + k));
    }
}

TEST(SyntheticMedia, SinkAndCameraHandTheirBuffers) {
    auto devices = synthetic::synthetic_devices({1ms, 1ms, 1ms});
    Collector<std::size_t> sink;
    auto speaker = devices->open_speaker([&](std::span<float> out, std::uint32_t rate, std::uint16_t ch) {
        EXPECT_EQ(rate, 48'000u);
        EXPECT_EQ(ch, 2u);
        for (float v : out) EXPECT_EQ(v, 0.0f);
        std::fill(out.begin(), out.end(), 1.0f);  // the next call gets zeros again
        sink.add(out.size());
    });
    ASSERT_TRUE(speaker.has_value());
    // 960 stereo frames make 1,920 floats. The second call is the one that shows the buffer was
    // cleared after being filled with ones.
    EXPECT_EQ(sink.wait_for(2)[1], 1'920u);
    speaker->reset();

    Collector<screen::Frame> frames;
    auto camera = devices->open_camera([&](screen::Frame f) { frames.add(std::move(f)); });
    ASSERT_TRUE(camera.has_value());
    const auto pics = frames.wait_for(2);
    camera->reset();
    EXPECT_EQ(pics[0], synthetic::color_bars(0));
    EXPECT_EQ(pics[1], synthetic::color_bars(8));
}

TEST(SyntheticMedia, ReleaseStopsTheCallbackBeforeItReturns) {
    // A callback that runs almost continuously: the release may have to wait for it, and once it
    // returns the callback is gone.
    auto devices = synthetic::synthetic_devices({50us, 50us, 50us});
    for (int round = 0; round < 20; ++round) {
        Released token;
        // The future has to be taken before the token is moved, because the move leaves `done`
        // null.
        auto released = token.done->get_future();
        // Both flags are shared with the callback by value, so a late call could still use them
        // after this round ends.
        auto after_release = std::make_shared<std::atomic<bool>>(false);
        auto late_calls = std::make_shared<std::atomic<int>>(0);
        Collector<int> calls;
        auto handle =
            devices->open_camera([&, token = std::move(token), after_release, late_calls](screen::Frame) {
                if (after_release->load()) ++*late_calls;
                calls.add(1);
            });
        ASSERT_TRUE(handle.has_value());
        // At least one call has happened, so the release meets a device that is already running.
        calls.wait_for(1);
        handle->reset();
        after_release->store(true);
        // A wait of zero only polls: the callback must already be destroyed when reset returns.
        EXPECT_EQ(released.wait_for(0s), std::future_status::ready);
        EXPECT_EQ(late_calls->load(), 0);
    }
}

TEST(SyntheticMedia, ACallbackThatThrowsSilencesItsDevice) {
    // Capturing starts before the device opens, so the warning can't be missed.
    telvano::test::LogCapture logs;
    auto devices = synthetic::synthetic_devices({1ms, 1ms, 1ms});
    Released token;
    auto released = token.done->get_future();
    std::atomic<int> calls = 0;
    auto handle = devices->open_camera([&, token = std::move(token)](screen::Frame) {
        ++calls;
        throw std::runtime_error("sem memória");
    });
    ASSERT_TRUE(handle.has_value());
    // The device lets the callback go once it has thrown, before its handle is released.
    released.wait();
    EXPECT_EQ(calls.load(), 1);
    // The test reads the log as soon as the callback is gone, so the warning has to be written
    // before the callback is dropped.
    EXPECT_EQ(logs.lines("telvano_core::media"),
              std::vector<std::string>{"warning dispositivo sintético parou: sem memória"});
    handle->reset();
}

TEST(DevicelessMedia, EveryOpenFailsAndDropsTheCallback) {
    auto devices = deviceless_devices();
    struct Case {
        const char* name;
        // Wraps three opens with different callback signatures behind one type, so a single loop
        // can check them.
        std::function<Result<DeviceHandlePtr>(Released)> open;
        const char* text;
    };
    bool called = false;
    const std::vector<Case> cases = {
        {"microphone",
         [&](Released t) {
             return devices->open_microphone([&, t = std::move(t)](std::span<const float>, std::uint32_t,
                                                                   std::uint16_t) { called = true; });
         },
         "sem microfone neste modo"},
        {"speaker",
         [&](Released t) {
             return devices->open_speaker(
                 [&, t = std::move(t)](std::span<float>, std::uint32_t, std::uint16_t) { called = true; });
         },
         "sem alto-falante neste modo"},
        {"camera",
         [&](Released t) {
             return devices->open_camera([&, t = std::move(t)](screen::Frame) { called = true; });
         },
         "sem câmera neste modo"},
    };
    for (const Case& c : cases) {
        Released token;
        auto released = token.done->get_future();
        auto r = c.open(std::move(token));
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error(), CoreError::capture(c.text)) << c.name;
        // The callback has to be destroyed by the time the failed open returns, not at some later
        // point.
        EXPECT_EQ(released.wait_for(0s), std::future_status::ready) << c.name;
    }
    EXPECT_FALSE(called);
}

}  // namespace
