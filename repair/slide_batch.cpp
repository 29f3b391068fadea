// Full compaction's batches of slides. A batch only takes chunks whose copies land on bytes
// that were free before it began, so no write of the batch needs another write of it on disk
// first, except along the five waits in their order; and it makes the same changes to the
// free index, the chain's head and the working state that the one-chunk splits would, so the
// compaction goes on from the same place either way.
#include "repair/slide_batch.h"

#include <cstring>
#include <optional>

#include "pack/chunk_views.h"
#include "pack/format.h"
#include "pack/pack_file.h"
#include "repair/chunk_relocation.h"
#include "repair/repair_state.h"
#include "storage/chunk_storage.h"

namespace repair {

namespace {

// A batch's bounds: what its plan holds in memory, and how long the compaction goes without a
// status line while it writes.
constexpr size_t kMostMoves = 1u << 16;
constexpr uint64_t kMostBytes = 64u << 20;

struct ChunkPrefix {
    uint32_t tag = 0;
    uint32_t length = 0;
};

// The prefix of the chunk at offset when the whole chunk lies inside the file.
std::optional<ChunkPrefix> WholeChunkAt(storage::ChunkStorage& storage, uint64_t offset,
                                        uint64_t fileSize) {
    if (offset > fileSize || fileSize - offset < pack::kPrefixSize) return std::nullopt;
    const storage::ChunkViewRef prefix =
        pack::MapRegionAt(storage, offset, pack::kPrefixSize, false);
    const ChunkPrefix found{pack::TagOf(prefix), pack::LengthOf(prefix)};
    if (found.length < pack::kPrefixSize || found.length > fileSize - offset) return std::nullopt;
    return found;
}

}  // namespace

SlideBatch PlanSlideBatch(pack::PackFile& pack, RepairState& state, const pack::FreeRun& run) {
    SlideBatch batch;
    // A run of several free chunks is consumed piece by piece, which a batch does not lay out.
    if (run.pieces.size() != 1 || run.Length() > pack::kMaxChunkLength) return batch;
    storage::ChunkStorage& storage = pack.Storage();
    const uint64_t fileSize = pack::FileSizeOf(storage);
    const uint64_t runLength = run.Length();
    batch.runBegin = run.begin;
    batch.runLength = static_cast<uint32_t>(runLength);

    uint64_t placed = 0;
    uint64_t crossed = 0;  // bytes of the crossed free chunks up to the last move
    uint64_t at = run.end;
    uint64_t checkedParent = 0;
    // Where each move's crossed free chunks begin, to take a move back with them.
    std::vector<std::pair<size_t, uint64_t>> marks;
    std::vector<uint64_t> pending;  // free chunks behind the last move so far
    uint64_t pendingBytes = 0;
    while (at < fileSize && batch.moves.size() < kMostMoves && placed < kMostBytes) {
        if (pack.FreeSpace().Contains(at)) {
            // Free chunks between old places join the run as the one-chunk passes reach them,
            // whole only while the run stays within a chunk length.
            const pack::FreeRun hole = pack.FreeSpace().RunFrom(at, fileSize);
            if (!hole.sound || hole.pieces.empty() || hole.end > fileSize) break;
            for (const pack::FreePiece& piece : hole.pieces) pending.push_back(piece.offset);
            pendingBytes += hole.Length();
            at = hole.end;
            if (runLength + crossed + pendingBytes > pack::kMaxChunkLength) break;
            continue;
        }
        if (!state.parentOf.Contains(at)) break;
        const std::optional<ChunkPrefix> chunk = WholeChunkAt(storage, at, fileSize);
        if (!chunk || chunk->length < pack::free_chunk::kPrefixSize) break;
        // Every copy must leave room for the remainder's free chunk inside the run; each
        // one-chunk pass then sees a run at least this long and splits it.
        if (placed + chunk->length + pack::kMinimumRemainder > runLength) break;

        const uint64_t parent = state.OffsetOf(state.ParentOf(at));
        if (parent != 0 && parent != checkedParent) {
            if (parent >= run.begin && parent < run.end) break;
            const std::optional<ChunkPrefix> directory = WholeChunkAt(storage, parent, fileSize);
            // A parent that is no directory ends the run with its line on its own pass.
            if (!directory || directory->tag != pack::kTagPdir) break;
            checkedParent = parent;
        }
        marks.emplace_back(batch.crossedHoles.size(), crossed);
        batch.crossedHoles.insert(batch.crossedHoles.end(), pending.begin(), pending.end());
        crossed += pendingBytes;
        pending.clear();
        pendingBytes = 0;
        batch.moves.push_back({at, run.begin + placed, chunk->length});
        placed += chunk->length;
        at += chunk->length;
    }
    // The free chunks right behind the last old place merge with it on the last pass; when
    // the whole would not fit one chunk length, the passes would merge otherwise, so that
    // move is left to them (the free chunks in front of it were within the length).
    if (!pending.empty() && runLength + crossed + pendingBytes > pack::kMaxChunkLength &&
        !batch.moves.empty()) {
        batch.moves.pop_back();
        batch.crossedHoles.resize(marks.back().first);
        crossed = marks.back().second;
    }
    if (!batch.moves.empty()) {
        const SlideMove& last = batch.moves.back();
        batch.releasedEnd = last.from + last.length;
    }
    return batch;
}

void MoveSlideBatch(pack::PackFile& pack, RepairState& state, RepairProgress& progress,
                    const SlideBatch& batch) {
    storage::ChunkStorage& storage = pack.Storage();
    const uint64_t runBegin = batch.runBegin;
    const SlideMove& last = batch.moves.back();
    const uint64_t remainder = last.to + last.length;

    {
        // Off the chain, with free prefixes at every later copy's place and at the remainder:
        // the run's own length still hides them all.
        storage::FlushGroup layout(storage);
        pack.RemoveFreeChunk(runBegin, L"full compact exact");
        for (size_t i = 1; i < batch.moves.size(); ++i) {
            pack::FreePrefixView place = pack::FreePrefixView::Map(storage, batch.moves[i].to);
            place.Write(batch.moves[i].length, 0);
            place.Flush();
        }
        pack::FreePrefixView rest = pack::FreePrefixView::Map(storage, remainder);
        rest.Write(static_cast<uint32_t>(runBegin + batch.runLength - remainder), 0);
        rest.Flush();
    }
    {
        // One 4-byte write: the run now reads as free chunks of the copies' lengths.
        storage::FlushGroup cut(storage);
        pack::RewriteChunkLength(storage, runBegin, batch.moves.front().length);
    }
    {
        // A copy only ever replaces a free prefix of its own length, so any of them may reach
        // the file first; until its parent names it, a copy is a chunk nobody refers to.
        storage::FlushGroup copies(storage);
        for (const SlideMove& move : batch.moves) {
            const storage::ChunkViewRef source =
                pack::MapRegionAt(storage, move.from, move.length, false);
            const storage::ChunkViewRef copy =
                pack::MapRegionAt(storage, move.to, move.length, true);
            std::memcpy(copy.data(), source.data(), move.length);
            copy.Flush();
        }
    }
    {
        // Directories first: a parent moved in this batch takes its children's new offsets in
        // its copy, the one its own parent is about to name. Every old place stays as it was,
        // so a parent whose entry has not reached the file still names a complete chunk.
        storage::FlushGroup parents(storage);
        for (const SlideMove& move : batch.moves) {
            const storage::ChunkViewRef copy =
                pack::MapRegionAt(storage, move.to, pack::kPrefixSize, false);
            RecordDirectoryMove(state, copy, move.from, move.to);
        }
        for (const SlideMove& move : batch.moves) {
            RepointParent(pack, state, progress, move.from, move.to);
            state.parentOf.Erase(move.from);
        }
    }
    {
        // Nothing names the old places any more: the remainder grows over them, as each split's
        // freed place would have joined it, and then over the free chunks behind them.
        storage::FlushGroup release(storage);
        for (const uint64_t hole : batch.crossedHoles) pack.RemoveFreeChunk(hole, L"MFC");
        const auto freed = static_cast<uint32_t>(batch.releasedEnd - remainder);
        const pack::FreePrefixView rest = pack::FreePrefixView::Map(storage, remainder);
        pack.CreateFreeChunk(remainder, freed, rest.Bytes());
        rest.Flush();
        pack.SetFirstFreeOffset(remainder);
        pack.FlushHeader();
        pack.MergeFreeChunk(remainder, freed);
    }
}

}  // namespace repair
