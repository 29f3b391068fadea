#pragma once

class PackFile;
class RepairProgress;
struct RepairState;

void MergeAllFreeChunks(PackFile& pack, RepairState& state, RepairProgress& progress);
