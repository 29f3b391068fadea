/*
 * Parses a chunk's fixed fields from a first short read, then reads on only as far as the caller's
 * question needs. Both kinds end early with content false when the fields do not parse, so a
 * caller must test content before using the rest. The bytes come from the copy or, where the chunk
 * was mapped, from the view.
 */
#include "repair/chunk_identity.h"

#include "pack/chunk_views.h"
#include "pack/format.h"
#include "repair/chunk_copy.h"
#include "storage/bytes.h"

namespace repair {

namespace {

// Enough for the fixed fields and most names.
constexpr uint32_t kFirstRead = 256;

}  // namespace

ChunkIdentity ReadChunkIdentity(storage::ChunkStorage& storage, uint64_t position, bool withEntries,
                                std::vector<uint8_t>& copy) {
    ChunkIdentity identity;
    uint32_t length = 0;
    const storage::ChunkViewRef view =
        CopyOrMapChunkStart(storage, position, kFirstRead, copy, length);
    if (view) length = view.size();
    const uint32_t tag = pack::ChunkTag(view ? view.data() : copy.data());
    if (tag == pack::kTagFile) {
        const pack::FileLayout file =
            pack::ParseFileChunk(view ? view.data() : copy.data(), length);
        if (!file.ok) return identity;
        // Reading up to where the data begins covers the name and leaves the file's data unread,
        // however large it is.
        if (!view) ExtendCopy(storage, position, file.dataOffset, copy);
        // Taken only after ExtendCopy, whose resize may move the buffer and leave an earlier
        // pointer dangling.
        const uint8_t* bytes = view ? view.data() : copy.data();
        identity.content = true;
        identity.name = pack::ReadStoredName(bytes + pack::file_chunk::kName, file.nameLength);
        return identity;
    }
    if (tag != pack::kTagPdir) return identity;
    const pack::DirectoryLayout directory =
        pack::ParseDirectoryChunk(view ? view.data() : copy.data(), length);
    if (!directory.ok) return identity;
    // The entry table is read only when its offsets are wanted; the name ends before it.
    const uint32_t end = withEntries ? length : directory.entriesOffset;
    if (!view) ExtendCopy(storage, position, end, copy);
    const uint8_t* bytes = view ? view.data() : copy.data();
    identity.content = true;
    identity.directory = true;
    identity.entryCount = directory.entryCount;
    identity.name =
        pack::ReadStoredName(bytes + pack::directory_chunk::kName, directory.nameLength);
    if (withEntries) {
        identity.entryOffsets.reserve(directory.entryCount);
        for (uint32_t i = 0; i < directory.entryCount; ++i) {
            const uint8_t* entry = bytes + directory.entriesOffset +
                                   static_cast<size_t>(i) * pack::directory_chunk::kEntrySize;
            identity.entryOffsets.push_back(
                bytes::Load64(entry + pack::directory_chunk::kEntryOffset));
        }
    }
    return identity;
}

}  // namespace repair
