#pragma once

class PackFile;
class RepairProgress;
struct RepairState;

void CheckFreeChain(PackFile& pack, RepairState& state, RepairProgress& progress);
