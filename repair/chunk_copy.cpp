/*
 * Reads a chunk either by a positioned read into the caller's buffer or through a mapped view. An
 * empty returned reference means the buffer holds the bytes, so callers test the view before
 * choosing where to read from. CopyOrMapChunk builds on the other two: it fetches the start, then
 * reads on to the length found there.
 */
#include "repair/chunk_copy.h"

#include <algorithm>

#include "pack/chunk_views.h"
#include "pack/format.h"
#include "storage/errors.h"

namespace repair {

storage::ChunkViewRef CopyOrMapChunkStart(storage::ChunkStorage& storage, uint64_t position,
                                          uint32_t firstRead, std::vector<uint8_t>& copy,
                                          uint32_t& length) {
    copy.clear();
    const uint64_t fileSize = pack::FileSizeOf(storage);
    constexpr uint64_t kPrefix = 8;  // length and tag
    // The size test comes first because fileSize - kPrefix would wrap round in a file under 8
    // bytes. In a 100-byte file the last position accepted is 92.
    if (fileSize < kPrefix || position > fileSize - kPrefix) {
        throw File::RunReclamation(position);
    }
    const auto first = static_cast<uint32_t>(std::min<uint64_t>(firstRead, fileSize - position));
    copy.resize(first);
    storage.ReadRegion(pack::StorageOffset(position), first, copy.data());
    length = pack::ChunkLength(copy.data());
    if (length > fileSize - position) throw File::RunReclamation(position);
    if (length < kPrefix || length > kLongestCopiedChunk ||
        pack::ChunkTag(copy.data()) == pack::kTagFree) {
        copy.clear();
        return pack::MapChunkAt(storage, position, pack::Access::Read);
    }
    // The first read may run into the next chunk: a 40-byte chunk read with firstRead 256 drops
    // the surplus here, so copy.size() never exceeds the chunk's length.
    if (length < first) copy.resize(length);
    return {};
}

void ExtendCopy(storage::ChunkStorage& storage, uint64_t position, uint32_t end,
                std::vector<uint8_t>& copy) {
    const auto held = static_cast<uint32_t>(copy.size());
    if (end <= held) return;
    copy.resize(end);
    storage.ReadRegion(pack::StorageOffset(position + held), end - held, copy.data() + held);
}

storage::ChunkViewRef CopyOrMapChunk(storage::ChunkStorage& storage, uint64_t position,
                                     uint32_t firstRead, std::vector<uint8_t>& copy) {
    uint32_t length = 0;
    storage::ChunkViewRef view = CopyOrMapChunkStart(storage, position, firstRead, copy, length);
    if (!view) ExtendCopy(storage, position, length, copy);
    return view;
}

void CopyWithinFile(storage::ChunkStorage& storage, uint64_t position, uint32_t length,
                    uint8_t* destination) {
    storage.ReadRegion(pack::StorageOffset(position), length, destination);
}

}  // namespace repair
