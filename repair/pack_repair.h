// One call checks and repairs an open pack in place, phase by phase, reporting through
// RepairProgress. It returns normally when the repair completed and otherwise lets the
// error through, with OnRepairEnd called either way.
#pragma once

#include "repair/repair_progress.h"

namespace pack {
class PackFile;
}
namespace platform {
class Clock;
}

void PackRepair(pack::PackFile& pack, bool fullCompaction, RepairProgress& progress);
// The same with an injected clock (tests simulate time with it).
void PackRepair(pack::PackFile& pack, bool fullCompaction, RepairProgress& progress,
                platform::Clock& clock);
