// The system's tick count (already a wrapping 32-bit millisecond count), a sleep measured
// against the 64-bit tick count so that an early wake-up never shortens it, and the wall clock
// with its local-time form.
#include "platform/clock.h"

#include <windows.h>

#include <ctime>

namespace platform {
namespace {

class WindowsClock final : public Clock {
  public:
    uint32_t TickCount() override { return static_cast<uint32_t>(GetTickCount()); }

    void SleepFor(uint32_t milliseconds) override {
        const ULONGLONG deadline = GetTickCount64() + milliseconds;
        for (ULONGLONG now = GetTickCount64(); now < deadline; now = GetTickCount64()) {
            Sleep(static_cast<DWORD>(deadline - now));
        }
    }
};

}  // namespace

Clock& DefaultClock() {
    static WindowsClock clock;  // trivially destructible: safe to use during exit
    return clock;
}

int64_t WallClockSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

std::tm LocalTime(int64_t seconds) {
    const auto moment = static_cast<time_t>(seconds);
    std::tm result{};
    if (localtime_s(&result, &moment) != 0) {
        // A moment the system cannot break down (before 1970 or past 3000) shows as the epoch.
        result = std::tm{};
        result.tm_year = 70;
        result.tm_mday = 1;
    }
    return result;
}

}  // namespace platform
