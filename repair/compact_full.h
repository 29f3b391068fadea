// Full compaction: slides every chunk in use down to the front until no free byte is left,
// moving a chunk out of the way (the file may grow meanwhile) when it does not fit the lowest
// free run. After every flush the file is still a sound gapless sequence.
#pragma once

class PackFile;
class RepairProgress;
struct RepairState;

void CompactFull(PackFile& pack, RepairState& state, RepairProgress& progress);
