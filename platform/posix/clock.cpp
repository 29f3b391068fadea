// The system's monotonic clock as a wrapping 32-bit millisecond tick count, a sleep that
// waits for an absolute monotonic deadline, and the wall clock with its local-time form.
#include "platform/clock.h"

#include <errno.h>
#include <time.h>

namespace platform {
namespace {

class PosixClock final : public Clock {
  public:
    uint32_t TickCount() override {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const auto milliseconds = static_cast<uint64_t>(now.tv_sec) * 1000u +
                                  static_cast<uint64_t>(now.tv_nsec) / 1000000u;
        return static_cast<uint32_t>(milliseconds);
    }

    // An absolute deadline: a signal that interrupts the sleep does not stretch it.
    void SleepFor(uint32_t milliseconds) override {
        timespec deadline{};
        ::clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += static_cast<time_t>(milliseconds / 1000u);
        deadline.tv_nsec += static_cast<long>(milliseconds % 1000u) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_nsec -= 1000000000L;
            deadline.tv_sec += 1;
        }
        while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
        }
    }
};

}  // namespace

Clock& DefaultClock() {
    static PosixClock clock;  // trivially destructible: safe to use during exit
    return clock;
}

int64_t WallClockSeconds() { return static_cast<int64_t>(::time(nullptr)); }

std::tm LocalTime(int64_t seconds) {
    const auto moment = static_cast<time_t>(seconds);
    std::tm result{};
    if (::localtime_r(&moment, &result) == nullptr) {
        // A moment the system cannot break down (a year beyond int) shows as the epoch.
        result = std::tm{};
        result.tm_year = 70;
        result.tm_mday = 1;
    }
    return result;
}

}  // namespace platform
