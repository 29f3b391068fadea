// Walks the whole file chunk by chunk and merges every free chunk with the free chunks that
// follow it, never beyond what a 32-bit length can say.
#pragma once

class PackFile;
class RepairProgress;
struct RepairState;

void MergeAllFreeChunks(PackFile& pack, RepairState& state, RepairProgress& progress);
