/*
 * Predicts how long the pack would be after compaction by replaying the decisions on the
 * free-space index while only reading the file. CheckRow puts these functions into the phase
 * table, so the compaction row runs EstimateCompaction and the hash row then reports the length it
 * left in state.newPackSize. The fast path places the highest chunk in a free chunk until none
 * fits; the full path subtracts the free bytes from the file size. After the fast path, the index
 * and the parent records describe the imagined layout, not the file.
 */
#include "repair/inspection/compaction_estimate.h"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "messages/messages.h"
#include "messages/problems.h"
#include "pack/chunk_views.h"
#include "pack/format.h"
#include "pack/free_index.h"
#include "pack/pack_file.h"
#include "repair/chunk_relocation.h"
#include "repair/repair_progress.h"
#include "repair/repair_state.h"
#include "storage/chunk_storage.h"

namespace repair::inspection {

namespace {

// The index's half of removing the free chunk at offset (the chain on disk is left alone).
void Forget(pack::FreeIndex& index, uint64_t offset, const std::wstring& label) {
    index.Erase(index.Locate(offset, label));
}

// RemoveFreeChunksEndingAt on the index alone.
uint64_t TrimRunEndingAt(pack::FreeIndex& index, uint64_t end, const std::wstring& label) {
    // Each pass moves end down to the start of the free chunk below it. With free chunks at 850
    // (50 bytes) and 900 (100 bytes), an end of 1000 becomes 900, then 850.
    for (auto found = index.ChunkEndingAt(end); found; found = index.ChunkEndingAt(end)) {
        const uint64_t offset = *found;
        const std::optional<uint32_t> length = index.LengthAt(offset);
        // An entry that doesn't lie exactly below end stops the walk, so end falls on every pass
        // and the loop terminates.
        if (offset >= end || !length || offset + *length != end) break;
        Forget(index, offset, label);
        end = offset;
    }
    return end;
}

// MergeFreeChunk on the index alone: forward first, then backward, as far as a chunk length
// reaches.
void MergeInIndex(pack::FreeIndex& index, uint64_t offset, uint32_t length) {
    // The chunk at offset must already be in the index, since the steps below erase or resize its
    // entry.
    uint64_t begin = offset;
    uint64_t end = offset + length;
    for (auto next = index.LengthAt(end); next; next = index.LengthAt(end)) {
        const uint32_t size = *next;
        if (end + size - begin > pack::kMaxChunkLength) break;
        Forget(index, end, pack::kMergeFreeChunksStep);
        end += size;
    }
    for (auto previous = index.ChunkEndingAt(begin); previous;
         previous = index.ChunkEndingAt(begin)) {
        const uint64_t previousOffset = *previous;
        if (previousOffset >= begin || end - previousOffset > pack::kMaxChunkLength) break;
        // The lower chunk's entry survives a backward join, so the one at begin goes. A chunk at
        // 100 (40 bytes) with free neighbours at 140 (60) and 80 (20) ends as one entry at 80 of
        // 120 bytes.
        Forget(index, begin, pack::kMergeFreeChunksStep);
        begin = previousOffset;
    }
    if (begin == offset && end == offset + length) return;
    index.Resize(begin, static_cast<uint32_t>(end - begin));
}

// Fast compaction's loop, one move at a time, where every copy stays unwritten: a chunk's bytes
// are read where they lay before the phase.
void EstimateFast(pack::PackFile& pack, RepairState& state, RepairProgress& progress) {
    storage::ChunkStorage& storage = pack.Storage();
    pack::FreeIndex& index = pack.FreeSpace();
    progress.WriteLine(
        Messages::Problem(Messages::ProblemCode::FastCompaction).WithLength(state.newPackSize),
        LineKind::Phase);
    state.newPackSize = TrimRunEndingAt(index, pack::FileSizeOf(storage), L"pre-compact trim");
    // Where the bytes of a chunk "moved" there still lie.
    std::unordered_map<uint64_t, uint64_t> sourceOf;
    // Maps an offset in the imagined layout to the place in the file where those bytes can be
    // read; a chunk that hasn't moved maps to itself.
    auto bytesAt = [&](uint64_t offset) {
        const auto found = sourceOf.find(offset);
        return found == sourceOf.end() ? offset : found->second;
    };
    while (!state.parentOf.Empty()) {
        if (state.TakeStatusTurn()) {
            progress.WriteStatus(Messages::Format(Messages::CompactingNewSize, state.newPackSize));
        }
        const uint64_t highest = state.parentOf.Highest();
        const uint64_t source = bytesAt(highest);
        uint32_t length = 0;
        uint32_t tag = 0;
        {
            const storage::ChunkViewRef chunk =
                pack::MapChunkAt(storage, source, pack::Access::Read);
            length = pack::LengthOf(chunk);
            tag = pack::TagOf(chunk);
        }
        const std::optional<uint64_t> found = pack.FindFreeChunk(length);
        if (!found) {
            // The highest chunk fits nowhere and stays, so the pack ends right after it.
            state.newPackSize = highest + length;
            break;
        }
        const uint64_t destination = *found;
        const uint32_t freeLength = index.LengthAt(destination).value_or(length);
        Forget(index, destination, L"Allocate");
        // A chunk of 60 bytes put into a free chunk of 100 at 500 leaves 40 free bytes at 560,
        // which later moves may use.
        if (freeLength != length) {
            const uint64_t remainderOffset = destination + length;
            const uint32_t remainder = freeLength - length;
            index.LinkAtHead(remainderOffset, remainder);
            MergeInIndex(index, remainderOffset, remainder);
        }
        if (tag == pack::kTagPdir) RecordDirectoryAt(state, highest, destination);
        const RepairState::Location parent = state.ParentOf(highest);
        const uint64_t parentOffset = state.OffsetOf(parent);
        // The parent may itself have moved, so its imagined offset and the place of its bytes are
        // passed separately.
        CheckParent(pack, state, progress, highest, parentOffset, bytesAt(parentOffset));
        state.SetParent(destination, parent);
        state.parentOf.Erase(highest);
        // Carries over source, not highest: a chunk moved from 900 to 300 and then to 100 is still
        // read at 900.
        sourceOf[destination] = source;
        sourceOf.erase(highest);
        // The vacated space isn't added to the index because it was the pack's tail; free chunks
        // ending at highest drop off with it.
        state.newPackSize = TrimRunEndingAt(index, highest, L"compact trim");
    }
}

// Full compaction gathers every free byte at the end of the file and cuts it off; what stays
// is the header and every chunk in use, whatever the shuffles on the way.
void EstimateFull(pack::PackFile& pack, RepairState& state, RepairProgress& progress) {
    progress.WriteLine(
        Messages::Problem(Messages::ProblemCode::FullCompaction).WithLength(state.newPackSize),
        LineKind::Phase);
    progress.WriteLine(Messages::Problem(Messages::ProblemCode::FullCompactionNote),
                       LineKind::Phase);
    const pack::FreeIndex& index = pack.FreeSpace();
    uint64_t freeBytes = 0;
    for (const uint64_t offset : index.ChainOrder())
        freeBytes += index.LengthAt(offset).value_or(0);
    state.newPackSize = pack::FileSizeOf(pack.Storage()) - freeBytes;
}

}  // namespace

void EstimateCompaction(pack::PackFile& pack, RepairState& state, RepairProgress& progress) {
    if (state.fullCompaction) {
        EstimateFull(pack, state, progress);
    } else {
        EstimateFast(pack, state, progress);
    }
}

void EnterUncutContentHashes(pack::PackFile&, RepairState& state, RepairProgress& progress) {
    progress.SetStage(false);
    progress.WriteLine(
        Messages::Problem(Messages::ProblemCode::CompactionFinished).WithLength(state.newPackSize),
        LineKind::Phase);
}

PhaseRow CheckRow(const PhaseRow& row) {
    PhaseRow checked = row;
    // Both replacements belong together: cutting the file to the estimated length would lose
    // chunks that were never really moved.
    if (row.phase == Phase::Compaction) checked.run = EstimateCompaction;
    if (row.phase == Phase::ContentHashes) checked.enter = EnterUncutContentHashes;
    return checked;
}

}  // namespace repair::inspection
