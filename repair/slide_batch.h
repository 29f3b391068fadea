// Full compaction's batches: the chunks lying one behind another right after a free run that
// is one free chunk slide into its front together, as the same number of one-chunk splits
// would place them, and leave the file, the free index and the working state as those moves
// would. Five waits cover the whole batch instead of about eight for every chunk (one more for
// each level of directories moved inside a directory moved in the same batch).
#pragma once

#include <cstdint>
#include <vector>

#include "pack/free_index.h"

namespace pack {
class PackFile;
}

namespace repair {

class RepairProgress;
struct RepairState;

struct SlideMove {
    uint64_t from = 0;
    uint64_t to = 0;
    uint32_t length = 0;
};

struct SlideBatch {
    uint64_t runBegin = 0;
    uint32_t runLength = 0;
    // In file order; each lands right behind the one before it, the first at runBegin.
    std::vector<SlideMove> moves;
    // Free chunks that lie between the old places, and where the last old place ends.
    std::vector<uint64_t> crossedHoles;
    uint64_t releasedEnd = 0;
};

// The moves a split at a time would make from here, as long as each of them would be a split
// that the batch can lay out: the chunk is in use, whole inside the file, at least a free
// prefix long, its parent is the header or a directory outside the run, and every copy lands
// inside the run's free bytes with room for a free remainder behind the last. Free chunks
// between the chunks are crossed, as the passes would take them into the run; the batch stops
// before the run would grow longer than a chunk length can say. Only reads; empty when the
// first chunk cannot go in a batch (the caller then moves it on its own).
SlideBatch PlanSlideBatch(pack::PackFile& pack, RepairState& state, const pack::FreeRun& run);

// Makes the planned moves. The waits, in order: the run is unlinked and laid out as free
// chunks of the copies' lengths and a remainder, all hidden inside it; the run's first chunk
// is cut to the first copy's length; the copies; the parents' entries (and the header's root),
// those in copies made by this batch only once the entries naming the copies are on disk;
// the remainder is lengthened over the old places, merged with the free chunks behind them and
// linked at the chain's head. After each wait, whatever part of the next wait's writes reaches
// the file, it is a gapless chunk sequence whose entries name complete chunks.
void MoveSlideBatch(pack::PackFile& pack, RepairState& state, RepairProgress& progress,
                    const SlideBatch& batch);

}  // namespace repair
