// Fast compaction: shortens the file from its end. The highest chunk in use moves into a free
// chunk lower down that fits it exactly or with room to spare, its parent is pointed at the
// copy, and the free run behind the new end leaves the index. It never grows the file and
// stops at the first chunk for which nothing fits.
//
// The moves go in batches that make the one-at-a-time loop's decisions in its order, but write
// in three waits: first every allocation's and trim's chain surgery (and the remainders'
// prefixes), then every copy, then every parent's entry. Whatever part of a group reaches the
// file leaves it sound:
//  - the first group only writes links, free prefixes inside free chunks that still read at
//    their old length (the copy writes the new chunk's length), and the header's first free
//    offset: at worst free chunks off the chain, which the next run links in again;
//  - a copy goes into space that was free, with its remainder's prefix already on disk, and
//    nothing names it yet: at worst an orphan the next run frees;
//  - an entry only ever names a copy already on disk, and is written in the directory's
//    current place (a directory moved in the same batch gets its children's entries in its
//    copy, in a later wait than the entry naming that copy, so that the copy is still its old
//    place's twin while that entry may tear); old places are never written, so an entry not
//    yet rewritten names an intact chunk.
// A copy still to be written is never the source of another move in its batch: the batch ends
// there. Destinations lie below every source, so copies never overwrite one another's bytes.
#include "repair/compact_fast.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "messages/messages.h"
#include "pack/chunk_views.h"
#include "pack/format.h"
#include "pack/pack_file.h"
#include "repair/chunk_relocation.h"
#include "repair/repair_progress.h"
#include "repair/repair_state.h"
#include "storage/bytes.h"
#include "storage/chunk_storage.h"

namespace repair {

namespace {

struct Move {
    uint64_t from = 0;
    uint64_t to = 0;
    uint32_t length = 0;
    RepairState::Location parent = 0;
    // False for a move whose parent turned out to be no directory: its copy is written, as the
    // one-at-a-time loop writes it before it looks at the parent, but no entry.
    bool parentChecked = false;
};

class MoveBatch {
  public:
    MoveBatch(pack::PackFile& pack, RepairState& state) : pack_(pack), state_(state) {}

    bool Empty() const { return moves_.empty(); }
    size_t Size() const { return moves_.size(); }
    uint64_t Bytes() const { return bytes_; }
    bool IsDestination(uint64_t offset) const { return destinations_.count(offset) != 0; }
    // Where the bytes of the chunk at offset can be read now: a copy still to be written is
    // read at its source.
    uint64_t ReadAt(uint64_t offset) const {
        const auto found = destinations_.find(offset);
        return found == destinations_.end() ? offset : moves_[found->second].from;
    }

    Move& Add(uint64_t from, uint64_t to, uint32_t length) {
        destinations_.emplace(to, moves_.size());
        bytes_ += length;
        moves_.push_back({from, to, length, 0, false});
        return moves_.back();
    }

    // The copies, then the entries, each kind sharing one wait; the batch is empty afterwards.
    void Write() {
        storage::ChunkStorage& storage = pack_.Storage();
        // A copy's length that straddles a sector goes over the free chunk's in two steps, the
        // second after the copies' wait (see LengthStepAcrossSector).
        std::vector<const Move*> lengthsLeft;
        {
            storage::FlushGroup copies(storage);
            for (const Move& move : moves_) {
                const storage::ChunkViewRef source =
                    pack::MapChunkAt(storage, move.from, pack::Access::Read);
                const storage::ChunkViewRef copy =
                    pack::MapRegionAt(storage, move.to, move.length, pack::Access::Write);
                const uint32_t free = pack::LengthOf(copy);
                std::memcpy(copy.data(), source.data(), move.length);
                if (const auto step = pack::LengthStepAcrossSector(move.to, free, move.length)) {
                    pack::SetLengthOf(copy, *step);
                    lengthsLeft.push_back(&move);
                }
                copy.Flush();
            }
        }
        if (!lengthsLeft.empty()) {
            storage::FlushGroup lengths(storage);
            for (const Move* move : lengthsLeft) {
                pack::RewriteChunkLength(storage, move->to, move->length);
            }
        }
        // The parent's place now: where a directory moved in this batch is, its copy. An entry
        // in such a copy waits until the entry naming the copy is on disk: until then the copy
        // must stay byte for byte its old place, so that a torn entry naming it can be told
        // (see the content scan). So the entries go in rounds, the shallowest first.
        std::vector<size_t> depths(moves_.size(), 0);
        size_t deepest = 0;
        for (size_t i = 0; i < moves_.size(); ++i) {
            depths[i] = DepthOf(i);
            deepest = std::max(deepest, depths[i]);
        }
        for (size_t depth = 0; depth <= deepest; ++depth) {
            storage::FlushGroup entries(storage);
            for (size_t i = 0; i < moves_.size(); ++i) {
                const Move& move = moves_[i];
                if (!move.parentChecked || depths[i] != depth) continue;
                WriteParentEntry(pack_, state_.OffsetOf(move.parent), move.from, move.to);
            }
        }
        moves_.clear();
        destinations_.clear();
        bytes_ = 0;
    }

  private:
    // How many directories copied in this batch lie between the move's parent and a place
    // that is not: 0 when its parent did not move in the batch. A copy is never moved again
    // in its batch, so the chain ends.
    size_t DepthOf(size_t move) const {
        size_t depth = 0;
        for (auto found = destinations_.find(state_.OffsetOf(moves_[move].parent));
             found != destinations_.end();
             found = destinations_.find(state_.OffsetOf(moves_[found->second].parent))) {
            ++depth;
        }
        return depth;
    }

    pack::PackFile& pack_;
    RepairState& state_;
    std::vector<Move> moves_;
    std::unordered_map<uint64_t, size_t> destinations_;  // offset of a copy -> its move
    uint64_t bytes_ = 0;
};

// One move at a time, every write waited for before the next: the loop the batches must agree
// with, byte for byte and line for line (a test hook chooses it).
void CompactFastOneAtATime(pack::PackFile& pack, RepairState& state, RepairProgress& progress);

}  // namespace

void CompactFast(pack::PackFile& pack, RepairState& state, RepairProgress& progress) {
    CompactFast(pack, state, progress, FastCompactionBatch());
}

void CompactFast(pack::PackFile& pack, RepairState& state, RepairProgress& progress,
                 const FastCompactionBatch& bounds) {
    if (state.hooks.referencePaths) {
        CompactFastOneAtATime(pack, state, progress);
        return;
    }
    storage::ChunkStorage& storage = pack.Storage();
    progress.WriteLine(
        Messages::Problem(Messages::ProblemCode::FastCompaction).WithLength(state.newPackSize),
        LineKind::Phase);
    state.newPackSize =
        pack.RemoveFreeChunksEndingAt(pack::FileSizeOf(storage), L"pre-compact trim");

    MoveBatch batch(pack, state);
    const size_t movesPerBatch = bounds.moves == 0 ? 1 : bounds.moves;
    bool stopped = false;
    while (!stopped && !state.parentOf.Empty()) {
        // The last batch's three waits are behind it.
        state.SafePoint();
        try {
            storage::FlushGroup decisions(storage);
            while (!state.parentOf.Empty() && batch.Size() < movesPerBatch) {
                const uint64_t highest = state.parentOf.Highest();
                // Its bytes are not written yet: they go out, with the rest of the batch, first.
                if (batch.IsDestination(highest)) break;
                const storage::ChunkViewRef chunk =
                    pack::MapChunkAt(storage, highest, pack::Access::Read);
                const uint32_t length = pack::LengthOf(chunk);
                if (!batch.Empty() && batch.Bytes() + length > bounds.bytes) break;

                if (state.TakeStatusTurn()) {
                    progress.WriteStatus(
                        Messages::Format(Messages::CompactingNewSize, state.newPackSize));
                }
                // Only free space below the highest chunk is left in the index (the tail behind
                // it has been trimmed), so a chunk only ever moves downwards.
                const storage::ChunkViewRef space = pack.AllocateForCopy(length);
                if (!space) {
                    state.newPackSize = highest + length;
                    stopped = true;
                    break;
                }
                const uint64_t destination = pack::PositionOf(space);
                Move& move = batch.Add(highest, destination, length);

                // The copy will hold the chunk's bytes: its tag is the chunk's.
                RecordDirectoryMove(state, chunk, highest, destination);
                const RepairState::Location parent = state.ParentOf(highest);
                const uint64_t parentOffset = state.OffsetOf(parent);
                CheckParent(pack, state, progress, highest, parentOffset,
                            batch.ReadAt(parentOffset));
                move.parent = parent;
                move.parentChecked = true;
                state.SetParent(destination, parent);
                state.parentOf.Erase(highest);

                // The old copy lies at or behind the new end and is cut off with the file.
                state.newPackSize = pack.RemoveFreeChunksEndingAt(highest, L"compact trim");
            }
        } catch (...) {
            // What the one-at-a-time loop would have written before the failure goes out too.
            batch.Write();
            throw;
        }
        batch.Write();
    }
}

namespace {

void CompactFastOneAtATime(pack::PackFile& pack, RepairState& state, RepairProgress& progress) {
    storage::ChunkStorage& storage = pack.Storage();
    progress.WriteLine(
        Messages::Problem(Messages::ProblemCode::FastCompaction).WithLength(state.newPackSize),
        LineKind::Phase);
    state.newPackSize =
        pack.RemoveFreeChunksEndingAt(pack::FileSizeOf(storage), L"pre-compact trim");

    // Every pass removes one key and adds one, so the loop ends only when nothing fits.
    while (!state.parentOf.Empty()) {
        state.SafePoint();
        if (state.TakeStatusTurn()) {
            progress.WriteStatus(Messages::Format(Messages::CompactingNewSize, state.newPackSize));
        }
        const uint64_t highest = state.parentOf.Highest();
        const storage::ChunkViewRef chunk = pack::MapChunkAt(storage, highest, pack::Access::Read);
        const uint32_t length = pack::LengthOf(chunk);

        // Only free space below the highest chunk is left in the index (the tail behind it has
        // been trimmed), so a chunk only ever moves downwards.
        storage::ChunkViewRef copy = pack.Allocate(length, true);
        if (!copy) {
            state.newPackSize = highest + length;
            break;
        }
        const uint64_t destination = pack::PositionOf(copy);
        std::memcpy(copy.data(), chunk.data(), length);
        copy.Flush();

        RecordDirectoryMove(state, copy, highest, destination);
        const RepairState::Location parent =
            RepointParent(pack, state, progress, highest, destination);
        state.SetParent(destination, parent);
        state.parentOf.Erase(highest);

        // The old copy lies at or behind the new end and is cut off with the file.
        state.newPackSize = pack.RemoveFreeChunksEndingAt(highest, L"compact trim");
    }
}

}  // namespace

}  // namespace repair
