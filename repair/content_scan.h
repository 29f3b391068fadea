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
