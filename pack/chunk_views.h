// Typed views of mapped chunks: the header, a directory, a file and a free chunk's prefix,
// each parsing its fixed fields once and reading every field through bounds-checked
// accessors; and the storage seam, where a file position (always uint64_t above the storage)
// becomes the storage's signed offset. A view holds its ChunkViewRef and reads the bytes
// afresh on every call, so it stays valid across a remap as the reference does.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "pack/format.h"
#include "storage/chunk_storage.h"

namespace pack {

using Digest = std::array<uint8_t, kHashSize>;

// ---- The storage seam -------------------------------------------------------------------

// The storage's offset for a file position. A position beyond what a signed offset can say
// (only a damaged link or entry holds one) becomes negative, which the storage refuses as
// lying outside the file.
inline int64_t StorageOffset(uint64_t position) { return static_cast<int64_t>(position); }
// The file position of a mapped view or of the storage's end. Neither is ever negative.
inline uint64_t PositionOf(const storage::ChunkViewRef& view) {
    return static_cast<uint64_t>(view.offset());
}
inline uint64_t FileSizeOf(storage::ChunkStorage& storage) {
    return static_cast<uint64_t>(storage.FileSize());
}
// Whether a view is mapped to be read only or to be written.
enum class Access { Read, Write };
// ChunkStorage::MapChunk and MapRegion at a file position, held by a reference. On failure
// throw what the storage throws (File::RunReclamation for a request outside the file).
inline storage::ChunkViewRef MapChunkAt(storage::ChunkStorage& storage, uint64_t position,
                                        Access access) {
    return storage::ChunkViewRef(
        storage.MapChunk(StorageOffset(position), access == Access::Write));
}
inline storage::ChunkViewRef MapRegionAt(storage::ChunkStorage& storage, uint64_t position,
                                         uint32_t size, Access access) {
    return storage::ChunkViewRef(
        storage.MapRegion(StorageOffset(position), size, access == Access::Write));
}

// ---- Chunk prefixes ---------------------------------------------------------------------

// The length and tag of the chunk a view starts with. REQUIRES: the view holds a prefix.
inline uint32_t LengthOf(const storage::ChunkViewRef& chunk) { return ChunkLength(chunk.data()); }
inline uint32_t TagOf(const storage::ChunkViewRef& chunk) { return ChunkTag(chunk.data()); }

// Rewrites the length field of the chunk the view starts with and flushes those 4 bytes.
// REQUIRES: a writable view of at least the length field.
void StoreChunkLength(const storage::ChunkViewRef& chunk, uint32_t length);
// The same through a view of only the length field, mapped at position for the purpose.
void RewriteChunkLength(storage::ChunkStorage& storage, uint64_t position, uint32_t length);
// Rewrites the length field of the chunk the view starts with; nothing is flushed (the caller
// flushes the view with the rest of its writes). REQUIRES: as StoreChunkLength.
void SetLengthOf(const storage::ChunkViewRef& chunk, uint32_t length);
// Writes the 4-byte field that lies at bytes into the chunk the view starts with (a tag, a
// count, a name length); nothing is flushed. A field that does not lie whole inside the view
// throws std::out_of_range before anything is written. REQUIRES: a writable view.
void SetField32Of(const storage::ChunkViewRef& chunk, uint32_t at, uint32_t value);

// Rewrites the 4-byte field at position (a tag, a count, a name length) through a view of
// only those bytes, and flushes them.
void RewriteField32(storage::ChunkStorage& storage, uint64_t position, uint32_t value);
// Rewrites the UTF-16 unit of a stored name at position through a view of only its two bytes,
// and flushes them.
void RewriteNameUnit(storage::ChunkStorage& storage, uint64_t position, char16_t unit);

// ---- Chunks side by side in one view ----------------------------------------------------

// A view that holds several chunks one behind another (a read window, a batch's destination,
// a span of directories), each addressed by its file position. A position whose prefix does
// not lie whole inside the view throws std::out_of_range before anything is read or written.
uint32_t LengthAt(const storage::ChunkViewRef& view, uint64_t position);
uint32_t TagAt(const storage::ChunkViewRef& view, uint64_t position);
// Writes a whole free prefix (length, tag, link) at position. Nothing is flushed.
// REQUIRES: a writable view.
void WriteFreePrefixAt(const storage::ChunkViewRef& view, uint64_t position, uint32_t length,
                       uint64_t next);
// Rewrites, in the directory chunk at position, the first entry holding oldOffset; throws
// File::FileNotFound when none does (see SetDirectoryEntryOffset). Only entries inside both
// the chunk's length and the view are read. Nothing is flushed.
// REQUIRES: a writable view.
void SetEntryOffsetAt(const storage::ChunkViewRef& view, uint64_t position, uint64_t oldOffset,
                      uint64_t newOffset);

// What a disk writes whole. A length field that straddles a boundary between two sectors may
// reach the disk half rewritten after a power loss, and a mix of two lengths may claim more
// than either: a chunk reading as running over the start of the chunk behind it.
constexpr uint64_t kSectorSize = 512;
// For the length at position rewritten from old to length, where the bytes of both sectors
// change: the value to write and wait for first. Its bytes in one sector are old's and in the
// other length's, and it claims no more than the larger of the two, so that neither step, nor
// what a loss leaves of either, claims more. None when one write is safe already.
std::optional<uint32_t> LengthStepAcrossSector(uint64_t position, uint32_t old, uint32_t length);

// ---- The header -------------------------------------------------------------------------

class HeaderView {
  public:
    HeaderView() = default;
    explicit HeaderView(storage::ChunkViewRef header) : header_(std::move(header)) {}

    // Whether the view holds a whole header chunk: mapped, long enough, tagged and sized as one.
    bool IsHeader() const;
    const storage::ChunkViewRef& Chunk() const { return header_; }

    // The fields. REQUIRES: the view is at least a header long (IsHeader() or a view of it).
    uint32_t Version() const;
    uint64_t RootOffset() const;
    uint64_t FirstFreeOffset() const;
    void SetRootOffset(uint64_t offset);
    void SetFirstFreeOffset(uint64_t offset);
    // Fills the view with an empty header: version, no root, no free chain. Nothing is flushed.
    void WriteEmpty();

  private:
    storage::ChunkViewRef header_;
};

// ---- Free chunks ------------------------------------------------------------------------

// A free chunk through a view of at least its 16-byte prefix: the only bytes that carry meaning.
class FreePrefixView {
  public:
    explicit FreePrefixView(storage::ChunkViewRef chunk) : chunk_(std::move(chunk)) {}
    // A writable view of exactly the prefix at position, whatever lies there now.
    static FreePrefixView Map(storage::ChunkStorage& storage, uint64_t position);

    // Whether the view holds a whole prefix tagged FREE whose length covers the prefix.
    bool IsFreeChunk() const;
    const storage::ChunkViewRef& Chunk() const { return chunk_; }
    uint64_t Position() const { return PositionOf(chunk_); }

    // REQUIRES: the view holds the prefix; the setters also that it is writable.
    uint32_t Length() const { return LengthOf(chunk_); }
    uint64_t NextFreeOffset() const;
    void SetNextFreeOffset(uint64_t next);
    // Writes a whole free prefix: length, tag and link.
    void Write(uint32_t length, uint64_t next);
    // Writes the prefix's 16 bytes back to the file.
    void Flush() const;

  private:
    storage::ChunkViewRef chunk_;
};

// ---- Directories ------------------------------------------------------------------------

// A directory chunk parsed once: its name and entry table checked against its length.
class DirectoryView {
  public:
    DirectoryView() = default;
    // The chunk taken as long as its view (MapChunk maps a chunk whole).
    explicit DirectoryView(storage::ChunkViewRef chunk);

    // Whether the name and the entry table fit the chunk; when they do not, only Chunk(),
    // Position() and the tag may be read.
    bool Fits() const { return layout_.ok; }
    // Whether the chunk is tagged PDIR and its fields fit.
    bool IsDirectory() const { return Fits() && TagOf(chunk_) == kTagPdir; }
    const DirectoryLayout& Layout() const { return layout_; }
    const storage::ChunkViewRef& Chunk() const { return chunk_; }
    uint64_t Position() const { return PositionOf(chunk_); }
    // Drops the mapping; the parsed layout stays for comparing with a later mapping.
    void Unmap() { chunk_.Reset(); }
    bool Mapped() const { return static_cast<bool>(chunk_); }

    // REQUIRES for all below: Fits() and Mapped(). An entry index at or past EntryCount()
    // throws std::out_of_range.
    uint32_t EntryCount() const { return layout_.entryCount; }
    std::u16string Name() const;
    Digest StoredHash() const;
    uint32_t EntryNameHash(uint32_t index) const;
    uint64_t EntryOffset(uint32_t index) const;
    // Whether entry index (> 0) sorts before the entry ahead of it, by name hash.
    bool EntryBeforePrevious(uint32_t index) const;
    // Rewrites the first entry holding oldOffset; throws File::FileNotFound when none does (see
    // SetDirectoryEntryOffset). Nothing is flushed.
    void SetEntryOffset(uint64_t oldOffset, uint64_t newOffset) const;
    // Rewrites entry index whole. Nothing is flushed.
    void SetEntry(uint32_t index, uint32_t nameHash, uint64_t offset) const;

  private:
    const uint8_t* Entry(uint32_t index) const;

    storage::ChunkViewRef chunk_;
    DirectoryLayout layout_;
};

// ---- Files ------------------------------------------------------------------------------

// A file chunk parsed once: its name and data checked against its length.
class FileView {
  public:
    FileView() = default;
    // The chunk taken as long as its view.
    explicit FileView(storage::ChunkViewRef chunk);
    // Only the fixed fields of the file chunk at position, read through a view of their own,
    // with the chunk taken as length bytes long: Name() and Data() are not to be read then.
    static FileView MapFields(storage::ChunkStorage& storage, uint64_t position, uint32_t length);

    bool Fits() const { return layout_.ok; }
    const FileLayout& Layout() const { return layout_; }
    const storage::ChunkViewRef& Chunk() const { return chunk_; }
    uint64_t Position() const { return PositionOf(chunk_); }

    // REQUIRES for all below: Fits(); Name() and Data() also a view of the whole chunk (a
    // shorter one throws std::out_of_range).
    Digest StoredHash() const;
    std::u16string Name() const;
    const uint8_t* Data() const;
    uint32_t DataSize() const { return layout_.dataSize; }
    // The SHA-256 of the data, as the stored hash should be.
    Digest ContentHash() const;

  private:
    FileView(storage::ChunkViewRef chunk, uint32_t length);

    storage::ChunkViewRef chunk_;
    FileLayout layout_;
};

// Rewrites the stored hash of the file or directory chunk at position through a writable view
// of its fixed fields. Nothing is flushed: the write reaches the file when the views are
// unmapped or the file is closed.
void RewriteFileHash(storage::ChunkStorage& storage, uint64_t position, const Digest& hash);
void RewriteDirectoryHash(storage::ChunkStorage& storage, uint64_t position, const Digest& hash);

}  // namespace pack
