// What a test may set of a run that no caller of the library can: the reference paths the
// faster ones are held against, and a look at every safe point. Only tests, the benchmarks
// and the fuzz targets include this.
#pragma once

#include <functional>

#include "repair/pack_repair.h"

namespace repair::testing {

struct RunHooks {
    // Both compactions move one chunk at a time, every write waited for before the next: the
    // loops that the batched moves must agree with, byte for byte and call for call.
    bool referencePaths = false;
    // Called at each safe point, before the cancel token is read, so a hook that cancels
    // stops the run right there.
    std::function<void()> atSafePoint;
};

// PackRepair with the hooks set.
void PackRepair(pack::PackFile& pack, RepairProgress& progress, const RepairOptions& options,
                const RunHooks& hooks);

}  // namespace repair::testing
