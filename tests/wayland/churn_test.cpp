// Remote-desktop sessions one after the other, as technician sessions come and go: each with a
// capture (the three back-ends in turn) and an injector's call on the same session. None may
// leave a descriptor, a thread or memory behind.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "support/process.hpp"
#include "telvano/platform/capture.hpp"
#include "wayland/gnome_fixture.hpp"
#include "wayland/screen_capture.hpp"

namespace {

using namespace telvano;
using namespace std::chrono_literals;

std::size_t resident_bytes() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

class Churn : public test::GnomeTest {};

TEST_F(Churn, AHundredSessionsLeaveNothingBehind) {
    test::WaylandClient client(gnome(), {"--fullscreen"});
    ASSERT_TRUE(client.ready()) << client.output();
    // One share for the run, as the host keeps.
    auto share = platform::capture::remote_desktop_share(platform::capture::CaptureChoice::Auto);
    constexpr test::CaptureKind kinds[] = {test::CaptureKind::Wgc, test::CaptureKind::Dxgi,
                                           test::CaptureKind::Gdi};
    const auto session = [&](int n) {
        test::ScreenCapture capture(kinds[n % 3], share);
        ASSERT_TRUE(capture.started()) << n << ": " << capture.error();
        ASSERT_TRUE(capture.until([](const core::screen::Frame&) { return true; })) << n << ": no picture";
        auto input = share->acquire();
        ASSERT_TRUE(input) << input.error();
        ASSERT_TRUE((*input)->notify_pointer_motion_absolute(10 + n, 10));
        capture.stop();
    };
    // The detached capture threads end at their next pass; the last one lets go of its session.
    const auto settled = [](std::size_t threads) {
        for (int i = 0; i < 300 && test::dir_entries("/proc/self/task") > threads; ++i)
            std::this_thread::sleep_for(10ms);
        return test::dir_entries("/proc/self/task");
    };
    for (int n = 0; n < 6; ++n) session(n);
    const std::size_t threads = settled(0);
    const std::size_t fds = test::dir_entries("/proc/self/fd");
    const std::size_t resident = resident_bytes();
    for (int n = 6; n < 100; ++n) {
        session(n);
        if (HasFatalFailure()) return;
    }
    EXPECT_EQ(settled(threads), threads);
    EXPECT_EQ(test::dir_entries("/proc/self/fd"), fds);
    // A sanitized process's resident size is no measure of what it holds (freed blocks held
    // back, red zones), so the bound is checked in the plain build. A picture of the monitor is
    // 3.5 MiB: one kept per session would be over 300 MiB.
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(resident_bytes(), resident + (16u << 20)) << "before: " << resident;
#else
    (void)resident;
#endif
}

}  // namespace
