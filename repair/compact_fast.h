// Fast compaction: moves the highest chunks in use into free chunks lower down that fit them,
// re-pointing their parents, and records in newPackSize where the file may be cut. It never
// grows the file and stops at the first chunk for which nothing fits.
#pragma once

class PackFile;
class RepairProgress;
struct RepairState;

void CompactFast(PackFile& pack, RepairState& state, RepairProgress& progress);
