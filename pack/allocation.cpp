// Handing out space for new chunks: the best-fitting free chunk under the minimum-remainder
// rule, or new space at the end of the file, grown in 16 MiB steps. What is left over after
// the requested bytes becomes the head of the free chain.
#include "pack/allocation.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

#include "pack/chunk_views.h"
#include "pack/format.h"
#include "pack/index_failure.h"
#include "pack/pack_file.h"
#include "storage/errors.h"
#include "storage/log.h"
#include "storage/text.h"

namespace pack {

namespace {

constexpr uint64_t kMaxFileSize = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// Bytes the file grows by for a shortfall of n bytes: a whole growth step when that leaves at
// least the minimum remainder over, otherwise exactly n or n plus the minimum remainder.
uint64_t GrowthFor(uint64_t shortfall) {
    if (shortfall + kMinimumRemainder <= kGrowthStep) return kGrowthStep;
    if (shortfall < kGrowthStep) return shortfall + kMinimumRemainder;
    return shortfall;
}

}  // namespace

GrowthPlan PlanGrowth(uint64_t fileSize, uint32_t length, uint32_t trailingFree) {
    GrowthPlan plan;
    const uint64_t shortfall = length > trailingFree ? length - trailingFree : 0;
    const uint64_t growBy = GrowthFor(shortfall);
    const uint64_t region = growBy + trailingFree;
    if (region > kMaxChunkLength) {
        plan.refusal = "Cannot allocate a chunk of " + std::to_string(length) +
                       " bytes: the free chunk of " + std::to_string(trailingFree) +
                       " bytes at the end of the file and a growth of " + std::to_string(growBy) +
                       " bytes would make a region of " + std::to_string(region) +
                       " bytes, more than a chunk length can hold";
        return plan;
    }
    if (fileSize > kMaxFileSize || growBy > kMaxFileSize - fileSize) {
        plan.refusal = "Cannot allocate a chunk of " + std::to_string(length) +
                       " bytes: a file of " + std::to_string(fileSize) + " bytes cannot grow by " +
                       std::to_string(growBy) + " bytes";
        return plan;
    }
    plan.ok = true;
    plan.growBy = static_cast<uint32_t>(growBy);
    plan.regionLength = static_cast<uint32_t>(region);
    return plan;
}

namespace {

using pack::Decimal;
using pack::LogAndThrowCorrupt;

// Cuts the view's chunk down to length bytes: the rest of it, remainder bytes, becomes a free
// chunk at the head of the chain, merged with the free chunks after it when asked to. The
// chunk's own length field is written unless the caller's copy is to write it.
void SplitOffRemainder(PackFile& pack, storage::ChunkViewRef& view, uint32_t length,
                       uint32_t remainder, bool mergeWithNeighbours, bool writeLength) {
    const uint64_t remainderOffset = PositionOf(view) + length;
    pack.CreateFreeChunk(remainderOffset, remainder, view.data() + length);
    view.Flush(length, pack::free_chunk::kPrefixSize);
    if (mergeWithNeighbours) pack.MergeFreeChunk(remainderOffset, remainder);
    if (writeLength) {
        if (const auto step = LengthStepAcrossSector(PositionOf(view), LengthOf(view), length)) {
            StoreChunkLength(view, *step);
        }
        pack.Storage().ResizeChunk(view.get(), length);
    }
    pack.SetFirstFreeOffset(remainderOffset);
    pack.FlushHeader();
}

// The reuse half of Allocate: the best-fitting free chunk out of the chain and the index, or
// an empty reference when none fits.
storage::ChunkViewRef ReuseFreeChunk(PackFile& pack, uint32_t length, bool writeLength) {
    const std::optional<uint64_t> found = pack.FindFreeChunk(length);
    if (!found) return {};
    const uint64_t offset = *found;
    const std::optional<uint32_t> indexed = pack.FreeSpace().LengthAt(offset);
    if (!indexed)
        LogAndThrowCorrupt(L"Failed to find free chunk begin while allocating chunk at " +
                           Decimal(offset));
    const uint32_t freeLength = *indexed;
    const bool exact = freeLength == length;
    const bool splits =
        static_cast<uint64_t>(freeLength) >= static_cast<uint64_t>(length) + kMinimumRemainder;
    // A usable chunk is mapped before it leaves the chain: no room for the blocks of a sparse
    // free chunk then leaves file, header and chain as they were. A split's view reaches over
    // the remainder's 16-byte prefix.
    storage::ChunkViewRef view;
    if (exact || splits)
        view = MapRegionAt(pack.Storage(), offset,
                           exact ? length : length + pack::free_chunk::kPrefixSize, Access::Write);
    pack.RemoveFreeChunk(offset, L"Allocate");
    if (exact) return view;
    if (!splits)
        LogAndThrowCorrupt(L"Free chunk was too small. Requested size " + Decimal(length) +
                           L" got size " + Decimal(freeLength) + L" at loc " + Decimal(offset));

    const uint32_t onDisk = pack::ChunkLength(view.data());
    // The remainder is cut from the length on disk; one that disagrees with the index
    // would make a wrapped or overlapping free chunk.
    if (onDisk != freeLength)
        LogAndThrowCorrupt(L"Free chunk was too small. Requested size " + Decimal(length) +
                           L" got size " + Decimal(onDisk) + L" at loc " + Decimal(offset));
    SplitOffRemainder(pack, view, length, onDisk - length, true, writeLength);
    return view;
}

}  // namespace

std::optional<uint64_t> PackFile::FindFreeChunk(uint32_t length) const {
    return freeIndex_.BestFit(length, kMinimumRemainder);
}

storage::ChunkViewRef PackFile::Allocate(uint32_t length, bool reuseOnly) {
    if (!writable_) throw File::TriedToWriteReadOnly();
    if (storage::ChunkViewRef reused = ReuseFreeChunk(*this, length, true)) return reused;
    if (reuseOnly) return {};

    // Plan the growth in full before anything changes, so a refusal leaves all as it was.
    const uint64_t fileEnd = FileSizeOf(*storage_);
    uint64_t trailingOffset = 0;
    uint32_t trailingLength = 0;
    if (const std::optional<uint64_t> trailing = freeIndex_.ChunkEndingAt(fileEnd)) {
        trailingOffset = *trailing;
        const std::optional<uint32_t> indexed = freeIndex_.LengthAt(trailingOffset);
        if (!indexed || trailingOffset + *indexed != fileEnd)
            LogAndThrowCorrupt(L"Failed to find free chunk begin (eof) while removing chunk at " +
                               Decimal(trailingOffset));
        trailingLength = *indexed;
    }
    const pack::GrowthPlan plan = pack::PlanGrowth(fileEnd, length, trailingLength);
    if (!plan.ok) {
        storage::Log(storage::Utf8ToWide(plan.refusal));
        throw File::CannotAllocateChunk(plan.refusal);
    }

    // Only the new chunk and the remainder's prefix are written: the view reaches no further,
    // so that no more of a sparse trailing free chunk than that needs blocks.
    const uint32_t total = plan.regionLength;
    const uint32_t mapped =
        total == length
            ? total
            : static_cast<uint32_t>(std::min<uint64_t>(
                  total, static_cast<uint64_t>(length) + pack::free_chunk::kPrefixSize));
    // The file grows before the trailing free chunk leaves the chain: a growth that fails
    // (a full disk, a view that cannot be made) leaves file, header and chain as they were.
    storage::ChunkViewRef view(storage_->AllocateSpaceForChunk(
        plan.growBy, -static_cast<int64_t>(trailingLength), mapped));
    if (trailingLength != 0) {
        try {
            RemoveFreeChunk(trailingOffset, L"eof");
        } catch (const std::exception&) {
            // Cut the zeros off again: the file ends with the trailing free chunk as before.
            view.Reset();
            try {
                storage_->TruncateFile(fileEnd);
            } catch (const std::exception&) {
                // The zeros stay: a damaged run at the end, which the chunk scan cuts off.
            }
            throw;
        }
    }
    pack::WriteFreePrefix(view.data(), total, 0);
    view.Flush(0, pack::free_chunk::kPrefixSize);
    if (total == length) return view;
    if (static_cast<uint64_t>(total) < static_cast<uint64_t>(length) + kMinimumRemainder)
        LogAndThrowCorrupt(L"Allocated space was too small. Requested " + Decimal(length) +
                           L" got " + Decimal(total) + L" at " + Decimal(PositionOf(view)));

    // The remainder ends at the end of the file and the new chunk precedes it: no merge.
    SplitOffRemainder(*this, view, length, total - length, false, true);
    return view;
}

storage::ChunkViewRef PackFile::AllocateForCopy(uint32_t length) {
    if (!writable_) throw File::TriedToWriteReadOnly();
    return ReuseFreeChunk(*this, length, false);
}

}  // namespace pack
