// Small chunks read into memory of their own instead of mapped, for the walks that only read
// them: a copy by a positioned read costs a fraction of a view's map, first-touch faults and
// unmap. What a copy shows and how its reading fails are those of ChunkStorage::MapChunk for
// reading. And the compaction's copies, read from the file straight into their new place.
#pragma once

#include <cstdint>
#include <vector>

#include "storage/chunk_storage.h"

namespace repair {

// The longest chunk that is copied rather than mapped.
constexpr uint32_t kLongestCopiedChunk = 64u << 10;

// Copies the start of the chunk at position into copy: its first firstRead bytes, or all of it
// when it is shorter, and sets length to the chunk's length; returns an empty reference. Or
// maps the chunk for reading and returns the view, with copy left empty, where only a view
// shows it as MapChunk would: a chunk longer than kLongestCopiedChunk, a free chunk, one
// shorter than its own prefix. Throws File::RunReclamation where MapChunk would (a prefix or a
// length running past the end of the file), and what the storage throws for a failed read.
// REQUIRES: firstRead >= 8 (a prefix).
storage::ChunkViewRef CopyOrMapChunkStart(storage::ChunkStorage& storage, uint64_t position,
                                          uint32_t firstRead, std::vector<uint8_t>& copy,
                                          uint32_t& length);
// Reads on until the copy of the chunk at position holds its first end bytes.
// REQUIRES: end is at most the chunk's length.
void ExtendCopy(storage::ChunkStorage& storage, uint64_t position, uint32_t end,
                std::vector<uint8_t>& copy);
// The same as CopyOrMapChunkStart, the copy holding the chunk whole.
storage::ChunkViewRef CopyOrMapChunk(storage::ChunkStorage& storage, uint64_t position,
                                     uint32_t firstRead, std::vector<uint8_t>& copy);

// Copies length bytes of the file from position into destination, a writable view of another
// place of the same file, by a positioned read: only the destination's pages fault in, where
// a copy between two views faults every page at both. Fails as ChunkStorage::ReadRegion does.
// REQUIRES: the two ranges do not overlap.
void CopyWithinFile(storage::ChunkStorage& storage, uint64_t position, uint32_t length,
                    uint8_t* destination);

}  // namespace repair
