// A file or directory whose start a damage destroyed (a zeroed sector over its prefix and
// fields) while what proves it survives. The chunk scan made the run a free chunk; the entry
// naming the chunk still holds its offset and its name hash. The chunk is written back where it
// stood, reaching up to the chunk after the run, only on proof: its name, read where a name
// starts, hashes to the entry's name hash, and then either (a directory) the name and a whole
// number of entries fill that length exactly and every entry names a file or directory whose
// own name hashes to the entry's name hash, or (a file) its stored hash matches the data that
// follows its name.
#pragma once

#include <cstdint>

namespace pack {
class PackFile;
}

namespace repair {

struct RepairState;

// Writes the chunk back at offset and lists it in chunkStarts, the free chunk in front of it
// (if any) shortened to end there; true then. False, changing nothing, when offset lies in no
// free chunk that is unclaimed or on the chain, leaves less than a free chunk in front of it,
// or neither proof holds. A proof takes the bytes it may read and hash (the chunk's length
// and its start) from budget, and is not tried when budget holds less.
bool RestoreChunkPrefix(pack::PackFile& pack, RepairState& state, uint64_t offset,
                        uint32_t nameHash, uint64_t& budget);

}  // namespace repair
