/*
 * Simulated time: from 1000 with a step of 97, reads give 1097, then 1194, without waiting.
 */
#include "tests/support/fake_clock.h"

namespace fixtures {

uint32_t FakeClock::TickCount() {
    ++reads_;
    now_ += stepPerRead_;
    return now_;
}

void FakeClock::SleepFor(uint32_t milliseconds) {
    sleeps_.push_back(milliseconds);
    now_ += milliseconds;
}

}  // namespace fixtures
