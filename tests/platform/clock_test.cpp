/*
 * Checks the platform clock against the system's own clocks and against fixed dates. The tick
 * count and the wall clock are each read between two reference readings, so the tests need no
 * exact timing, and sleeps are timed from outside with the monotonic clock. The signal test and
 * the zone test change state of the whole process (a signal handler, a timer, the TZ variable) and
 * put it back before they end, as later tests run in the same process.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>
#include <time.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/time.h>
#endif

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The clock the tick count is taken from: the system's tick count on Windows.
uint64_t MonotonicMilliseconds() {
#ifdef _WIN32
    return GetTickCount64();
#else
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Part milliseconds are cut, not rounded: 5 s and 999999 ns give 5000.
    return static_cast<uint64_t>(now.tv_sec) * 1000u +
           static_cast<uint64_t>(now.tv_nsec) / 1000000u;
#endif
}

// An empty zone removes TZ on both systems, since _putenv_s deletes a variable that is given an
// empty value.
void SetZone(const char* zone) {
#ifdef _WIN32
    _putenv_s("TZ", zone);
    _tzset();
#else
    if (*zone == '\0') {
        unsetenv("TZ");
    } else {
        setenv("TZ", zone, 1);
    }
    tzset();
#endif
}

TEST(ClockTest, TickCountIsTheMonotonicClockInMillisecondsTruncated) {
    // If before ends in 0xFFFFFFFE and the tick is 1, the unsigned difference is 3, so a wrap
    // between the readings does no harm. A tick older than before would give a huge difference and
    // fail.
    const uint64_t before = MonotonicMilliseconds();
    const uint32_t tick = platform::DefaultClock().TickCount();
    const uint64_t after = MonotonicMilliseconds();
    // Wrap-aware: tick lies between the two readings, each cut to 32 bits.
    EXPECT_LE(static_cast<uint32_t>(tick - static_cast<uint32_t>(before)),
              static_cast<uint32_t>(after - before));
}

TEST(ClockTest, SleepLastsAtLeastTheTimeAsked) {
    platform::Clock& clock = platform::DefaultClock();
    for (uint32_t ms : {0u, 1u, 30u}) {
        SCOPED_TRACE(ms);
        const uint64_t start = MonotonicMilliseconds();
        clock.SleepFor(ms);
        EXPECT_GE(MonotonicMilliseconds() - start, ms);
    }
}

#ifndef _WIN32
// POSIX only: a sleep there may be cut short by a signal handler, which Windows has not.
void IgnoreAlarm(int) {}

TEST(ClockTest, SignalsDoNotCutTheSleepShort) {
    struct sigaction action {};
    action.sa_handler = IgnoreAlarm;  // no SA_RESTART: the sleep sees EINTR
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
    // First alarm and repeat are both 3000 microseconds, so a 60 ms sleep is interrupted about
    // twenty times.
    const itimerval every3ms{{0, 3000}, {0, 3000}};
    ASSERT_EQ(setitimer(ITIMER_REAL, &every3ms, nullptr), 0);

    const uint64_t start = MonotonicMilliseconds();
    platform::DefaultClock().SleepFor(60);
    const uint64_t slept = MonotonicMilliseconds() - start;

    // The timer stops before the old handler returns, because the default action of SIGALRM ends
    // the process.
    const itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &previous, nullptr);
    EXPECT_GE(slept, 60u);
}
#endif

TEST(ClockTest, WallClockIsSecondsSinceTheEpoch) {
    const int64_t before = static_cast<int64_t>(time(nullptr));
    const int64_t now = platform::WallClockSeconds();
    const int64_t after = static_cast<int64_t>(time(nullptr));
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
}

TEST(ClockTest, LocalTimeFollowsTheZone) {
    const char* saved = std::getenv("TZ");
    // Copied, because changing TZ may invalidate the pointer from getenv. An unset and an empty TZ
    // are both restored as unset.
    const std::string savedZone = saved ? saved : "";
    struct Case {
        const char* zone;
        int64_t seconds;
        int year, month, day, hour, minute, second;
    };
    // Months count from 0. In a POSIX zone the sign is reversed: XYZ-2 is ahead of UTC, so
    // 946684799, one second before the year 2000 in UTC, reads 01:59:59 on 1 January. XYZ+5 turns
    // 14:07:31 into 09:07:31.
    const std::vector<Case> cases = {
        {"UTC", 0, 1970, 0, 1, 0, 0, 0},
        {"UTC", 1709647651, 2024, 2, 5, 14, 7, 31},
        {"XYZ-2", 946684799, 2000, 0, 1, 1, 59, 59},  // two hours east of UTC
        {"XYZ+5", 1709647651, 2024, 2, 5, 9, 7, 31},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zone);
        SetZone(c.zone);
        const std::tm local = platform::LocalTime(c.seconds);
        EXPECT_EQ(local.tm_year + 1900, c.year);
        EXPECT_EQ(local.tm_mon, c.month);
        EXPECT_EQ(local.tm_mday, c.day);
        EXPECT_EQ(local.tm_hour, c.hour);
        EXPECT_EQ(local.tm_min, c.minute);
        EXPECT_EQ(local.tm_sec, c.second);
    }
    SetZone(savedZone.c_str());
}

TEST(ClockTest, UnrepresentableMomentShowsAsTheEpoch) {
    // This many seconds lead to a year far beyond what the int tm_year can hold.
    const std::tm local = platform::LocalTime(INT64_MAX);
    EXPECT_EQ(local.tm_year, 70);
    EXPECT_EQ(local.tm_mon, 0);
    EXPECT_EQ(local.tm_mday, 1);
}

}  // namespace
