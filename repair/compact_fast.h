#pragma once

class PackFile;
class RepairProgress;
struct RepairState;

void CompactFast(PackFile& pack, RepairState& state, RepairProgress& progress);
