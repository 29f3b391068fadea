// The content scan: walks the tree from the root, drops entries that lead to no accepted,
// unclaimed file or non-empty directory, and rebuilds directories that lost any. Records
// every reachable chunk's parent and every directory's location; what it reaches leaves
// chunkStarts, so what stays there is orphaned.
#pragma once

#include <cstdint>

class ChunkViewRef;
class PackFile;
class RepairProgress;
struct RepairState;

void ScanContents(PackFile& pack, RepairState& state, RepairProgress& progress);

// Repairs the directory held by the view and everything below it; returns the offset at
// which the directory now lives (its own, or that of its rebuilt copy).
uint64_t RepairDirectory(PackFile& pack, RepairState& state, const ChunkViewRef& directory);
