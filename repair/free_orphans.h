// Frees every chunk left in chunkStarts (neither on the free chain nor in the tree): each
// keeps its length and is linked in at the head of the free chain.
#pragma once

class PackFile;
class RepairProgress;
struct RepairState;

void FreeOrphans(PackFile& pack, RepairState& state, RepairProgress& progress);
