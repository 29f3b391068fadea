// Writing back a directory whose prefix was destroyed. The length is no guess: the chunk scan
// stopped its damaged run at the first chunk start it recognised, which, when the directory's
// tail survived, is the chunk right behind it. Every write lands inside the free chunk the
// scan made of the run, whose contents are meaningless, so the file stays a valid chunk
// sequence after each: first the directory's fields (its tag last where it starts the run),
// then the free chunk's shorter length in front of it.
#include "repair/directory_prefix_mend.h"

#include <optional>
#include <string>
#include <vector>

#include "pack/chunk_views.h"
#include "pack/format.h"
#include "pack/pack_file.h"
#include "repair/chunk_proofs.h"
#include "repair/repair_state.h"
#include "storage/bytes.h"
#include "storage/errors.h"

namespace repair {

namespace {

// The shortest directory a child can be: a name of one unit and one entry.
constexpr uint64_t kShortestChild =
    pack::directory_chunk::kName + 4 + pack::directory_chunk::kEntrySize;
// Longer directories are not read whole for the proof (as in chunk_proofs).
constexpr uint64_t kLongestRestored = 16u << 20;

struct Fields {
    uint32_t length = 0;
    uint32_t nameLength = 0;
    uint32_t entryCount = 0;
};

// The fields the bytes at offset, taken up to end, prove to be a directory's named by nameHash.
bool Prove(storage::ChunkStorage& storage, uint64_t offset, uint64_t end, uint32_t nameHash,
           Fields& fields) {
    const uint64_t length = end - offset;
    if (length < kShortestChild || length > kLongestRestored) return false;
    std::vector<uint8_t> chunk(static_cast<size_t>(length));
    storage.ReadRegion(pack::StorageOffset(offset), static_cast<uint32_t>(length), chunk.data());
    std::u16string name;
    uint64_t at = pack::directory_chunk::kName;
    for (; at + 2 <= length; at += 2) {
        const char16_t unit = static_cast<char16_t>(bytes::Load16(chunk.data() + at));
        if (unit == 0) break;
        if (unit == u'/' || unit == u'\\') return false;
        name.push_back(unit);
    }
    // A child has a name; the root, the one directory without, is never named by an entry.
    if (name.empty() || at + 2 > length) return false;
    const uint64_t entries = at + 2;
    if ((length - entries) % pack::directory_chunk::kEntrySize != 0) return false;
    if (pack::EntryNameHash(name) != nameHash) return false;
    fields.length = static_cast<uint32_t>(length);
    fields.nameLength = static_cast<uint32_t>(name.size() + 1);
    fields.entryCount =
        static_cast<uint32_t>((length - entries) / pack::directory_chunk::kEntrySize);
    return DirectoryProven(storage, offset, fields.length, fields.nameLength, fields.entryCount,
                           pack::FileSizeOf(storage));
}

}  // namespace

bool RestoreDirectoryPrefix(pack::PackFile& pack, RepairState& state, uint64_t offset,
                            uint32_t nameHash) {
    storage::ChunkStorage& storage = pack.Storage();
    const std::optional<uint64_t> start = state.chunkStarts.ListedAtOrBelow(offset);
    if (!start || *start < pack::kFirstChunkOffset) return false;
    const uint64_t free = *start;
    // The free chunk the chunk scan made of the run, unclaimed; or one on the chain (a free
    // chunk the damage reached into), which the free-chain check took out of chunkStarts.
    const bool onChain = pack.FreeSpace().Contains(free);
    if (onChain == state.chunkStarts.Contains(free)) return false;
    const uint64_t gap = offset - free;
    if (gap != 0 && gap < pack::free_chunk::kPrefixSize) return false;
    // A chain that names the directory's own offset as free says the bytes there are an old
    // copy, not a directory whose start a damage hit.
    if (onChain && gap == 0) return false;
    Fields fields;
    uint32_t freeLength = 0;
    try {
        uint8_t prefix[pack::free_chunk::kPrefixSize];
        storage.ReadRegion(pack::StorageOffset(free), sizeof prefix, prefix);
        if (pack::ChunkTag(prefix) != pack::kTagFree) return false;
        freeLength = pack::ChunkLength(prefix);
        const uint64_t end = free + freeLength;
        if (freeLength < pack::free_chunk::kPrefixSize || end <= offset) return false;
        if (!Prove(storage, offset, end, nameHash, fields)) return false;
    } catch (const File::RunReclamation&) {
        return false;
    }

    // The fields behind the prefix, with the hash zero as in any directory written anew: the
    // content-hash check gives it its value.
    {
        const storage::ChunkViewRef head =
            pack::MapRegionAt(storage, offset, pack::directory_chunk::kName, true);
        uint8_t* bytes = head.data();
        for (uint32_t i = pack::directory_chunk::kNameLength; i < pack::directory_chunk::kName;
             ++i) {
            bytes[i] = 0;
        }
        bytes::Store32(bytes + pack::directory_chunk::kNameLength, fields.nameLength);
        bytes::Store32(bytes + pack::directory_chunk::kEntryCount, fields.entryCount);
        if (gap == 0) {
            // The free chunk's own prefix: its length is the directory's already, and the tag
            // goes last, once the fields behind it are on disk.
            head.Flush();
        } else {
            bytes::Store32(bytes, fields.length);
        }
        bytes::Store32(bytes + 4, pack::kTagPdir);
        head.Flush();
    }
    if (gap != 0) {
        const uint32_t shorter = static_cast<uint32_t>(gap);
        if (const auto step = pack::LengthStepAcrossSector(free, freeLength, shorter)) {
            pack::RewriteChunkLength(storage, free, *step);
        }
        pack::RewriteChunkLength(storage, free, shorter);
        if (onChain) pack.FreeSpace().Resize(free, shorter);
    }
    state.chunkStarts.Insert(offset);
    state.restoredDirectories.push_back(offset);
    return true;
}

}  // namespace repair
