// The pack format's byte-level operations: free prefixes, the entry-name hash, directory
// building and patching, and bounds-checked parsing of file and directory chunks.
#include "pack/format.h"

#include <algorithm>
#include <string>

#include "storage/errors.h"
#include "storage/text.h"

namespace pack {

// The length counts the whole free chunk, prefix included. Bytes after the prefix keep their old
// contents.
void WriteFreePrefix(uint8_t* at, uint32_t length, uint64_t nextFreeOffset) {
    bytes::Store32(at + prefix::kLength, length);
    bytes::Store32(at + prefix::kTag, kTagFree);
    bytes::Store64(at + free_chunk::kNextFreeOffset, nextFreeOffset);
}

// Needs a NUL-terminated name. "data/ui" gives 4, and a name that starts with a separator gives 0.
size_t FirstComponentLength(const char16_t* name) {
    size_t count = 0;
    while (name[count] != 0 && name[count] != u'/' && name[count] != u'\\') ++count;
    return count;
}

namespace {

constexpr uint32_t kMurmurMultiplier = 0x5bd1e995;
constexpr int kMurmurShift = 24;

// The UTF-16LE bytes of a lower-cased unit pair, read as one little-endian u32.
uint32_t LoweredPair(const char16_t* units) {
    // Each unit is widened to 32 bits before the shift; as a signed int, a unit of 0x8000 or more
    // would overflow when shifted by 16. The pair "Ab" gives 0x00620061.
    return static_cast<uint32_t>(storage::ToLowerUnit(units[0])) |
           static_cast<uint32_t>(storage::ToLowerUnit(units[1])) << 16;
}

}  // namespace

// MurmurHash2 over the lower-cased first component, so "Data/x" and "data" hash alike. The result
// is stored in directory entries and sets their order, so a change here would no longer match
// existing packs. An empty name hashes to 0.
uint32_t EntryNameHash(const char16_t* name) {
    const size_t units = FirstComponentLength(name);
    // The state starts at the byte count (seed 0); names beyond 2^31 units cannot occur in a
    // pack, whose chunks are at most 4 GiB long, so the truncation to 32 bits is harmless.
    uint32_t h = static_cast<uint32_t>(units * 2);
    size_t i = 0;
    // Written as i + 2 <= units because units - 2 would wrap for names shorter than two units.
    // With 5 units the pairs start at 0 and 2, and unit 4 is left for the tail.
    for (; i + 2 <= units; i += 2) {
        uint32_t k = LoweredPair(name + i);
        k *= kMurmurMultiplier;
        k ^= k >> kMurmurShift;
        k *= kMurmurMultiplier;
        h *= kMurmurMultiplier;
        h ^= k;
    }
    if (i < units) {
        // The two tail bytes (high byte shifted left by 8, then the low byte) are the unit.
        h ^= static_cast<uint32_t>(storage::ToLowerUnit(name[i]));
        h *= kMurmurMultiplier;
    }
    h ^= h >> 13;
    h *= kMurmurMultiplier;
    h ^= h >> 15;
    return h;
}

// An embedded NUL ends the name here as it does in the pointer form.
uint32_t EntryNameHash(const std::u16string& name) { return EntryNameHash(name.c_str()); }

// Computed in 64 bits, while BuildDirectoryChunk narrows the result to the 32-bit length field;
// the caller has to make sure that it fits.
uint64_t DirectoryChunkSize(const char16_t* name, size_t childCount) {
    return 2 * static_cast<uint64_t>(FirstComponentLength(name)) +
           directory_chunk::kEntrySize * static_cast<uint64_t>(childCount) +
           directory_chunk::kMinimumSize;
}

// The destination must have room for DirectoryChunkSize(name, children.size()) bytes; nothing is
// checked here. The children may come in any order.
void BuildDirectoryChunk(uint8_t* destination, const char16_t* name,
                         const std::vector<DirectoryChild>& children) {
    const size_t units = FirstComponentLength(name);
    const uint32_t length = static_cast<uint32_t>(DirectoryChunkSize(name, children.size()));
    bytes::Store32(destination + prefix::kLength, length);
    bytes::Store32(destination + prefix::kTag, kTagPdir);
    // The stored length counts the terminator: "ui" is stored as 3. ReadStoredName takes that one
    // off again.
    bytes::Store32(destination + directory_chunk::kNameLength, static_cast<uint32_t>(units + 1));
    bytes::Store32(destination + directory_chunk::kEntryCount,
                   static_cast<uint32_t>(children.size()));
    // The hash is not computed here; zeroing it keeps old bytes of the destination out of the
    // chunk.
    std::memset(destination + directory_chunk::kHash, 0, kHashSize);

    // Only the first component is stored; whatever separator followed it becomes the
    // terminator.
    uint8_t* nameAt = destination + directory_chunk::kName;
    // The name keeps its case; lower-casing applies to the hash alone.
    for (size_t i = 0; i < units; ++i) bytes::Store16(nameAt + 2 * i, name[i]);
    bytes::Store16(nameAt + 2 * units, 0);

    // Hashing into a separate list computes each hash once, not on every comparison, and leaves
    // the caller's children untouched.
    std::vector<std::pair<uint32_t, uint64_t>> entries;
    entries.reserve(children.size());
    for (const DirectoryChild& child : children)
        entries.emplace_back(EntryNameHash(child.name), child.offset);
    // Sorted by unsigned hash, the order EntryOrder checks. The sort is not stable, so children
    // with equal hashes may end up in either order.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });

    uint8_t* entryAt = nameAt + 2 * (units + 1);
    for (const auto& [hash, offset] : entries) {
        bytes::Store32(entryAt + directory_chunk::kEntryNameHash, hash);
        bytes::Store64(entryAt + directory_chunk::kEntryOffset, offset);
        entryAt += directory_chunk::kEntrySize;
    }
}

// Reads the name length and entry count from the chunk itself, so it needs no parsed layout. The
// entries stay sorted, as their order depends on the hash and not on the offset.
void SetDirectoryEntryOffset(uint8_t* directoryChunk, uint32_t chunkSize, uint64_t oldOffset,
                             uint64_t newOffset) {
    if (chunkSize >= directory_chunk::kName) {
        const uint64_t nameLength = bytes::Load32(directoryChunk + directory_chunk::kNameLength);
        const uint64_t entryCount = bytes::Load32(directoryChunk + directory_chunk::kEntryCount);
        uint64_t at = directory_chunk::kName + 2 * nameLength;
        // Testing each entry's end against chunkSize stops the walk at the end of the chunk when
        // the stored count is too large.
        for (uint64_t i = 0; i < entryCount && at + directory_chunk::kEntrySize <= chunkSize;
             ++i, at += directory_chunk::kEntrySize) {
            uint8_t* entry = directoryChunk + at;
            if (bytes::Load64(entry + directory_chunk::kEntryOffset) == oldOffset) {
                bytes::Store64(entry + directory_chunk::kEntryOffset, newOffset);
                return;
            }
        }
    }
    // Also reached when the chunk is too short for its fixed fields. The offset is printed as
    // signed, so 2^64 - 1 appears as "loc:-1".
    throw File::FileNotFound("loc:" + std::to_string(static_cast<int64_t>(oldOffset)), 0);
}

// A strict comparison: for equal hashes it is false both ways round.
bool EntryOrder(const uint8_t* first, const uint8_t* second) {
    return bytes::Load32(first + directory_chunk::kEntryNameHash) <
           bytes::Load32(second + directory_chunk::kEntryNameHash);
}

// Each early return hands back the default layout, whose ok is not set. Just the name length is
// read from the chunk, so a view of the fixed fields is enough even when length is larger.
FileLayout ParseFileChunk(const uint8_t* chunk, uint32_t length) {
    FileLayout layout;
    if (length < file_chunk::kName) return layout;
    const uint32_t nameLength = bytes::Load32(chunk + file_chunk::kNameLength);
    // A name always holds at least its terminator.
    if (nameLength == 0) return layout;
    // In 32 bits a damaged name length of 0x80000000 would double to 0 and pass the check below.
    const uint64_t dataOffset = file_chunk::kName + 2 * static_cast<uint64_t>(nameLength);
    // Equality is allowed and means an empty file. Past this check the offset is at most length,
    // so narrowing it to 32 bits loses nothing.
    if (dataOffset > length) return layout;
    layout.ok = true;
    layout.nameLength = nameLength;
    layout.dataOffset = static_cast<uint32_t>(dataOffset);
    layout.dataSize = length - layout.dataOffset;
    return layout;
}

DirectoryLayout ParseDirectoryChunk(const uint8_t* chunk, uint32_t length) {
    DirectoryLayout layout;
    if (length < directory_chunk::kName) return layout;
    const uint32_t nameLength = bytes::Load32(chunk + directory_chunk::kNameLength);
    const uint32_t entryCount = bytes::Load32(chunk + directory_chunk::kEntryCount);
    if (nameLength == 0) return layout;
    const uint64_t entriesOffset = directory_chunk::kName + 2 * static_cast<uint64_t>(nameLength);
    const uint64_t end =
        entriesOffset + directory_chunk::kEntrySize * static_cast<uint64_t>(entryCount);
    // Spare bytes after the last entry are accepted. As entriesOffset is no larger than end, it
    // fits 32 bits from here on.
    if (end > length) return layout;
    layout.ok = true;
    layout.nameLength = nameLength;
    layout.entryCount = entryCount;
    layout.entriesOffset = static_cast<uint32_t>(entriesOffset);
    return layout;
}

// Stops at the first NUL or after maxUnits units. The caller must make sure that 2 * maxUnits
// bytes can be read.
std::u16string ReadName(const uint8_t* at, uint32_t maxUnits) {
    std::u16string name;
    for (uint32_t i = 0; i < maxUnits; ++i) {
        const char16_t unit = static_cast<char16_t>(bytes::Load16(at + 2 * static_cast<size_t>(i)));
        if (unit == 0) break;
        name.push_back(unit);
    }
    return name;
}

std::u16string ReadStoredName(const uint8_t* at, uint32_t nameLength) {
    // Without the test for 0, the subtraction would wrap to 4294967295 units and read far past the
    // chunk.
    return ReadName(at, nameLength == 0 ? 0 : nameLength - 1);
}

// Packs many names into one string, each ended by a NUL, under the same stopping rule as
// ReadStoredName. The start is returned as an index because a pointer would dangle once the string
// grows: appending "cd" to a string of 3 units returns 3 and leaves 6.
size_t AppendStoredName(std::u16string& names, const uint8_t* at, uint32_t nameLength) {
    const size_t start = names.size();
    const uint32_t maxUnits = nameLength == 0 ? 0 : nameLength - 1;
    for (uint32_t i = 0; i < maxUnits; ++i) {
        const char16_t unit = static_cast<char16_t>(bytes::Load16(at + 2 * static_cast<size_t>(i)));
        if (unit == 0) break;
        names.push_back(unit);
    }
    names.push_back(0);
    return start;
}

// Covers the file's data alone, so the name and the fixed fields do not affect the hash.
void FileContentHash(const uint8_t* data, uint32_t size, uint8_t out[kHashSize]) {
    storage::Sha256Digest(data, size, out);
}

}  // namespace pack
