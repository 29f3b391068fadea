// The tick arithmetic and the status throttle every long loop of a repair run shares.
#include "repair/repair_state.h"

#include "platform/clock.h"

namespace repair {

namespace {
// One throttled status update per this many milliseconds.
constexpr uint32_t kStatusInterval = 500;
}  // namespace

uint32_t ElapsedTicks(uint32_t now, uint32_t last) {
    if (now >= last) return now - last;
    // After the counter wrapped. The result is one short of the true distance: the throttle
    // measures a wrapped interval this way, which lets its first update after a wrap come
    // one tick later, never earlier.
    return 0xFFFFFFFFu - last + now;
}

const RepairState::Location& RepairState::LocationAt(uint64_t offset) {
    Location& cell = directoryLocations[offset];
    if (!cell) cell = std::make_shared<uint64_t>(offset);
    return cell;
}

bool RepairState::StatusDue() {
    if (ElapsedTicks(clock.TickCount(), lastStatusTick) < kStatusInterval) return false;
    lastStatusTick = clock.TickCount();
    return true;
}

bool RepairState::StatusDueStrict() const {
    return ElapsedTicks(clock.TickCount(), lastStatusTick) > kStatusInterval;
}

}  // namespace repair
