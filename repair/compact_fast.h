// Fast compaction.
// Checks:    nothing; it moves chunks. The highest chunk in use moves into a free chunk lower
//            down that fits it exactly or with room to spare, and its parent is pointed at the
//            copy; it stops at the first chunk for which nothing fits and never grows the file.
// Relies on: parentOf and directoryLocations from the content scan; a free index holding every
//            free chunk (orphans freed, neighbours merged); newPackSize set to the file size.
// Records:   newPackSize, where the file may be cut.
// Leaves:    every entry naming the chunk's new place; the free tail out of the index.
#pragma once

namespace pack {
class PackFile;
}

namespace repair {

class RepairProgress;
struct RepairState;

void CompactFast(pack::PackFile& pack, RepairState& state, RepairProgress& progress);

}  // namespace repair
