// The free-space operations: linking, unlinking, merging and releasing free chunks, keeping
// the file's free chain and the in-memory index in step. Every disagreement between the two
// is logged at Crit, with offsets and lengths, before the operation throws.
#include <iterator>
#include <stdexcept>
#include <string>

#include "pack/format.h"
#include "pack/index_failure.h"
#include "pack/pack_file.h"
#include "storage/chunk_storage.h"
#include "storage/errors.h"
#include "storage/log.h"

namespace pack {

namespace {

using pack::Decimal;
using pack::kMaxChunkLength;
using pack::LogAndThrowCorrupt;

// Rewrites the nextFreeOffset of the free chunk at offset through a 16-byte view.
void WriteNextFreeOffset(storage::ChunkStorage& storage, uint64_t offset, uint64_t next) {
    FreePrefixView prefix = FreePrefixView::Map(storage, offset);
    prefix.SetNextFreeOffset(next);
    prefix.Flush();
}

}  // namespace

void PackFile::CreateFreeChunk(uint64_t offset, uint32_t length, uint8_t* bytes) {
    if (!writable_) throw File::TriedToWriteReadOnly();
    if (length < pack::free_chunk::kPrefixSize)
        LogAndThrowCorrupt(L"Tried to create free chunk at location " + Decimal(offset) +
                           L" of size " + Decimal(length) + L" which is too small");
    if (freeIndex_.Contains(offset)) {
        storage::Log(L"Tried to create free chunk at location " + Decimal(offset) + L" of size " +
                     Decimal(length) + L" which is already in the free chain");
        throw File::RunReclamation(offset);
    }
    pack::WriteFreePrefix(bytes, length, FirstFreeOffset());
    freeIndex_.LinkAtHead(offset, length);
}

void PackFile::CreateFreeChunk(uint64_t offset, uint32_t length,
                               const storage::ChunkViewRef& view) {
    const uint64_t begin = PositionOf(view);
    if (offset < begin || offset - begin > view.size() ||
        view.size() - (offset - begin) < pack::free_chunk::kPrefixSize) {
        throw std::out_of_range("free prefix outside its view");
    }
    CreateFreeChunk(offset, length, view.data() + (offset - begin));
}

void PackFile::RemoveFreeChunk(uint64_t offset, const std::wstring& label) {
    if (!writable_) throw File::TriedToWriteReadOnly();
    const FreeIndex::Place place = freeIndex_.Locate(offset, label);
    const uint64_t next = place.next;

    if (FirstFreeOffset() == offset) {
        SetFirstFreeOffset(next);
        FlushHeader();
        // A chunk linked in ahead of the header's head still points at the removed one.
        if (place.head != offset) WriteNextFreeOffset(*storage_, place.head, next);
    } else if (place.head != offset) {
        WriteNextFreeOffset(*storage_, place.previous, next);
    }
    // Otherwise the chunk was linked in ahead of the header's head: nothing on disk names it.

    freeIndex_.Erase(place);
}

void PackFile::MergeFreeChunk(uint64_t offset, uint32_t length) {
    if (!writable_) throw File::TriedToWriteReadOnly();
    // The chunk must be indexed with this very length: a run computed from a stale length
    // would be written to the file as a wrong chunk length.
    const std::optional<uint32_t> indexed = freeIndex_.LengthAt(offset);
    if (!indexed || *indexed != length)
        LogAndThrowCorrupt(L"Attempted to merge a non-existent free chunk at location " +
                           Decimal(offset) + L" with size " + Decimal(length));
    uint64_t begin = offset;
    uint64_t end = offset + length;
    // Unlinking a neighbour and lengthening the chunk over it may reach the file in either
    // order: a chunk grown over free chunks still on the chain leaves a chain the next run cuts
    // at the first link into it and links again, and a neighbour unlinked but not yet covered
    // is a free chunk off the chain. One flush covers the merge's writes.
    storage::FlushGroup writes(*storage_);

    // Forward first, then backward; both stop before a neighbour that would make the run
    // longer than a chunk length can say.
    for (auto next = freeIndex_.LengthAt(end); next; next = freeIndex_.LengthAt(end)) {
        const uint32_t size = *next;
        if (end + size - begin > kMaxChunkLength) break;
        RemoveFreeChunk(end, kMergeFreeChunksStep);
        end += size;
    }
    for (auto previous = freeIndex_.ChunkEndingAt(begin); previous;
         previous = freeIndex_.ChunkEndingAt(begin)) {
        const uint64_t previousOffset = *previous;
        if (previousOffset >= begin || end - previousOffset > kMaxChunkLength) break;
        RemoveFreeChunk(begin, kMergeFreeChunksStep);
        begin = previousOffset;
    }
    if (begin == offset && end == offset + length) return;

    // Fold the run into the chunk at begin, still indexed with its old length.
    const uint32_t total = static_cast<uint32_t>(end - begin);
    freeIndex_.Resize(begin, total);

    storage::ChunkViewRef view = MapRegionAt(*storage_, begin, pack::kPrefixSize, Access::Write);
    bytes::Store32(view.data() + pack::prefix::kLength, total);
    view.Flush(0, 4);
}

void PackFile::FreeChunk(storage::ChunkViewRef chunk) {
    if (!writable_) throw File::TriedToWriteReadOnly();
    if (!chunk) LogAndThrowCorrupt(L"Tried to free a chunk that is not mapped");
    const uint64_t offset = PositionOf(chunk);
    const uint32_t length = pack::ChunkLength(chunk.data());
    // The free prefix needs 16 writable_ bytes; a read-only or shorter view gets a fresh one
    // (a chunk too short for a prefix is refused by CreateFreeChunk before anything is
    // written).
    storage::ChunkViewRef prefixView = chunk;
    if ((!chunk->writable || chunk.size() < pack::free_chunk::kPrefixSize) &&
        length >= pack::free_chunk::kPrefixSize)
        prefixView = MapRegionAt(*storage_, offset, pack::free_chunk::kPrefixSize, Access::Write);
    CreateFreeChunk(offset, length, prefixView.data());
    prefixView.Flush(0, pack::free_chunk::kPrefixSize);
    prefixView.Reset();
    MergeFreeChunk(offset, length);
    if (FirstFreeOffset() != freeIndex_.Head()) {
        SetFirstFreeOffset(freeIndex_.Head());
        FlushHeader();
    }
    chunk.Reset();
}

uint64_t PackFile::RemoveFreeChunksEndingAt(uint64_t end, const std::wstring& label) {
    for (auto found = freeIndex_.ChunkEndingAt(end); found; found = freeIndex_.ChunkEndingAt(end)) {
        const uint64_t offset = *found;
        // The chunk named must really end here and each step must move down; otherwise a
        // damaged index would keep the loop at one place or leave a stale end entry behind.
        const std::optional<uint32_t> length = freeIndex_.LengthAt(offset);
        if (offset >= end || !length || offset + *length != end)
            LogAndThrowCorrupt(L"Failed to find free chunk end (" + label +
                               L") while removing chunk at " + Decimal(offset) + L" with end " +
                               Decimal(end));
        RemoveFreeChunk(offset, label);
        end = offset;
    }
    return end;
}

}  // namespace pack
