// Small chunks read into memory of their own instead of mapped, for the tree walks that only
// read them: a walk in tree order jumps across the file, and a copy by a positioned read costs
// a fraction of a view's map, first-touch faults and unmap. What a copy shows and how its
// reading fails are those of ChunkStorage::MapChunk for reading.
#pragma once

#include <cstdint>
#include <vector>

#include "storage/chunk_storage.h"

namespace repair {

// The longest chunk that is copied rather than mapped, and what the first read takes in at
// once: most small chunks need that one read only.
constexpr uint32_t kLongestCopiedChunk = 64u << 10;
constexpr uint32_t kFirstRead = 8u << 10;

// Copies the chunk at position whole into copy (resized to its length) and returns an empty
// reference; or maps it for reading and returns the view, with copy left empty, where only a
// view shows it as MapChunk would: a chunk longer than kLongestCopiedChunk, a free chunk, one
// shorter than its own prefix. Throws File::RunReclamation where MapChunk would (a prefix or a
// length running past the end of the file), and what the storage throws for a failed read.
storage::ChunkViewRef CopyOrMapChunk(storage::ChunkStorage& storage, uint64_t position,
                                     std::vector<uint8_t>& copy);

}  // namespace repair
