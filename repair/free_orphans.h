// Orphan freeing.
// Checks:    nothing more; what is left in chunkStarts is neither on the chain nor in the tree.
// Relies on: the content scan having taken every reachable chunk out of chunkStarts.
// Records:   nothing.
// Leaves:    every orphan a free chunk of its own length, linked in at the head of the chain.
#pragma once

namespace pack {
class PackFile;
}

namespace repair {

class RepairProgress;
struct RepairState;

void FreeOrphans(pack::PackFile& pack, RepairState& state, RepairProgress& progress);

}  // namespace repair
