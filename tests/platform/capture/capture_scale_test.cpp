// Our windows' rectangles, found in the compositor's logical coordinates, in the pixels of a
// picture of a scaled monitor.

#include <gtest/gtest.h>

#include <vector>

#include "telvano/core/wire/messages.hpp"
#include "telvano/platform/remote_desktop.hpp"

// Xlib last: its macros clash with the project's headers.
#include "capture/capture_x11.hpp"

namespace {

using namespace telvano;
using platform::capture::detail::to_picture;
using platform::remote_desktop::Rect;

TEST(WindowsInAScaledPicture, CoverEveryPixelTheyTouchAndNoneOutside) {
    struct Case {
        const char* what;
        Rect monitor;
        std::uint32_t w, h;
        core::Rect in;
        std::vector<core::Rect> out;
    };
    const Case cases[] = {
        {"scale 1", {0, 0, 1280, 720}, 1280, 720, {10, 20, 100, 50}, {{10, 20, 100, 50}}},
        {"scale 2", {0, 0, 640, 360}, 1280, 720, {10, 20, 100, 50}, {{20, 40, 200, 100}}},
        // 1.5: logical 1 .. 4 covers pixels 1.5 .. 6, so 1 .. 6.
        {"scale 1.5", {0, 0, 1280, 720}, 1920, 1080, {1, 1, 3, 3}, {{1, 1, 5, 5}}},
        {"a monitor right of another", {1280, 0, 640, 360}, 1280, 720, {0, 0, 640, 360}, {{0, 0, 1280, 720}}},
        {"cut at the edge", {0, 0, 640, 360}, 1280, 720, {600, 300, 100, 100}, {{1200, 600, 80, 120}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(to_picture({c.in}, c.monitor, c.w, c.h), c.out);
    }
}

}  // namespace
