/*
 * Simulates a microphone, a speaker and a camera without hardware, each on its own detached
 * thread. start_device creates the state shared by thread and handle, and run_paced then calls the
 * device's step at a steady pace. The optional callback in Shared is also the stop signal:
 * emptying it, by releasing the handle or by an exception, ends the loop.
 */
#include "telvano/core/media/synthetic_media.hpp"

#include <cmath>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "telvano/core/log.hpp"

namespace telvano::core::media::synthetic {

namespace {

std::shared_ptr<spdlog::logger> logger() {
    static const auto log = core::log::get("telvano_core::media");
    return log;
}

// What a device thread and its handle share. The callback runs with the mutex held, so a
// release that has taken the mutex knows no call is under way and none will follow.
template <class Callback>
struct Shared {
    explicit Shared(Callback cb) : callback(std::move(cb)) {}

    std::mutex mutex;
    std::condition_variable wake;
    std::optional<Callback> callback;  // released with the handle; empty once stopped
};

template <class Callback>
class Handle final : public DeviceHandle {
public:
    explicit Handle(std::shared_ptr<Shared<Callback>> s) : shared_(std::move(s)) {}
    // Taking the mutex waits for a running call to finish. A callback must therefore not destroy
    // its own handle, as its thread already holds that mutex.
    ~Handle() override {
        // Declared outside the locked block so that the callback is destroyed after the mutex is
        // free; its destructor may run arbitrary code.
        std::optional<Callback> released;
        {
            std::lock_guard lk(shared_->mutex);
            released = std::move(shared_->callback);
            // A moved-from optional still counts as holding a value, so without this reset the
            // thread would go on calling.
            shared_->callback.reset();
        }
        shared_->wake.notify_all();
    }

private:
    std::shared_ptr<Shared<Callback>> shared_;
};

// Calls `step` once per interval on absolute deadlines. Ends when the handle is released or the
// callback throws.
template <class Callback, class Step>
void run_paced(const std::shared_ptr<Shared<Callback>>& shared, std::chrono::nanoseconds interval,
               Step step) {
    using clock = std::chrono::steady_clock;
    auto deadline = clock::now();
    // The lock is held throughout, except while wait_until sleeps; that is the time when a handle
    // can be released.
    std::unique_lock lk(shared->mutex);
    // The first step runs at once. If the handle went before the thread got here, there is none.
    while (shared->callback) {
        try {
            step(*shared->callback);
        } catch (const std::exception& e) {
            logger()->warn("dispositivo sintético parou: {}", e.what());
            shared->callback.reset();
            return;
        } catch (...) {
            logger()->warn("dispositivo sintético parou: {}", "exceção desconhecida");
            shared->callback.reset();
            return;
        }
        deadline = next_deadline(deadline, interval, clock::now());
        // Sleeps until the deadline unless the callback is gone; the predicate also absorbs
        // spurious wakeups.
        shared->wake.wait_until(lk, deadline, [&] { return !shared->callback; });
    }
}

template <class Callback, class Step>
Result<DeviceHandlePtr> start_device(Callback callback, std::chrono::nanoseconds interval, Step step) {
    // Shared ownership lets either side go first: the thread is never joined and may briefly
    // outlive its handle.
    auto shared = std::make_shared<Shared<Callback>>(std::move(callback));
    auto handle = std::make_unique<Handle<Callback>>(shared);
    try {
        std::thread([shared, interval, step = std::move(step)]() mutable {
            run_paced(shared, interval, std::move(step));
        }).detach();
    } catch (const std::system_error& e) {
        // The handle goes with the callback; the thread never ran.
        return fail(CoreError::io_code(e.code()));
    }
    return DeviceHandlePtr(std::move(handle));
}

class Provider final : public MediaDevices {
public:
    explicit Provider(Pacing p) : pacing_(p) {}

    Result<DeviceHandlePtr> open_microphone(MicrophoneCallback callback) override {
        std::vector<float> block(kToneBlock);
        std::uint32_t j = 0;  // wraps at the tone's period
        return start_device(std::move(callback), pacing_.tone,
                            [block = std::move(block), j](MicrophoneCallback& cb) mutable {
                                // j is kept between calls, so the tone runs on from block to block
                                // without a jump.
                                for (float& s : block) {
                                    s = tone_sample(j);
                                    if (++j == kTonePeriod) j = 0;
                                }
                                cb(std::span<const float>(block), kToneRate, 1);
                            });
    }

    Result<DeviceHandlePtr> open_speaker(SpeakerCallback callback) override {
        std::vector<float> buffer(kSinkValues);
        return start_device(std::move(callback), pacing_.sink,
                            [buffer = std::move(buffer)](SpeakerCallback& cb) mutable {
                                // Cleared each time so the callback never finds its previous
                                // output; what it writes is then discarded.
                                std::fill(buffer.begin(), buffer.end(), 0.0f);
                                cb(std::span<float>(buffer), kToneRate, 2);
                            });
    }

    Result<DeviceHandlePtr> open_camera(CameraCallback callback) override {
        std::uint32_t d = 0;
        return start_device(std::move(callback), pacing_.bars, [d](CameraCallback& cb) mutable {
            cb(color_bars(d));
            // Moves the pattern 8 pixels to the left per frame.
            d += 8;
        });
    }

private:
    Pacing pacing_;
};

}  // namespace

std::chrono::steady_clock::time_point next_deadline(std::chrono::steady_clock::time_point deadline,
                                                    std::chrono::nanoseconds interval,
                                                    std::chrono::steady_clock::time_point now) {
    const auto next = deadline + interval;
    // A small delay is caught up and a long one is skipped. With a deadline of 0 and an interval
    // of 10 ms, a now of 15 gives 10, which is already due, while 25 gives 25, so missed ticks do
    // not come in a burst.
    return now > next + interval ? now : next;
}

float tone_sample(std::uint64_t j) {
    // Reduced as an integer first, because a float loses whole-number precision for large j.
    const auto k = static_cast<float>(j % kTonePeriod);
    return 0.5f * std::sin(((k * 440.0f) * 6.2831855f) / 48'000.0f);
}

screen::Frame color_bars(std::uint32_t d) {
    screen::Frame f{Bytes(std::size_t{kBarsWidth} * kBarsHeight * 4), kBarsWidth, kBarsHeight};
    for (std::uint32_t y = 0; y < kBarsHeight; ++y) {
        // Runs from 0 in the top row to just under 255 in the bottom one.
        const auto fade = static_cast<std::uint8_t>(255u * y / kBarsHeight);
        std::uint8_t* row = f.data.data() + std::size_t{y} * kBarsWidth * 4;
        for (std::uint32_t x = 0; x < kBarsWidth; ++x) {
            std::uint8_t* px = row + 4 * x;
            // Bars are 40 pixels wide and the three colours repeat every 120: d = 8 and x = 32
            // give 40 / 40 = 1, the second colour.
            switch (((d + x) / 40u) % 3u) {
                case 0: px[0] = fade, px[1] = 60, px[2] = 200; break;
                case 1: px[0] = 40, px[1] = fade, px[2] = 90; break;
                default: px[0] = 220, px[1] = 200, px[2] = fade; break;
            }
            px[3] = 255;
        }
    }
    return f;
}

std::shared_ptr<MediaDevices> synthetic_devices(Pacing pacing) {
    return std::make_shared<Provider>(pacing);
}

}  // namespace telvano::core::media::synthetic
