#pragma once

class PackFile;
class RepairProgress;
struct RepairState;

void FreeOrphans(PackFile& pack, RepairState& state, RepairProgress& progress);
