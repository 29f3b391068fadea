#include "repair/chunk_copy.h"

#include <algorithm>

#include "pack/chunk_views.h"
#include "pack/format.h"
#include "storage/errors.h"

namespace repair {

storage::ChunkViewRef CopyOrMapChunk(storage::ChunkStorage& storage, uint64_t position,
                                     std::vector<uint8_t>& copy) {
    copy.clear();
    const uint64_t fileSize = pack::FileSizeOf(storage);
    constexpr uint64_t kPrefix = 8;  // length and tag
    if (fileSize < kPrefix || position > fileSize - kPrefix) {
        throw File::RunReclamation(position);
    }
    const auto first = static_cast<uint32_t>(std::min<uint64_t>(kFirstRead, fileSize - position));
    copy.resize(first);
    storage.ReadRegion(pack::StorageOffset(position), first, copy.data());
    const uint32_t length = pack::ChunkLength(copy.data());
    if (length > fileSize - position) throw File::RunReclamation(position);
    const uint32_t tag = pack::ChunkTag(copy.data());
    if (length < kPrefix || length > kLongestCopiedChunk || tag == pack::kTagFree) {
        copy.clear();
        return pack::MapChunkAt(storage, position, false);
    }
    if (length > first) {
        copy.resize(length);
        storage.ReadRegion(pack::StorageOffset(position + first), length - first,
                           copy.data() + first);
    } else {
        copy.resize(length);
    }
    return {};
}

}  // namespace repair
