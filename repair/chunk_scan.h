#pragma once

class PackFile;
class RepairProgress;
struct RepairState;

void ScanChunks(PackFile& pack, RepairState& state, RepairProgress& progress);
