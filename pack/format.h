// The pack's on-disk format: chunk framing, the four chunk kinds, the free chain's links,
// entry-name hashes, content hashes, and building and patching directory chunks in place.
// All integers are little-endian and packed; fields are read through bytes:: helpers only.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "storage/bytes.h"
#include "storage/sha256.h"

namespace pack {

// Tags as they read when the 4 bytes are loaded as a little-endian u32.
constexpr uint32_t MakeTag(const char (&text)[5]) {
    return static_cast<uint32_t>(static_cast<uint8_t>(text[0])) |
           static_cast<uint32_t>(static_cast<uint8_t>(text[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(text[2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(text[3])) << 24;
}
constexpr uint32_t kTagVrac = MakeTag("VRAC");
constexpr uint32_t kTagPdir = MakeTag("PDIR");
constexpr uint32_t kTagFile = MakeTag("FILE");
constexpr uint32_t kTagFree = MakeTag("FREE");

constexpr uint32_t kPackVersion = 2;
constexpr uint32_t kPrefixSize = 8;

// Every chunk: u32 length (whole chunk), 4-byte tag.
namespace prefix {
constexpr uint32_t kLength = 0;
constexpr uint32_t kTag = 4;
constexpr uint32_t kLengthSize = 4;
}  // namespace prefix

// Header chunk at offset 0.
namespace header_chunk {
constexpr uint32_t kSize = 28;
constexpr uint32_t kVersion = 8;
constexpr uint32_t kRootOffset = 12;
constexpr uint32_t kFirstFreeOffset = 20;
}  // namespace header_chunk

// Where the first chunk after the header starts.
constexpr uint64_t kFirstChunkOffset = header_chunk::kSize;

// Directory chunk: entries of 12 bytes (u32 nameHash, u64 offset) follow the name.
namespace directory_chunk {
constexpr uint32_t kNameLength = 8;
constexpr uint32_t kEntryCount = 12;
constexpr uint32_t kHash = 16;
constexpr uint32_t kName = 48;
constexpr uint32_t kEntrySize = 12;
constexpr uint32_t kEntryNameHash = 0;
constexpr uint32_t kEntryOffset = 4;
constexpr uint32_t kMinimumSize = 50;
}  // namespace directory_chunk

// File chunk: data follows the name.
namespace file_chunk {
constexpr uint32_t kNameLength = 8;
constexpr uint32_t kHash = 12;
constexpr uint32_t kName = 44;
constexpr uint32_t kMinimumSize = 46;
}  // namespace file_chunk

// Free chunk: only these 16 bytes carry meaning.
namespace free_chunk {
constexpr uint32_t kNextFreeOffset = 8;
constexpr uint32_t kPrefixSize = 16;
}  // namespace free_chunk

constexpr uint32_t kHashSize = 32;

// The longest chunk (or run of free bytes made into one chunk) that a u32 length can say.
constexpr uint64_t kMaxChunkLength = 0xFFFFFFFFu;

inline uint32_t ChunkLength(const uint8_t* chunk) { return bytes::Load32(chunk + prefix::kLength); }
inline uint32_t ChunkTag(const uint8_t* chunk) { return bytes::Load32(chunk + prefix::kTag); }

// Writes a free chunk's 16-byte prefix.
void WriteFreePrefix(uint8_t* at, uint32_t length, uint64_t nextFreeOffset);

// MurmurHash2 of the first component of name, lower-cased in the "C" locale.
uint32_t EntryNameHash(const char16_t* name);
uint32_t EntryNameHash(const std::u16string& name);

// Units of name before its first zero unit, '/' or '\'.
size_t FirstComponentLength(const char16_t* name);

// Size of the directory chunk BuildDirectoryChunk writes for this name and child count.
uint64_t DirectoryChunkSize(const char16_t* name, size_t childCount);

struct DirectoryChild {
    std::u16string name;
    uint64_t offset;
};

// Fills destination (DirectoryChunkSize bytes) with a complete PDIR chunk whose hash is zero
// and whose entries are sorted by name hash. Nothing is flushed.
void BuildDirectoryChunk(uint8_t* destination, const char16_t* name,
                         const std::vector<DirectoryChild>& children);

// Rewrites the first entry of the mapped PDIR chunk whose offset is oldOffset. Throws
// File::FileNotFound ("loc:" + oldOffset, code 0) when none holds it. Only entries that lie
// inside chunkSize bytes are read.
void SetDirectoryEntryOffset(uint8_t* directoryChunk, uint32_t chunkSize, uint64_t oldOffset,
                             uint64_t newOffset);

// Entry order: ascending name hash, compared unsigned.
bool EntryOrder(const uint8_t* first, const uint8_t* second);

// The bounds of a chunk's fields, checked against its length; empty (ok false) when the chunk
// is shorter than its own fixed fields and name (or entry table). Only the fixed fields
// before the name are read, so a copy of a chunk's first 16 bytes serves as well as the chunk.
struct FileLayout {
    bool ok = false;
    uint32_t nameLength = 0;  // units, terminator included
    uint32_t dataOffset = 0;
    uint32_t dataSize = 0;
};
FileLayout ParseFileChunk(const uint8_t* chunk, uint32_t length);

struct DirectoryLayout {
    bool ok = false;
    uint32_t nameLength = 0;
    uint32_t entryCount = 0;
    uint32_t entriesOffset = 0;
};
DirectoryLayout ParseDirectoryChunk(const uint8_t* chunk, uint32_t length);

// A name stored in a chunk, read up to its terminating zero unit (or maxUnits).
std::u16string ReadName(const uint8_t* at, uint32_t maxUnits);
// The name of a chunk whose name field holds nameLength units, terminator included: only the
// units before the terminator's place count, whatever a damaged field holds there.
std::u16string ReadStoredName(const uint8_t* at, uint32_t nameLength);
// The same name appended to names, followed by a zero unit; returns where it starts. Many
// names kept together this way cost no allocation each.
size_t AppendStoredName(std::u16string& names, const uint8_t* at, uint32_t nameLength);

// Content hash of a file chunk: SHA-256 of its data.
void FileContentHash(const uint8_t* data, uint32_t size, uint8_t out[kHashSize]);

// Content hash of a directory: SHA-256 of its children's hashes in entry order.
class DirectoryHasher {
  public:
    void AddChild(const uint8_t childHash[kHashSize]) { sha_.Update(childHash, kHashSize); }
    void Final(uint8_t out[kHashSize]) { sha_.Final(out); }

  private:
    storage::Sha256 sha_;
};

}  // namespace pack
