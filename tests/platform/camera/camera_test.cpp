/*
 * Drives the camera thread with a scripted V4L2 device, so that formats, reads, errors and hangs
 * come from the test and not from hardware. Apart from the plain check of the size choice, a test
 * scripts a ScriptedCamera, hands it to start_thread with a callback, and gets back a handle or a
 * capture error. Raw reads pushed afterwards are turned into BGRA frames by the thread and reach
 * the callback, where Pictures collects them. After release() the frames are read without the
 * lock.
 */
#include "telvano/platform/camera.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "camera/camera_types.hpp"
#include "platform/camera/scripted_camera.hpp"
#include "support/log_capture.hpp"

using namespace telvano;
using namespace std::chrono_literals;
using platform::camera::CameraSettings;
using platform::camera::FrameType;
using test::ScriptedCamera;

namespace {

constexpr const char* kCamera = "telvano_platform::camera";

// The pictures a camera delivered, for the test thread to wait on.
struct Pictures {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<core::screen::Frame> frames;

    // The callback keeps a pointer to this object, so Pictures is declared before the handle and
    // outlives it.
    platform::camera::CameraCallback callback() {
        return [this](core::screen::Frame f) {
            std::lock_guard lock(mutex);
            frames.push_back(std::move(f));
            arrived.notify_all();
        };
    }
    // Returns false if fewer than `n` pictures have come after 20 s; more than `n` is fine.
    bool wait(std::size_t n) {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, 20s, [&] { return frames.size() >= n; });
    }
};

// With no pause after a failed read, the test of 201 failing reads does not have to sit through
// them. reply_wait keeps its default, and the hang test shortens it itself.
CameraSettings quick() {
    CameraSettings s;
    s.failure_pause = 0ms;
    s.poll = 20ms;
    return s;
}

TEST(CameraTypes, NearestTo640WiderPreferred) {
    struct Case {
        std::vector<std::uint32_t> widths;
        std::optional<std::size_t> chosen;
    };
    // The width with the smallest distance to 640 wins: for 1280 and 800 the distances are 640 and
    // 160, so index 1; for 320 and 424 they are 320 and 216, again index 1.
    const Case cases[] = {
        {{1280, 640, 320}, 1}, {{1280, 800}, 1},
        {{320, 424}, 1},       {{800, 1280, 800}, 0},  // a tie keeps the earlier one
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        std::vector<FrameType> types;
        for (auto w : c.widths) types.push_back({0, w, w * 3 / 4});
        EXPECT_EQ(platform::camera::choose_frame_type(types), c.chosen);
    }
}

TEST(Camera, OnlyTheFirst256TypesCount) {
    auto cam = std::make_shared<ScriptedCamera>();
    ScriptedCamera::Format f{V4L2_PIX_FMT_YUYV, {}};
    // Widths 1280 to 1578 take indices 0 to 298, so 640 lands at 299, beyond the cut. Of those
    // that count, 1280 is the nearest.
    for (int i = 0; i < 299; ++i) f.sizes.emplace_back(1280 + i, 720);
    f.sizes.emplace_back(640, 480);  // the best one, but number 300
    cam->formats = {f};
    Pictures pictures;
    auto handle = platform::camera::start_thread(cam, pictures.callback(), quick());
    ASSERT_TRUE(handle) << handle.error().message();
    // No picture is awaited: the formats are set during set-up, which is over once start_thread
    // has returned a handle.
    handle->release();
    const auto set = cam->set_formats();
    ASSERT_EQ(set.size(), 2u);  // the native choice, then the conversion
    EXPECT_EQ(set[0].width, 1280u);
    EXPECT_EQ(set[0].pixelformat, static_cast<std::uint32_t>(V4L2_PIX_FMT_YUYV));
    EXPECT_EQ(set[1].pixelformat, static_cast<std::uint32_t>(V4L2_PIX_FMT_BGR24));
    EXPECT_EQ(set[1].width, 1280u);
}

TEST(Camera, PaddedBgrRowsBecomeTopDownBgra) {
    test::LogCapture logs;
    auto cam = std::make_shared<ScriptedCamera>();
    cam->formats = {{V4L2_PIX_FMT_YUYV, {{4, 2}}}};
    // 4 pixels of 3 bytes plus 4 bytes of padding make the stride of 16, and two rows the 32 bytes
    // of `raw`.
    cam->row_padding = 4;
    Pictures pictures;
    auto handle = platform::camera::start_thread(cam, pictures.callback(), quick());
    ASSERT_TRUE(handle) << handle.error().message();
    ASSERT_EQ(cam->stride(), 16u);
    std::vector<std::uint8_t> raw(32, 0xEE);  // padding bytes stay out of the picture
    // Each colour byte encodes its own position, at most 100 + 30 + 2 = 132, so it fits in a byte.
    // Pixel x=2, y=1 starts at 16 + 6 = 22 and holds 120, 121, 122.
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x)
            for (int c = 0; c < 3; ++c)
                raw[y * 16 + x * 3 + c] = static_cast<std::uint8_t>(y * 100 + x * 10 + c);
    cam->push_read(raw);
    ASSERT_TRUE(pictures.wait(1));
    handle->release();
    const auto& f = pictures.frames[0];
    ASSERT_EQ(f.width, 4u);
    ASSERT_EQ(f.height, 2u);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x) {
            // The picture has no padding and 4 bytes per pixel, so the same pixel x=2, y=1 is now
            // at (4 + 2) * 4 = 24. Row 0 stays row 0.
            const std::uint8_t* p = &f.data[(y * 4 + x) * 4];
            EXPECT_EQ(p[0], y * 100 + x * 10);
            EXPECT_EQ(p[2], y * 100 + x * 10 + 2);
            EXPECT_EQ(p[3], 255);
        }
    EXPECT_EQ(logs.lines(kCamera), std::vector<std::string>{"info câmera aberta width=4 height=2 stride=16"});
}

TEST(Camera, NativeBgraIsTakenAsItIs) {
    auto cam = std::make_shared<ScriptedCamera>();
    cam->formats = {{V4L2_PIX_FMT_XBGR32, {{2, 1}}}};
    Pictures pictures;
    auto handle = platform::camera::start_thread(cam, pictures.callback(), quick());
    ASSERT_TRUE(handle);
    // This format already lies in memory as B, G, R and an unused byte; only that fourth byte
    // changes, from 0 to 255.
    cam->push_read(std::vector<std::uint8_t>{1, 2, 3, 0, 4, 5, 6, 0});
    cam->push_read(std::vector<std::uint8_t>{1, 2, 3});  // short: not a picture
    cam->push_read(std::vector<std::uint8_t>{7, 8, 9, 0, 10, 11, 12, 0});
    // Three reads give two pictures. That the second one holds the third read's bytes shows that
    // the short read was dropped and did not stop the thread.
    ASSERT_TRUE(pictures.wait(2));
    handle->release();
    // A single call: unlike YUYV, this format needs no second request for a conversion to BGR24.
    EXPECT_EQ(cam->set_formats().size(), 1u);
    EXPECT_EQ(pictures.frames[0].data, (core::Bytes{1, 2, 3, 255, 4, 5, 6, 255}));
    EXPECT_EQ(pictures.frames[1].data, (core::Bytes{7, 8, 9, 255, 10, 11, 12, 255}));
}

TEST(Camera, RefusedNativeFormatOnlyWarns) {
    test::LogCapture logs;
    auto cam = std::make_shared<ScriptedCamera>();
    // The refusal is not fatal: start_thread still returns a handle, and the only trace is the
    // warning checked below.
    cam->refuse_native = true;
    auto handle = platform::camera::start_thread(
        cam, [](core::screen::Frame) {}, quick());
    ASSERT_TRUE(handle);
    handle->release();
    EXPECT_EQ(logs.lines(kCamera).at(0),
              "warning câmera recusou o formato nativo escolhido: Invalid argument (errno 22)");
}

TEST(Camera, FailingReadsWarnInARhythmThenStop) {
    test::LogCapture logs;
    auto cam = std::make_shared<ScriptedCamera>();
    cam->always_fail = EIO;
    auto handle = platform::camera::start_thread(
        cam, [](core::screen::Frame) {}, quick());
    ASSERT_TRUE(handle);
    ASSERT_TRUE(logs.wait_for(kCamera, "warning câmera parou de responder; desligando"));
    // The thread has to be done with the device before the reads are counted.
    ASSERT_TRUE(cam->wait_all_closed());
    // 200 failures are put up with and the 201st ends the thread. Warnings come at the first
    // failure and at every multiple of 50.
    EXPECT_EQ(cam->reads_done(), 201u);
    std::vector<std::string> expected = {"info câmera aberta width=640 height=480 stride=1920"};
    for (int n : {1, 50, 100, 150, 200})
        expected.push_back(
            fmt::format("warning falha lendo a câmera ({}x): captura de tela: câmera (lendo): Input/output "
                        "error (errno 5)",
                        n));
    expected.push_back("warning câmera parou de responder; desligando");
    EXPECT_EQ(logs.lines(kCamera), expected);
    handle->release();  // the ended thread is still joined
}

TEST(Camera, HungSetUpIsAbandonedAndEndsLater) {
    // Shared ownership matters here: the abandoned thread goes on using the camera after
    // start_thread has given up on it.
    auto cam = std::make_shared<ScriptedCamera>();
    cam->hang_in_setup = true;
    CameraSettings s = quick();
    // Bounds how long start_thread waits for the set-up to report back.
    s.reply_wait = 100ms;
    bool delivered = false;
    auto handle = platform::camera::start_thread(
        cam, [&](core::screen::Frame) { delivered = true; }, s);
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error(), core::CoreError::capture("a câmera não respondeu"));
    cam->unhang();
    // The late thread finishes its set-up, sees the stop flag and closes the device.
    EXPECT_TRUE(cam->wait_all_closed());
    EXPECT_EQ(cam->reads_done(), 0u);
    EXPECT_FALSE(delivered);
}

TEST(Camera, SetUpFailures) {
    struct Case {
        const char* name;
        std::function<void(ScriptedCamera&)> script;
        const char* error;
    };
    const Case cases[] = {
        {"no nodes", [](ScriptedCamera& c) { c.node_list.clear(); }, "nenhuma câmera encontrada"},
        {"no capture node",
         [](ScriptedCamera& c) {
             // Both nodes exist, but neither offers video capture, which gives the same error as
             // having no nodes.
             c.node_list = {"/dev/video0", "/dev/video1"};
             c.node_caps = {V4L2_CAP_VIDEO_OUTPUT, V4L2_CAP_META_CAPTURE};
         },
         "nenhuma câmera encontrada"},
        {"format unreadable", [](ScriptedCamera& c) { c.fail_g_fmt = EIO; },
         "câmera (formato): Input/output error (errno 5)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cam = std::make_shared<ScriptedCamera>();
        // The script has to run before start_thread, since the thread reads these settings during
        // set-up.
        c.script(*cam);
        auto handle = platform::camera::start_thread(
            cam, [](core::screen::Frame) {}, quick());
        ASSERT_FALSE(handle);
        EXPECT_EQ(handle.error(), core::CoreError::capture(c.error));
    }
}

TEST(Camera, SecondCaptureNodeIsUsed) {
    auto cam = std::make_shared<ScriptedCamera>();
    cam->node_list = {"/dev/video0", "/dev/video1"};
    // Matched to node_list by position: /dev/video0 only outputs and is passed over, /dev/video1
    // captures.
    cam->node_caps = {V4L2_CAP_VIDEO_OUTPUT, V4L2_CAP_VIDEO_CAPTURE};
    auto handle = platform::camera::start_thread(
        cam, [](core::screen::Frame) {}, quick());
    ASSERT_TRUE(handle);
    handle->release();
    // A wait of zero: once release() has returned, everything that was opened must already be
    // closed.
    EXPECT_TRUE(cam->wait_all_closed(0ms));
}

}  // namespace
