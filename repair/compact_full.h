#pragma once

class PackFile;
class RepairProgress;
struct RepairState;

void CompactFull(PackFile& pack, RepairState& state, RepairProgress& progress);
