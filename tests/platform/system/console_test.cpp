#include "telvano/platform/console.hpp"

#include <gtest/gtest.h>

#include <ctime>

#include "support/env_guard.hpp"

using namespace telvano::platform::console;
using telvano::test::EnvGuard;

TEST(LocalTime, FormatsInTheZoneAndLocaleOfTheEnvironment) {
    // The C library keeps the last zone it read: once TZ is back, it reads it again, or the
    // tests that follow would see these zones.
    struct ZoneRestored {
        ~ZoneRestored() { ::tzset(); }
    } zone;
    EnvGuard env;
    env.set("LC_ALL", "C").set("TZ", "<-03>3");
    EXPECT_EQ(format_local_time(0), "");
    // One millisecond after the epoch, three hours west of UTC.
    EXPECT_EQ(format_local_time(1), "12/31/69 21:00");
    // Seconds are not shown: the same minute gives the same text.
    const std::uint64_t minute = 1'700'000'040'000;  // 2023-11-14 22:14:00 UTC
    EXPECT_EQ(format_local_time(minute), "11/14/23 19:14");
    EXPECT_EQ(format_local_time(minute + 59'999), "11/14/23 19:14");
    EXPECT_EQ(format_local_time(minute + 60'000), "11/14/23 19:15");
    // A change of zone takes effect at the next call.
    env.set("TZ", "UTC0");
    EXPECT_EQ(format_local_time(1), "01/01/70 00:00");
    env.set("TZ", "<+0530>-5:30");
    EXPECT_EQ(format_local_time(minute), "11/15/23 03:44");
}

TEST(LocalTime, StripsTheSecondsFromLocaleTimeFormats) {
    const struct {
        const char* format;
        const char* expected;
    } cases[] = {
        {"%H:%M:%S", "%H:%M"},
        {"%I:%M:%S %p", "%I:%M %p"},
        {"%H.%M.%S", "%H.%M"},
        {"%H時%M分%S秒", "%H時%M分"},
        {"%p %I時%M分%S秒", "%p %I時%M分"},
        {"%H시 %M분 %S초", "%H시 %M분"},
        {"%k:%M:%OS", "%k:%M"},
        {"%H:%M", "%H:%M"},
        {"%Hh%M", "%Hh%M"},
        {"%%S %H:%M", "%%S %H:%M"},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_seconds(c.format), c.expected) << c.format;
}
