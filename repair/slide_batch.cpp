// Full compaction's batches of slides. A batch only takes chunks whose copies land on bytes
// that were free before it began, so no write of the batch needs another write of it on disk
// first, except along the five waits in their order; and it makes the same changes to the
// free index, the chain's head and the working state that the one-chunk splits would, so the
// compaction goes on from the same place either way.
#include "repair/slide_batch.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pack/chunk_views.h"
#include "pack/format.h"
#include "pack/pack_file.h"
#include "repair/chunk_copy.h"
#include "repair/chunk_relocation.h"
#include "repair/repair_state.h"
#include "storage/chunk_storage.h"

namespace repair {

namespace {

// A batch's bounds: what its plan holds in memory, and how long the compaction goes without a
// status line while it writes.
constexpr size_t kMostMoves = 1u << 16;
constexpr uint64_t kMostBytes = 64u << 20;

constexpr uint32_t kReadWindow = 1u << 20;

struct ChunkPrefix {
    uint32_t tag = 0;
    uint32_t length = 0;
};

// Reads chunk prefixes through one read-only window at a time, moved on as the walk passes
// its end, instead of a view for every chunk.
class PrefixReader {
  public:
    PrefixReader(storage::ChunkStorage& storage, uint64_t fileSize)
        : storage_(storage), fileSize_(fileSize) {}

    // The prefix of the chunk at offset when the whole chunk lies inside the file.
    std::optional<ChunkPrefix> WholeChunkAt(uint64_t offset) {
        if (offset > fileSize_ || fileSize_ - offset < pack::kPrefixSize) return std::nullopt;
        if (!window_ || offset < begin_ || offset + pack::kPrefixSize > end_) {
            const uint64_t size = std::min<uint64_t>(kReadWindow, fileSize_ - offset);
            window_.Reset();
            window_ = pack::MapRegionAt(storage_, offset, static_cast<uint32_t>(size),
                                        pack::Access::Read);
            begin_ = offset;
            end_ = offset + size;
        }
        const ChunkPrefix found{pack::TagAt(window_, offset), pack::LengthAt(window_, offset)};
        if (found.length < pack::kPrefixSize || found.length > fileSize_ - offset) {
            return std::nullopt;
        }
        return found;
    }

  private:
    storage::ChunkStorage& storage_;
    const uint64_t fileSize_;
    storage::ChunkViewRef window_;
    uint64_t begin_ = 0;
    uint64_t end_ = 0;
};

// The parents' entries, rewritten through one view and one flush for directories that lie
// close together: the moves of a batch share few parents, and those mostly sit near one
// another. A parent that is no directory (the plan leaves none) is left to RepointParent,
// which ends the run with its line.
void RepointParents(pack::PackFile& pack, RepairState& state, RepairProgress& progress,
                    const std::vector<SlideMove>& moves) {
    struct Repoint {
        uint64_t parent;
        size_t move;
    };
    std::vector<Repoint> byParent;
    byParent.reserve(moves.size());
    for (size_t i = 0; i < moves.size(); ++i) {
        byParent.push_back({state.OffsetOf(state.ParentOf(moves[i].from)), i});
    }
    std::stable_sort(byParent.begin(), byParent.end(),
                     [](const Repoint& a, const Repoint& b) { return a.parent < b.parent; });

    storage::ChunkStorage& storage = pack.Storage();
    PrefixReader directories(storage, pack::FileSizeOf(storage));
    bool rootMoved = false;
    for (size_t i = 0; i < byParent.size();) {
        const uint64_t first = byParent[i].parent;
        if (first == 0) {
            pack.SetRootOffset(moves[byParent[i].move].to);
            rootMoved = true;
            ++i;
            continue;
        }
        // The directories from first on that fit one span with it.
        uint64_t spanEnd = first;
        size_t end = i;
        while (end < byParent.size()) {
            const uint64_t parent = byParent[end].parent;
            const std::optional<ChunkPrefix> directory = directories.WholeChunkAt(parent);
            if (!directory || directory->tag != pack::kTagPdir) {
                if (end == i) {
                    const SlideMove& move = moves[byParent[i].move];
                    RepointParent(pack, state, progress, move.from, move.to);
                    end = i + 1;
                }
                break;
            }
            if (parent + directory->length - first > kReadWindow && end > i) break;
            spanEnd = std::max(spanEnd, parent + directory->length);
            while (end < byParent.size() && byParent[end].parent == parent) ++end;
        }
        if (spanEnd > first) {
            const storage::ChunkViewRef span = pack::MapRegionAt(
                storage, first, static_cast<uint32_t>(spanEnd - first), pack::Access::Write);
            for (size_t k = i; k < end; ++k) {
                const SlideMove& move = moves[byParent[k].move];
                pack::SetEntryOffsetAt(span, byParent[k].parent, move.from, move.to);
            }
            span.Flush();
        }
        i = end;
    }
    if (rootMoved) pack.FlushHeader();
    for (const SlideMove& move : moves) state.parentOf.Erase(move.from);
}

// The moves split by how many copies of this batch lie between each one's parent and a place
// that did not move in it; the copies are at their new places in the state already.
std::vector<std::vector<SlideMove>> RoundsByDepth(const RepairState& state,
                                                  const std::vector<SlideMove>& moves) {
    std::unordered_map<uint64_t, size_t> byDestination;
    for (size_t i = 0; i < moves.size(); ++i) byDestination.emplace(moves[i].to, i);
    std::vector<std::vector<SlideMove>> rounds;
    for (const SlideMove& move : moves) {
        size_t depth = 0;
        // A copy is never moved again in its batch, so the chain ends.
        for (auto found = byDestination.find(state.OffsetOf(state.ParentOf(move.from)));
             found != byDestination.end();
             found =
                 byDestination.find(state.OffsetOf(state.ParentOf(moves[found->second].from)))) {
            ++depth;
        }
        if (rounds.size() <= depth) rounds.resize(depth + 1);
        rounds[depth].push_back(move);
    }
    return rounds;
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
    std::unordered_set<uint64_t> checkedParents;
    PrefixReader chunks(storage, fileSize);
    // Parents through a window of their own, so that the walk's window stays where it is.
    PrefixReader parents(storage, fileSize);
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
        const std::optional<ChunkPrefix> chunk = chunks.WholeChunkAt(at);
        if (!chunk || chunk->length < pack::free_chunk::kPrefixSize) break;
        // Every copy must leave room for the remainder's free chunk inside the run; each
        // one-chunk pass then sees a run at least this long and splits it.
        if (placed + chunk->length + pack::kMinimumRemainder > runLength) break;

        const uint64_t parent = state.OffsetOf(state.ParentOf(at));
        if (parent != 0 && checkedParents.count(parent) == 0) {
            if (parent >= run.begin && parent < run.end) break;
            // A parent that is no directory ends the run with its line on its own pass.
            const std::optional<ChunkPrefix> directory = parents.WholeChunkAt(parent);
            if (!directory || directory->tag != pack::kTagPdir) break;
            checkedParents.insert(parent);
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
    const auto placed = static_cast<uint32_t>(remainder - runBegin);
    // The copies' places and the remainder's prefix, through one view.
    const storage::ChunkViewRef front = pack::MapRegionAt(
        storage, runBegin, placed + pack::free_chunk::kPrefixSize, pack::Access::Write);

    {
        // Off the chain, with free prefixes at every later copy's place and at the remainder:
        // the run's own length still hides them all.
        storage::FlushGroup layout(storage);
        pack.RemoveFreeChunk(runBegin, L"full compact exact");
        for (size_t i = 1; i < batch.moves.size(); ++i) {
            pack::WriteFreePrefixAt(front, batch.moves[i].to, batch.moves[i].length, 0);
        }
        pack::WriteFreePrefixAt(front, remainder,
                                static_cast<uint32_t>(runBegin + batch.runLength - remainder), 0);
        front.Flush();
    }
    if (const auto step = pack::LengthStepAcrossSector(runBegin, pack::LengthOf(front),
                                                       batch.moves.front().length)) {
        storage::FlushGroup half(storage);
        pack::StoreChunkLength(front, *step);
    }
    {
        // One 4-byte write: the run now reads as free chunks of the copies' lengths.
        storage::FlushGroup cut(storage);
        pack::StoreChunkLength(front, batch.moves.front().length);
    }
    {
        // A copy only ever replaces a free prefix of its own length, so any of them may reach
        // the file first; until its parent names it, a copy is a chunk nobody refers to.
        storage::FlushGroup copies(storage);
        for (size_t i = 0; i < batch.moves.size();) {
            // The old places between two crossed free chunks lie one behind another.
            size_t end = i + 1;
            while (end < batch.moves.size() &&
                   batch.moves[end].from ==
                       batch.moves[end - 1].from + batch.moves[end - 1].length) {
                ++end;
            }
            const uint64_t from = batch.moves[i].from;
            const auto length = static_cast<uint32_t>(batch.moves[end - 1].from +
                                                      batch.moves[end - 1].length - from);
            CopyWithinFile(storage, from, length, front.data() + (batch.moves[i].to - runBegin));
            i = end;
        }
        front.Flush(0, placed);
    }
    // Directories first: a parent moved in this batch takes its children's new offsets in its
    // copy, the one its own parent names. Every old place stays as it was, so a parent whose
    // entry has not reached the file still names a complete chunk. The entries in a copy wait
    // until the entry naming the copy is on disk: until then the copy stays its old place's
    // twin, so that a torn entry naming it can be told (see the content scan). So the entries
    // go in rounds, the shallowest first; mostly there is one.
    for (const SlideMove& move : batch.moves) {
        if (pack::TagAt(front, move.to) == pack::kTagPdir) {
            RecordDirectoryAt(state, move.from, move.to);
        }
    }
    for (const std::vector<SlideMove>& round : RoundsByDepth(state, batch.moves)) {
        storage::FlushGroup parents(storage);
        RepointParents(pack, state, progress, round);
    }
    {
        // Nothing names the old places any more: the remainder grows over them and the free
        // chunks crossed between them, as each split's freed place would have joined it, and
        // then over the free chunks behind the last.
        storage::FlushGroup release(storage);
        for (const uint64_t hole : batch.crossedHoles)
            pack.RemoveFreeChunk(hole, pack::kMergeFreeChunksStep);
        const auto freed = static_cast<uint32_t>(batch.releasedEnd - remainder);
        pack.CreateFreeChunk(remainder, freed, front);
        front.Flush(placed, pack::free_chunk::kPrefixSize);
        pack.SetFirstFreeOffset(remainder);
        pack.FlushHeader();
        pack.MergeFreeChunk(remainder, freed);
    }
}

}  // namespace repair
