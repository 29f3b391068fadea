// A clock whose time only moves when a test says so: the tick is set or advanced by hand,
// and SleepFor advances it by the time asked for and records the request, so timing rules
// are tested without real sleeping.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/clock.h"

namespace fixtures {

class FakeClock : public platform::Clock {
  public:
    explicit FakeClock(uint32_t start = 1000) : now_(start) {}

    uint32_t TickCount() override;
    void SleepFor(uint32_t milliseconds) override;

    void Set(uint32_t tick) { now_ = tick; }
    // Wraps like the real counter.
    void Advance(uint32_t milliseconds) { now_ += milliseconds; }
    // Every TickCount call moves time on by this much first (0: time stands still).
    void SetStepPerRead(uint32_t milliseconds) { stepPerRead_ = milliseconds; }

    uint32_t Now() const { return now_; }
    const std::vector<uint32_t>& Sleeps() const { return sleeps_; }
    int Reads() const { return reads_; }

  private:
    uint32_t now_;
    uint32_t stepPerRead_ = 0;
    int reads_ = 0;
    std::vector<uint32_t> sleeps_;
};

}  // namespace fixtures
