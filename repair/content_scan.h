// Content scan and directory repair.
// Checks:    every entry of the tree from the root: it must lead to an accepted, unclaimed file
//            or non-empty directory. Entries that do not are dropped, and a directory that lost
//            any (or whose entries are out of order) is rebuilt from the good ones.
//            A root the header no longer names is found or rebuilt first (root_recovery); a
//            child's name one flipped bit changed is restored from its entry (name_mend).
// Relies on: chunkStarts from the chunk scan (minus the free chain); the free index, for the
//            rebuilt directories' chunks.
// Records:   parentOf and directoryLocations for compaction; entriesFound; the counts of
//            rebuilt directories and dropped entries.
// Leaves:    in chunkStarts only what nothing reaches: the orphans.
#pragma once

#include <cstdint>

namespace storage {
class ChunkViewRef;
}
namespace pack {
class PackFile;
}

namespace repair {

class RepairProgress;
struct RepairState;

void ScanContents(pack::PackFile& pack, RepairState& state, RepairProgress& progress);

// Repairs the directory held by the view and everything below it; returns the offset at
// which the directory now lives (its own, or that of its rebuilt copy).
uint64_t RepairDirectory(pack::PackFile& pack, RepairState& state,
                         const storage::ChunkViewRef& directory);

}  // namespace repair
