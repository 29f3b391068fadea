// The typed chunk views: every field of a chunk read or written at its place in the format,
// checked against what the view maps.
#include "pack/chunk_views.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "storage/bytes.h"
#include "storage/sha256.h"

namespace pack {

namespace {

// The callers pass end as a 64-bit sum of offsets that are themselves 32 bits wide, so the sum
// cannot wrap before it is compared. The end is exclusive: a field that finishes exactly at the
// view's last byte passes.
void RequireWithin(const storage::ChunkViewRef& chunk, uint64_t end, const char* what) {
    if (end > chunk.size()) throw std::out_of_range(what);
}

Digest HashAt(const uint8_t* at) {
    Digest hash;
    std::memcpy(hash.data(), at, hash.size());
    return hash;
}

}  // namespace

void StoreChunkLength(const storage::ChunkViewRef& chunk, uint32_t length) {
    bytes::Store32(chunk.data() + prefix::kLength, length);
    chunk.Flush(prefix::kLength, prefix::kLengthSize);
}

// The low bytes of a little-endian length lie first, so the first sector holds them. Growing
// 0x0001F000 to 0x00021000 at position 510 puts two bytes in each sector. The step takes the new
// low half and the old high half, 0x00011000, which is below both lengths. The opposite mix,
// 0x0002F000, would be above both. Shrinking between the same two values gives the same step,
// built from the old low half and the new high half.
std::optional<uint32_t> LengthStepAcrossSector(uint64_t position, uint32_t old, uint32_t length) {
    const uint64_t before = kSectorSize - position % kSectorSize;  // bytes in the first sector
    // A field that ends inside the first sector needs no step. Leaving here also keeps the shift
    // below to 8, 16 or 24 bits; with before at 4 it would shift a 32-bit value by its full width,
    // which is undefined.
    if (before >= prefix::kLengthSize) return std::nullopt;
    const uint32_t low = (uint32_t{1} << (8 * before)) - 1;  // the bytes of the first sector
    const uint32_t changed = old ^ length;
    // When the bytes that differ all lie in one sector, the other sector's bytes are the same
    // before and after, so no mix of the two lengths can arise.
    if ((changed & low) == 0 || (changed & ~low) == 0) return std::nullopt;
    // Shrinking, the high bytes go first (the mix is below old); growing, the low ones (the
    // mix is below length).
    return length < old ? (old & low) | (length & ~low) : (length & low) | (old & ~low);
}

// The temporary view lives until the end of the full expression, so the bytes are still mapped
// when StoreChunkLength flushes them.
void RewriteChunkLength(storage::ChunkStorage& storage, uint64_t position, uint32_t length) {
    StoreChunkLength(MapRegionAt(storage, position, prefix::kLengthSize, Access::Write), length);
}

void SetLengthOf(const storage::ChunkViewRef& chunk, uint32_t length) {
    bytes::Store32(chunk.data() + prefix::kLength, length);
}

void SetField32Of(const storage::ChunkViewRef& chunk, uint32_t at, uint32_t value) {
    // Widened before adding, because a 32-bit sum would wrap: an offset of 0xFFFFFFFE plus 4 would
    // come out as 2 and pass.
    if (uint64_t{at} + 4 > chunk.size()) {
        throw std::out_of_range("a field past the end of the view");
    }
    bytes::Store32(chunk.data() + at, value);
}

void RewriteField32(storage::ChunkStorage& storage, uint64_t position, uint32_t value) {
    const storage::ChunkViewRef field = MapRegionAt(storage, position, 4, Access::Write);
    bytes::Store32(field.data(), value);
    field.Flush();
}

void RewriteNameUnit(storage::ChunkStorage& storage, uint64_t position, char16_t unit) {
    const storage::ChunkViewRef field = MapRegionAt(storage, position, 2, Access::Write);
    bytes::Store16(field.data(), static_cast<uint16_t>(unit));
    field.Flush();
}

namespace {

// The bytes of the view from position on, with at least size of them inside it.
uint8_t* WithinView(const storage::ChunkViewRef& view, uint64_t position, uint64_t size,
                    const char* what) {
    // The order of the tests keeps each subtraction from wrapping: position is known to be at or
    // past begin before begin is taken from it, and the distance is known to be within the view
    // before it is taken from the size. In a view of 64 bytes at 1000, position 1056 has 8 bytes
    // left and can hold a prefix; 1057 has 7 and throws.
    const uint64_t begin = PositionOf(view);
    if (position < begin || position - begin > view.size() ||
        view.size() - (position - begin) < size) {
        throw std::out_of_range(what);
    }
    return view.data() + (position - begin);
}

}  // namespace

// Asks for the whole 8-byte prefix although only the 4 length bytes are read, so a position
// accepted here is accepted by TagAt as well.
uint32_t LengthAt(const storage::ChunkViewRef& view, uint64_t position) {
    return ChunkLength(WithinView(view, position, kPrefixSize, "chunk prefix"));
}

uint32_t TagAt(const storage::ChunkViewRef& view, uint64_t position) {
    return ChunkTag(WithinView(view, position, kPrefixSize, "chunk prefix"));
}

void WriteFreePrefixAt(const storage::ChunkViewRef& view, uint64_t position, uint32_t length,
                       uint64_t next) {
    WriteFreePrefix(WithinView(view, position, free_chunk::kPrefixSize, "free prefix"), length,
                    next);
}

void SetEntryOffsetAt(const storage::ChunkViewRef& view, uint64_t position, uint64_t oldOffset,
                      uint64_t newOffset) {
    // Has to come first: it throws for a position outside the view, and the subtraction on the
    // next line relies on that.
    const uint32_t length = LengthAt(view, position);
    const uint64_t inView = view.size() - (position - PositionOf(view));
    // The stated length may reach past the view, so the smaller of the two bounds the search: a
    // chunk claiming 400 bytes with 300 left in the view is searched over 300. The result never
    // exceeds length, so the cast loses nothing.
    const auto size = static_cast<uint32_t>(std::min<uint64_t>(length, inView));
    SetDirectoryEntryOffset(WithinView(view, position, size, "directory chunk"), size, oldOffset,
                            newOffset);
}

// The tests run from left to right, so the tag and length are read only once the view is known to
// hold 28 bytes. The stored length must be exactly 28, not merely enough.
bool HeaderView::IsHeader() const {
    return header_ && header_.size() >= header_chunk::kSize && TagOf(header_) == kTagVrac &&
           LengthOf(header_) == header_chunk::kSize;
}

uint32_t HeaderView::Version() const {
    return bytes::Load32(header_.data() + header_chunk::kVersion);
}

uint64_t HeaderView::RootOffset() const {
    return bytes::Load64(header_.data() + header_chunk::kRootOffset);
}

uint64_t HeaderView::FirstFreeOffset() const {
    return bytes::Load64(header_.data() + header_chunk::kFirstFreeOffset);
}

void HeaderView::SetRootOffset(uint64_t offset) {
    bytes::Store64(header_.data() + header_chunk::kRootOffset, offset);
}

void HeaderView::SetFirstFreeOffset(uint64_t offset) {
    bytes::Store64(header_.data() + header_chunk::kFirstFreeOffset, offset);
}

// The five fields lie back to back and fill all 28 bytes, so nothing that was in the view before
// survives. An offset of 0 stands for none, which no chunk after the header can have as its
// position.
void HeaderView::WriteEmpty() {
    uint8_t* at = header_.data();
    bytes::Store32(at + prefix::kLength, header_chunk::kSize);
    bytes::Store32(at + prefix::kTag, kTagVrac);
    bytes::Store32(at + header_chunk::kVersion, kPackVersion);
    bytes::Store64(at + header_chunk::kRootOffset, 0);
    bytes::Store64(at + header_chunk::kFirstFreeOffset, 0);
}

FreePrefixView FreePrefixView::Map(storage::ChunkStorage& storage, uint64_t position) {
    return FreePrefixView(MapRegionAt(storage, position, free_chunk::kPrefixSize, Access::Write));
}

// The length is compared with a minimum, not with the view's size, because the view may map only
// the 16-byte prefix of a much longer free chunk.
bool FreePrefixView::IsFreeChunk() const {
    return chunk_.size() >= free_chunk::kPrefixSize && TagOf(chunk_) == kTagFree &&
           LengthOf(chunk_) >= free_chunk::kPrefixSize;
}

uint64_t FreePrefixView::NextFreeOffset() const {
    return bytes::Load64(chunk_.data() + free_chunk::kNextFreeOffset);
}

void FreePrefixView::SetNextFreeOffset(uint64_t next) {
    bytes::Store64(chunk_.data() + free_chunk::kNextFreeOffset, next);
}

void FreePrefixView::Write(uint32_t length, uint64_t next) {
    WriteFreePrefix(chunk_.data(), length, next);
}

// Limited to the prefix even when the view maps more of the chunk, as the rest of a free chunk
// carries no meaning.
void FreePrefixView::Flush() const { chunk_.Flush(0, free_chunk::kPrefixSize); }

// The layout is parsed from chunk_, not from the moved-from argument. This depends on chunk_ being
// declared ahead of layout_ in the class, since members are initialized in that order.
DirectoryView::DirectoryView(storage::ChunkViewRef chunk)
    : chunk_(std::move(chunk)), layout_(ParseDirectoryChunk(chunk_.data(), chunk_.size())) {}

std::u16string DirectoryView::Name() const {
    return ReadStoredName(chunk_.data() + directory_chunk::kName, layout_.nameLength);
}

Digest DirectoryView::StoredHash() const { return HashAt(chunk_.data() + directory_chunk::kHash); }

// The index is checked against the parsed count and the entry's bytes against the view. With
// entries starting at 60, index 3 lies at 96 and the view must reach 108. A default-constructed
// view has a count of 0, so every index throws.
const uint8_t* DirectoryView::Entry(uint32_t index) const {
    if (index >= layout_.entryCount) throw std::out_of_range("directory entry index");
    const uint64_t at = layout_.entriesOffset + uint64_t{index} * directory_chunk::kEntrySize;
    RequireWithin(chunk_, at + directory_chunk::kEntrySize, "directory entry");
    return chunk_.data() + at;
}

uint32_t DirectoryView::EntryNameHash(uint32_t index) const {
    return bytes::Load32(Entry(index) + directory_chunk::kEntryNameHash);
}

uint64_t DirectoryView::EntryOffset(uint32_t index) const {
    return bytes::Load64(Entry(index) + directory_chunk::kEntryOffset);
}

bool DirectoryView::EntryBeforePrevious(uint32_t index) const {
    // The test for 0 must stay in front: index - 1 would otherwise wrap to 0xFFFFFFFF and Entry
    // would throw.
    return index > 0 && EntryOrder(Entry(index), Entry(index - 1));
}

void DirectoryView::SetEntryOffset(uint64_t oldOffset, uint64_t newOffset) const {
    SetDirectoryEntryOffset(chunk_.data(), chunk_.size(), oldOffset, newOffset);
}

void DirectoryView::SetEntry(uint32_t index, uint32_t nameHash, uint64_t offset) const {
    // Entry checks the index and hands back a const pointer; its distance from the start is added
    // to the view's own pointer to get a writable one. The entry is not moved to suit its new
    // hash, so keeping the table in ascending order is up to the caller.
    uint8_t* entry = chunk_.data() + (Entry(index) - chunk_.data());
    bytes::Store32(entry + directory_chunk::kEntryNameHash, nameHash);
    bytes::Store64(entry + directory_chunk::kEntryOffset, offset);
}

FileView::FileView(storage::ChunkViewRef chunk)
    : chunk_(std::move(chunk)), layout_(ParseFileChunk(chunk_.data(), chunk_.size())) {}

// Here length may be larger than the view. That works because ParseFileChunk reads only the fixed
// fields before the name and uses length just for its bounds checks.
FileView::FileView(storage::ChunkViewRef chunk, uint32_t length)
    : chunk_(std::move(chunk)), layout_(ParseFileChunk(chunk_.data(), length)) {}

// The 44 mapped bytes end where the name begins and include the stored hash at 12 to 44. Layout()
// and StoredHash() therefore work without mapping the data.
FileView FileView::MapFields(storage::ChunkStorage& storage, uint64_t position, uint32_t length) {
    return FileView(MapRegionAt(storage, position, file_chunk::kName, Access::Read), length);
}

Digest FileView::StoredHash() const { return HashAt(chunk_.data() + file_chunk::kHash); }

std::u16string FileView::Name() const {
    // The data follows the name directly, so dataOffset is also the end of the name.
    RequireWithin(chunk_, layout_.dataOffset, "file name");
    return ReadStoredName(chunk_.data() + file_chunk::kName, layout_.nameLength);
}

const uint8_t* FileView::Data() const {
    // The sum is made in 64 bits. For an empty file the pointer returned may lie just past the
    // view's last byte, so it must be used together with DataSize().
    RequireWithin(chunk_, uint64_t{layout_.dataOffset} + layout_.dataSize, "file data");
    return chunk_.data() + layout_.dataOffset;
}

// Computed afresh from the mapped data on each call and not compared with StoredHash(); that is
// left to the caller. Data() throws before any hashing when the view is too short.
Digest FileView::ContentHash() const {
    Digest hash;
    FileContentHash(Data(), layout_.dataSize, hash.data());
    return hash;
}

void RewriteFileHash(storage::ChunkStorage& storage, uint64_t position, const Digest& hash) {
    const storage::ChunkViewRef fields =
        MapRegionAt(storage, position, file_chunk::kName, Access::Write);
    std::memcpy(fields.data() + file_chunk::kHash, hash.data(), hash.size());
}

// A directory's hash lies at 16, behind the entry count, while a file's lies at 12. The tag is not
// checked, so the caller must know the kind of chunk: RewriteFileHash on a directory would
// overwrite its entry count.
void RewriteDirectoryHash(storage::ChunkStorage& storage, uint64_t position, const Digest& hash) {
    const storage::ChunkViewRef fields =
        MapRegionAt(storage, position, directory_chunk::kName, Access::Write);
    std::memcpy(fields.data() + directory_chunk::kHash, hash.data(), hash.size());
}

}  // namespace pack
