// The free-chain check: follows the chain from the header and cuts it before the first link
// to anything but an accepted, not yet visited free chunk. The chunks on the chain leave
// chunkStarts and enter freeChain and freeByBegin; the rest of the index is built later.
#pragma once

class PackFile;
class RepairProgress;
struct RepairState;

void CheckFreeChain(PackFile& pack, RepairState& state, RepairProgress& progress);
