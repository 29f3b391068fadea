// Free-chunk merging.
// Checks:    the whole file, chunk by chunk, for free chunks side by side.
// Relies on: a sound chain and free index, every free chunk on it (orphans freed).
// Records:   nothing.
// Leaves:    no free chunk followed by another, except where one 32-bit length could not hold
//            both.
#pragma once

namespace pack {
class PackFile;
}

namespace repair {

class RepairProgress;
struct RepairState;

void MergeAllFreeChunks(pack::PackFile& pack, RepairState& state, RepairProgress& progress);

}  // namespace repair
