// Full compaction.
// Checks:    nothing; it moves chunks. Every chunk in use slides down to the front until no
//            free byte is left; one that does not fit the lowest free run moves out of the way
//            (the file may grow meanwhile).
// Relies on: parentOf and directoryLocations from the content scan; a free index holding every
//            free chunk, kept in file order; newPackSize set to the file size.
// Records:   newPackSize, the end of the last chunk in use.
// Leaves:    after every flush a sound gapless sequence; no free chunk but the trimmed tail.
#pragma once

namespace pack {
class PackFile;
}

namespace repair {

class RepairProgress;
struct RepairState;

void CompactFull(pack::PackFile& pack, RepairState& state, RepairProgress& progress);

}  // namespace repair
