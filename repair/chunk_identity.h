// What a file or directory chunk says about itself, read without trusting any entry that names
// it: its kind, its own name and, for a directory, the offsets its entries name. The root's
// recovery surveys the orphans with it, and the orphan phase names what it frees.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "storage/chunk_storage.h"

namespace repair {

struct ChunkIdentity {
    // A file or directory whose fields fit its length; nothing below is filled otherwise.
    bool content = false;
    bool directory = false;
    std::u16string name;
    uint32_t entryCount = 0;
    std::vector<uint64_t> entryOffsets;  // only when asked for
};

// Reads the chunk at position through copy (a buffer kept for the next call). Throws
// File::RunReclamation where a chunk cannot be read there, as MapChunk would.
ChunkIdentity ReadChunkIdentity(storage::ChunkStorage& storage, uint64_t position, bool withEntries,
                                std::vector<uint8_t>& copy);

}  // namespace repair
