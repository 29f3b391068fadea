// Writing back a chunk whose prefix was destroyed. The length is no guess: the chunk scan
// stopped its damaged run at the first chunk start it recognised, which, when the chunk's
// tail survived, is the chunk right behind it. Every write lands inside the free chunk the
// scan made of the run, whose contents are meaningless, so the file stays a valid chunk
// sequence after each: first the chunk's fields (its tag last where it starts the run), then
// the free chunk's shorter length in front of it. The bytes are read as a directory first, and
// as a file only when that proof fails.
#include "repair/prefix_mend.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "pack/chunk_views.h"
#include "pack/format.h"
#include "pack/pack_file.h"
#include "repair/chunk_proofs.h"
#include "repair/chunk_scan.h"
#include "repair/repair_state.h"
#include "storage/bytes.h"
#include "storage/errors.h"

namespace repair {

namespace {

// The shortest chunk a child can be: a file with a name of one unit and no data.
constexpr uint64_t kShortestChild = pack::file_chunk::kName + 4;
// A name is looked for in at most this many bytes of the chunk's start.
constexpr uint32_t kLongestNameRead = 64u << 10;

// What a proof reads of each child a directory's entries name.
constexpr uint32_t kChildRead = 256;

bool Spend(uint64_t& budget, uint64_t cost) {
    if (cost > budget) return false;
    budget -= cost;
    return true;
}

struct Fields {
    uint32_t tag = 0;
    uint32_t length = 0;
    uint32_t nameLength = 0;
    uint32_t entryCount = 0;  // a directory's
};

// The terminated name starting at nameAt in head (the chunk's first bytes), when it has no
// separator and hashes to nameHash; its length in units with the terminator, 0 otherwise.
uint32_t NameFound(const std::vector<uint8_t>& head, uint32_t nameAt, uint32_t nameHash) {
    std::u16string name;
    uint64_t at = nameAt;
    for (; at + 2 <= head.size(); at += 2) {
        const char16_t unit = static_cast<char16_t>(bytes::Load16(head.data() + at));
        if (unit == 0) break;
        if (unit == u'/' || unit == u'\\') return 0;
        name.push_back(unit);
    }
    // A child has a name; the root, the one directory without, is never named by an entry.
    if (name.empty() || at + 2 > head.size()) return 0;
    if (pack::EntryNameHash(name) != nameHash) return 0;
    return static_cast<uint32_t>(name.size() + 1);
}

// The fields the bytes at offset, taken up to end, prove to be those of the file or directory
// named by nameHash, taking what it reads and hashes from budget. Where the run starts at offset,
// the free prefix the chunk scan wrote there took a file's first four hash bytes with it, and no
// file is proven.
bool Prove(storage::ChunkStorage& storage, uint64_t offset, uint64_t end, uint32_t nameHash,
           bool runStartsHere, uint64_t& budget, Fields& fields) {
    const uint64_t length = end - offset;
    if (length < kShortestChild || length > pack::kMaxChunkLength) return false;
    if (!Spend(budget, kLongestNameRead)) return false;
    std::vector<uint8_t> head(static_cast<size_t>(std::min<uint64_t>(length, kLongestNameRead)));
    storage.ReadRegion(pack::StorageOffset(offset), static_cast<uint32_t>(head.size()),
                       head.data());
    fields.length = static_cast<uint32_t>(length);
    if (const uint32_t units = NameFound(head, pack::directory_chunk::kName, nameHash)) {
        const uint64_t entries = pack::directory_chunk::kName + 2ull * units;
        if (entries < length && (length - entries) % pack::directory_chunk::kEntrySize == 0) {
            fields.tag = pack::kTagPdir;
            fields.nameLength = units;
            fields.entryCount =
                static_cast<uint32_t>((length - entries) / pack::directory_chunk::kEntrySize);
            // The directory read whole and the start of each child.
            if (Spend(budget, length + uint64_t{kChildRead} * fields.entryCount) &&
                DirectoryProven(storage, offset, fields.length, units, fields.entryCount,
                                pack::FileSizeOf(storage))) {
                return true;
            }
        }
    }
    if (runStartsHere) return false;
    if (const uint32_t units = NameFound(head, pack::file_chunk::kName, nameHash)) {
        pack::Digest stored;
        std::copy_n(head.data() + pack::file_chunk::kHash, stored.size(), stored.begin());
        fields.tag = pack::kTagFile;
        fields.nameLength = units;
        fields.entryCount = 0;
        return Spend(budget, length) &&
               DataHashMatches(storage, offset + pack::file_chunk::kName + 2ull * units, end,
                               stored, kScanWindowSize);
    }
    return false;
}

}  // namespace

bool RestoreChunkPrefix(pack::PackFile& pack, RepairState& state, uint64_t offset,
                        uint32_t nameHash, uint64_t& budget) {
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
    // A chain that names the chunk's own offset as free says the bytes there are an old copy,
    // not a chunk whose start a damage hit.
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
        if (!Prove(storage, offset, end, nameHash, gap == 0, budget, fields)) return false;
    } catch (const File::RunReclamation&) {
        return false;
    }

    // The fields behind the prefix. A directory's hash is zero, as in any directory written
    // anew, until the content-hash check gives it its value; a file's is the one that proved it.
    const bool directory = fields.tag == pack::kTagPdir;
    {
        const uint32_t fixed = directory ? pack::directory_chunk::kName : pack::file_chunk::kHash;
        const storage::ChunkViewRef head =
            pack::MapRegionAt(storage, offset, fixed, pack::Access::Write);
        uint8_t* bytes = head.data();
        std::fill(bytes + pack::directory_chunk::kNameLength, bytes + fixed, uint8_t{0});
        pack::SetField32Of(head, pack::directory_chunk::kNameLength, fields.nameLength);
        if (directory)
            pack::SetField32Of(head, pack::directory_chunk::kEntryCount, fields.entryCount);
        if (gap == 0) {
            // The free chunk's own prefix: its length is the chunk's already, and the tag goes
            // last, once the fields behind it are on disk.
            head.Flush();
        } else {
            pack::SetLengthOf(head, fields.length);
        }
        pack::SetField32Of(head, pack::prefix::kTag, fields.tag);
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
    state.restoredPrefixes.push_back(offset);
    return true;
}

}  // namespace repair
