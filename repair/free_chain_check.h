// Free chain check.
// Checks:    the chain from the header: each link must lead to an accepted, not yet visited
//            free chunk. The chain is cut before the first link that does not.
// Relies on: chunkStarts from the chunk scan.
// Records:   the walked chain in the free index (the rest of the index is built after it).
// Leaves:    the chain's chunks out of chunkStarts; free chunks behind a cut stay there and are
//            linked in again as orphans.
#pragma once

namespace pack {
class PackFile;
}

namespace repair {

class RepairProgress;
struct RepairState;

void CheckFreeChain(pack::PackFile& pack, RepairState& state, RepairProgress& progress);

}  // namespace repair
