// The free-space operations: linking, unlinking, merging and releasing free chunks, keeping
// the file's free chain and the in-memory index in step. Every disagreement between the two
// is logged at Crit, with offsets and lengths, before the operation throws.
#include <iterator>
#include <string>

#include "pack/format.h"
#include "pack/index_failure.h"
#include "pack/pack_file.h"
#include "storage/errors.h"
#include "storage/log.h"

namespace pack {

namespace {

using pack::Decimal;
using pack::kMaxChunkLength;
using pack::LogAndThrowCorrupt;

// Rewrites the nextFreeOffset of the free chunk at offset through a 16-byte view.
void WriteNextFreeOffset(ChunkStorage& storage, uint64_t offset, uint64_t next) {
    ChunkViewRef view(
        storage.MapRegion(static_cast<int64_t>(offset), pack::free_chunk::kPrefixSize, true));
    bytes::Store64(view.data() + pack::free_chunk::kNextFreeOffset, next);
    view.Flush(0, pack::free_chunk::kPrefixSize);
}

}  // namespace

void PackFile::CreateFreeChunk(uint64_t offset, uint32_t length, uint8_t* bytes) {
    if (!writable) throw File::TriedToWriteReadOnly();
    if (length < pack::free_chunk::kPrefixSize)
        LogAndThrowCorrupt(L"Tried to create free chunk at location " + Decimal(offset) +
                           L" of size " + Decimal(length) + L" which is too small");
    if (freeByBegin.count(offset) != 0) {
        Log(L"Tried to create free chunk at location " + Decimal(offset) + L" of size " +
            Decimal(length) + L" which is already in the free chain");
        throw File::RunReclamation(offset);
    }
    pack::WriteFreePrefix(bytes, length, FirstFreeOffset());
    freeChain.push_front(offset);
    const FreeElement element = freeChain.begin();
    freeBySize.emplace(length, element);  // after any pairs of equal length
    freeByBegin[offset] = length;
    freeByEnd[offset + length] = element;
    if (keepFreeOffsetsOrdered) orderedFreeOffsets.insert(offset);
}

void PackFile::RemoveFreeChunk(uint64_t offset, const std::wstring& label) {
    if (!writable) throw File::TriedToWriteReadOnly();
    const auto begin = freeByBegin.find(offset);
    if (begin == freeByBegin.end())
        LogAndThrowCorrupt(L"Failed to find free chunk begin (" + label +
                           L") while removing chunk at " + Decimal(offset));
    const uint32_t length = begin->second;
    const uint64_t end = offset + length;
    const auto byEnd = freeByEnd.find(end);
    // An end entry that names another chunk would unlink the wrong one; it is as good as
    // missing.
    if (byEnd == freeByEnd.end() || *byEnd->second != offset)
        LogAndThrowCorrupt(L"Failed to find free chunk end (" + label +
                           L") while removing chunk at " + Decimal(offset) + L" of size " +
                           Decimal(length) + L" with end " + Decimal(end));
    const FreeElement element = byEnd->second;
    const auto after = std::next(element);
    const uint64_t next = after == freeChain.end() ? 0 : *after;

    if (FirstFreeOffset() == offset) {
        SetFirstFreeOffset(next);
        FlushHeader();
        // A chunk linked in ahead of the header's head still points at the removed one.
        if (freeChain.front() != offset) WriteNextFreeOffset(*storage, freeChain.front(), next);
    } else if (freeChain.front() != offset) {
        WriteNextFreeOffset(*storage, *std::prev(element), next);
    }
    // Otherwise the chunk was linked in ahead of the header's head: nothing on disk names it.

    EraseFreeSizeEntry(length, element);
    freeChain.erase(element);
    if (freeByBegin.erase(offset) == 0)
        LogAndThrowCorrupt(L"Failed to erase free chunk begin " + Decimal(offset));
    if (freeByEnd.erase(end) == 0)
        LogAndThrowCorrupt(L"Failed to erase free chunk end " + Decimal(end));
    if (keepFreeOffsetsOrdered) orderedFreeOffsets.erase(offset);
}

void PackFile::EraseFreeSizeEntry(uint32_t length, FreeElement element) {
    auto [first, last] = freeBySize.equal_range(length);
    for (auto it = first; it != last; ++it) {
        if (it->second == element) {
            freeBySize.erase(it);
            return;
        }
    }
    LogAndThrowCorrupt(L"Failed to find free chunk of size " + Decimal(length) + L" at location " +
                       Decimal(*element));
}

void PackFile::MergeFreeChunk(uint64_t offset, uint32_t length) {
    if (!writable) throw File::TriedToWriteReadOnly();
    // The chunk must be indexed with this very length: a run computed from a stale length
    // would be written to the file as a wrong chunk length.
    const auto indexed = freeByBegin.find(offset);
    if (indexed == freeByBegin.end() || indexed->second != length)
        LogAndThrowCorrupt(L"Attempted to merge a non-existent free chunk at location " +
                           Decimal(offset) + L" with size " + Decimal(length));
    uint64_t begin = offset;
    uint64_t end = offset + length;

    // Forward first, then backward; both stop before a neighbour that would make the run
    // longer than a chunk length can say.
    for (auto next = freeByBegin.find(end); next != freeByBegin.end();
         next = freeByBegin.find(end)) {
        const uint32_t size = next->second;
        if (end + size - begin > kMaxChunkLength) break;
        RemoveFreeChunk(end, L"MFC");
        end += size;
    }
    for (auto previous = freeByEnd.find(begin); previous != freeByEnd.end();
         previous = freeByEnd.find(begin)) {
        const uint64_t previousOffset = *previous->second;
        if (previousOffset >= begin || end - previousOffset > kMaxChunkLength) break;
        RemoveFreeChunk(begin, L"MFC");
        begin = previousOffset;
    }
    if (begin == offset && end == offset + length) return;

    // Fold the run into the chunk at begin, still indexed with its old length.
    const auto oldLength = freeByBegin.find(begin);
    if (oldLength == freeByBegin.end()) throw File::CorruptPackFile();
    const uint64_t oldEnd = begin + oldLength->second;
    const auto byEnd = freeByEnd.find(oldEnd);
    if (byEnd == freeByEnd.end()) throw File::CorruptPackFile();
    const FreeElement element = byEnd->second;
    EraseFreeSizeEntry(oldLength->second, element);
    if (freeByEnd.erase(oldEnd) == 0) throw File::CorruptPackFile();
    const uint32_t total = static_cast<uint32_t>(end - begin);
    freeBySize.emplace(total, element);
    freeByBegin[begin] = total;
    freeByEnd[begin + total] = element;

    ChunkViewRef view(storage->MapRegion(static_cast<int64_t>(begin), pack::kPrefixSize, true));
    bytes::Store32(view.data() + pack::prefix::kLength, total);
    view.Flush(0, 4);
}

void PackFile::FreeChunk(ChunkViewRef chunk) {
    if (!writable) throw File::TriedToWriteReadOnly();
    if (!chunk) LogAndThrowCorrupt(L"Tried to free a chunk that is not mapped");
    const uint64_t offset = static_cast<uint64_t>(chunk.offset());
    const uint32_t length = pack::ChunkLength(chunk.data());
    // The free prefix needs 16 writable bytes; a read-only or shorter view gets a fresh one
    // (a chunk too short for a prefix is refused by CreateFreeChunk before anything is
    // written).
    ChunkViewRef prefixView = chunk;
    if ((!chunk->writable || chunk.size() < pack::free_chunk::kPrefixSize) &&
        length >= pack::free_chunk::kPrefixSize)
        prefixView = ChunkViewRef(
            storage->MapRegion(static_cast<int64_t>(offset), pack::free_chunk::kPrefixSize, true));
    CreateFreeChunk(offset, length, prefixView.data());
    prefixView.Flush(0, pack::free_chunk::kPrefixSize);
    prefixView.Reset();
    MergeFreeChunk(offset, length);
    if (FirstFreeOffset() != freeChain.front()) {
        SetFirstFreeOffset(freeChain.front());
        FlushHeader();
    }
    chunk.Reset();
}

uint64_t PackFile::RemoveFreeChunksEndingAt(uint64_t end, const std::wstring& label) {
    for (auto found = freeByEnd.find(end); found != freeByEnd.end(); found = freeByEnd.find(end)) {
        const uint64_t offset = *found->second;
        // The chunk named must really end here and each step must move down; otherwise a
        // damaged index would keep the loop at one place or leave a stale end entry behind.
        const auto begin = freeByBegin.find(offset);
        if (offset >= end || begin == freeByBegin.end() || offset + begin->second != end)
            LogAndThrowCorrupt(L"Failed to find free chunk end (" + label +
                               L") while removing chunk at " + Decimal(offset) + L" with end " +
                               Decimal(end));
        RemoveFreeChunk(offset, label);
        end = offset;
    }
    return end;
}

}  // namespace pack
