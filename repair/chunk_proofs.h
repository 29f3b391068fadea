// What proves a chunk whose prefix was damaged to be the chunk it claims at a given length:
// for a file, its stored hash matching its data; for a directory, fields that fill the length
// exactly and entries that each name a file or directory whose own name hashes to the
// entry's name hash. The chunk scan takes a chunk back (a length, a tag, an entry count) only
// on such proof.
#pragma once

#include <cstdint>

#include "pack/chunk_views.h"
#include "storage/chunk_storage.h"

namespace repair {

// Whether the file chunk at offset, taken as length bytes long, holds its fields and data whose
// hash is the stored one. Its data is read in pieces of at most window bytes, one at a time.
bool FileHashMatches(storage::ChunkStorage& storage, uint64_t offset, uint32_t length,
                     uint64_t window);
// Whether the bytes [begin, end) hash to stored, read in pieces of at most window bytes.
bool DataHashMatches(storage::ChunkStorage& storage, uint64_t begin, uint64_t end,
                     const pack::Digest& stored, uint64_t window);

// Whether the directory chunk at offset, taken as length bytes long with the given name length
// and entry count (its stored ones or others), has at least one entry, fills that length
// exactly, holds a name of non-zero units ending with a terminator, and every entry names a file or
// directory chunk inside fileSize whose name hashes to the entry's name hash.
bool DirectoryProven(storage::ChunkStorage& storage, uint64_t offset, uint32_t length,
                     uint32_t nameLength, uint32_t entryCount, uint64_t fileSize);

}  // namespace repair
