// Fast compaction.
// Checks:    nothing; it moves chunks. The highest chunk in use moves into a free chunk lower
//            down that fits it exactly or with room to spare, and its parent is pointed at the
//            copy; it stops at the first chunk for which nothing fits and never grows the file.
// Relies on: parentOf and directoryLocations from the content scan; a free index holding every
//            free chunk (orphans freed, neighbours merged); newPackSize set to the file size.
// Records:   newPackSize, where the file may be cut.
// Leaves:    every entry naming the chunk's new place; the free tail out of the index.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pack {
class PackFile;
}

namespace repair {

class RepairProgress;
struct RepairState;

// How far one batch of moves reaches before its writes are waited for: a count of moves and
// the bytes they copy (a chunk longer than that makes a batch of its own).
struct FastCompactionBatch {
    size_t moves = 4096;
    uint64_t bytes = 32u << 20;
};

// Moves in batches: the decisions and lines of the one-at-a-time loop, in the same order, with
// the writes of many moves sharing one wait per kind (the allocations and trims, the copies,
// the parents' entries). With the reference-path hook set it moves one chunk at a time, every
// write waited for before the next: the loop the batches must agree with.
void CompactFast(pack::PackFile& pack, RepairState& state, RepairProgress& progress);
void CompactFast(pack::PackFile& pack, RepairState& state, RepairProgress& progress,
                 const FastCompactionBatch& batch);

}  // namespace repair
