/*
 * Tests whether bytes on disk really are the file or directory they are taken for, at a length the
 * caller proposes. A file is proven by hashing its data window by window; a directory by its exact
 * layout and by reading each child's own name. Nothing is written here: the caller rewrites a
 * field only after a proof holds.
 */
#include "repair/chunk_proofs.h"

#include <algorithm>
#include <vector>

#include "pack/chunk_views.h"
#include "pack/format.h"
#include "storage/bytes.h"
#include "storage/errors.h"
#include "storage/sha256.h"

namespace repair {

namespace {

// The fixed fields and a name of up to 100 units: enough to read most children's names; a
// longer name is read on.
constexpr uint32_t kChildRead = 256;
// A directory read whole for its proof: no longer than this.
constexpr uint32_t kLongestProvenDirectory = 16u << 20;

// Whether the chunk at offset is a file or directory whose own name hashes to nameHash.
bool ChildNamed(storage::ChunkStorage& storage, uint64_t offset, uint32_t nameHash,
                uint64_t fileSize) {
    if (offset < pack::kFirstChunkOffset || offset + pack::directory_chunk::kName > fileSize) {
        return false;
    }
    std::vector<uint8_t> bytes(
        static_cast<size_t>(std::min<uint64_t>(kChildRead, fileSize - offset)));
    storage.ReadRegion(pack::StorageOffset(offset), static_cast<uint32_t>(bytes.size()),
                       bytes.data());
    const uint32_t tag = pack::ChunkTag(bytes.data());
    const uint32_t length = pack::ChunkLength(bytes.data());
    // The length is the chunk's own claim, so it is held against the file before the fields are
    // parsed by it.
    if (offset + length > fileSize) return false;
    uint32_t nameAt = 0;
    uint32_t nameLength = 0;
    if (tag == pack::kTagFile) {
        const pack::FileLayout file = pack::ParseFileChunk(bytes.data(), length);
        if (!file.ok) return false;
        nameAt = pack::file_chunk::kName;
        nameLength = file.nameLength;
    } else if (tag == pack::kTagPdir) {
        const pack::DirectoryLayout directory = pack::ParseDirectoryChunk(bytes.data(), length);
        if (!directory.ok) return false;
        nameAt = pack::directory_chunk::kName;
        nameLength = directory.nameLength;
    } else {
        return false;
    }
    const uint64_t nameEnd = uint64_t{nameAt} + 2ull * nameLength;
    // Only the missing tail is read: with 256 bytes held and a name ending at byte 300, 44 more
    // are fetched behind them.
    if (nameEnd > bytes.size()) {
        const size_t held = bytes.size();
        bytes.resize(static_cast<size_t>(nameEnd));
        storage.ReadRegion(pack::StorageOffset(offset + held),
                           static_cast<uint32_t>(nameEnd - held), bytes.data() + held);
    }
    const std::u16string name = pack::ReadStoredName(bytes.data() + nameAt, nameLength);
    return pack::EntryNameHash(name) == nameHash;
}

}  // namespace

// The proposed length decides where the hashed data ends, so a wrong length gives another digest
// and fails. That is how the scan can try one candidate length after another.
bool FileHashMatches(storage::ChunkStorage& storage, uint64_t offset, uint32_t length,
                     uint64_t window) {
    pack::Digest stored;
    pack::FileLayout layout;
    {
        // The inner block releases the view of the fields before the data is mapped; layout and
        // hash are kept as copies.
        const pack::FileView fields = pack::FileView::MapFields(storage, offset, length);
        layout = fields.Layout();
        stored = fields.StoredHash();
    }
    if (!layout.ok) return false;
    return DataHashMatches(storage, offset + layout.dataOffset, offset + length, stored, window);
}

bool DataHashMatches(storage::ChunkStorage& storage, uint64_t begin, uint64_t end,
                     const pack::Digest& stored, uint64_t window) {
    storage::Sha256 sha;
    uint64_t at = begin;
    while (at < end) {
        // A range of 150 bytes with a window of 64 is hashed as 64, 64 and 22. The digest does not
        // depend on how the range is cut. An empty range skips the loop and is compared as the
        // hash of no bytes.
        const uint32_t piece = static_cast<uint32_t>(std::min(window, end - at));
        const storage::ChunkViewRef data =
            pack::MapRegionAt(storage, at, piece, pack::Access::Read);
        sha.Update(data.data(), piece);
        at += piece;
    }
    pack::Digest digest;
    sha.Final(digest.data());
    return digest == stored;
}

bool DirectoryProven(storage::ChunkStorage& storage, uint64_t offset, uint32_t length,
                     uint32_t nameLength, uint32_t entryCount, uint64_t fileSize) {
    // Without an entry nothing but the fields would speak for the directory.
    if (entryCount == 0) return false;
    if (length < pack::directory_chunk::kMinimumSize || length > kLongestProvenDirectory ||
        offset + length > fileSize) {
        return false;
    }
    std::vector<uint8_t> chunk(length);
    storage.ReadRegion(pack::StorageOffset(offset), length, chunk.data());
    if (nameLength == 0 || nameLength > length) return false;
    const uint64_t entries = pack::directory_chunk::kName + 2ull * nameLength;
    // Summed in 64 bits so that a damaged count cannot wrap round to a matching length. The
    // equality also keeps the name and entry reads below inside the chunk.
    if (entries + uint64_t{pack::directory_chunk::kEntrySize} * entryCount != length) return false;
    // The name's last unit is its terminator, and no unit before it is one.
    if (bytes::Load16(chunk.data() + entries - 2) != 0) return false;
    // The bound stops before the terminator: for a name length of 3 the units at kName and kName +
    // 2 are checked, and the one at kName + 4 was checked above.
    for (uint64_t unit = pack::directory_chunk::kName; unit + 2 < entries; unit += 2) {
        if (bytes::Load16(chunk.data() + unit) == 0) return false;
    }
    for (uint32_t i = 0; i < entryCount; ++i) {
        const uint8_t* entry =
            chunk.data() + entries + static_cast<size_t>(i) * pack::directory_chunk::kEntrySize;
        const uint32_t nameHash = bytes::Load32(entry + pack::directory_chunk::kEntryNameHash);
        const uint64_t child = bytes::Load64(entry + pack::directory_chunk::kEntryOffset);
        // An unreadable child only means there is no proof. Let through, the exception would reach
        // ChunkScanner::Run, which cuts the file at the offset it carries.
        try {
            if (!ChildNamed(storage, child, nameHash, fileSize)) return false;
        } catch (const File::RunReclamation&) {
            return false;
        }
    }
    return true;
}

}  // namespace repair
