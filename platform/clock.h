// Time as the tool uses it: a wrapping 32-bit millisecond tick count, a monotonic sleep and
// the wall clock in seconds. The repair pipeline takes a Clock, so tests can simulate time.
#pragma once

#include <cstdint>
#include <ctime>

namespace platform {

class Clock {
  public:
    virtual ~Clock() = default;

    // Milliseconds from a fixed point in the past, truncated to 32 bits (wraps after ~49.7 days).
    virtual uint32_t TickCount() = 0;

    // Sleeps on a monotonic clock for at least milliseconds.
    virtual void SleepFor(uint32_t milliseconds) = 0;
};

Clock& DefaultClock();

// Seconds since the epoch, now.
int64_t WallClockSeconds();

// The broken-down local time of a moment given in seconds since the epoch.
std::tm LocalTime(int64_t seconds);

}  // namespace platform
