// Full compaction: removes every free byte from the file by sliding chunks down from the
// front. The run of free chunks at the lowest free offset takes the chunk behind it when that
// chunk fits exactly or leaves room for a free remainder; otherwise the chunk moves out of the
// way to wherever Allocate finds room, the file growing if need be, and its old place lengthens
// the run. Every write is ordered so that after each flush the file is still a gapless chunk
// sequence in which every entry names a complete chunk.
#include "repair/compact_full.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

#include "messages/messages.h"
#include "pack/chunk_views.h"
#include "pack/format.h"
#include "pack/pack_file.h"
#include "repair/chunk_copy.h"
#include "repair/chunk_relocation.h"
#include "repair/phase_support.h"
#include "repair/repair_progress.h"
#include "repair/repair_state.h"
#include "repair/slide_batch.h"
#include "storage/errors.h"

namespace repair {

namespace {

using pack::kMaxChunkLength;

using pack::FreePiece;
using pack::FreeRun;

// A remainder's prefix that overlaps the prefix of a consumed chunk starting at s ends before
// s + 31 (two prefixes less one byte), so a free chunk placed at s + 31 is clear of it.
constexpr uint32_t kPastOverlappedPrefix = 2 * pack::free_chunk::kPrefixSize - 1;
// The shortest last consumed chunk that can keep a free chunk of its own at that place.
constexpr uint32_t kShortestSplitTail = kPastOverlappedPrefix + pack::free_chunk::kPrefixSize;
// Shuffles allowed in a row: this many per chunk in use, plus a margin for a small tree.
constexpr uint64_t kShufflesPerChunk = 4;
constexpr uint64_t kShuffleMargin = 64;

struct Counters {
    uint64_t chunksDone = 0;
    uint64_t chunksTotal = 0;
    uint64_t bytesDone = 0;
    uint64_t shuffles = 0;
    // Shuffles since a chunk was last put in its final place; bounds the loop whatever happens.
    uint64_t shufflesInARow = 0;
};

void SendStatus(pack::PackFile& pack, RepairProgress& progress, const Counters& counters) {
    progress.WriteStatus(Messages::Format(Messages::CompactingProgress, counters.chunksDone,
                                          counters.chunksTotal, counters.bytesDone,
                                          pack::FileSizeOf(pack.Storage()), counters.shuffles));
}

// The run of free chunks from the lowest free offset, as far as the file goes.
FreeRun CollectRun(pack::PackFile& pack, const RepairState& state) {
    const pack::FreeIndex& index = pack.FreeSpace();
    const std::optional<uint64_t> lowest = index.LowestOffset();
    if (!lowest) FailCorruptPack(state);
    const FreeRun run = index.RunFrom(*lowest, pack::FileSizeOf(pack.Storage()));
    if (!run.sound || run.pieces.empty()) FailCorruptPack(state);
    return run;
}

[[noreturn]] void FailTooLarge(const RepairState& state, RepairProgress& progress, uint64_t offset,
                               uint32_t length) {
    EndConsoleLine(state);
    progress.WriteLine(Messages::Problem(Messages::ProblemCode::ChunkTooLarge)
                           .WithOffset(offset)
                           .WithLength(length),
                       LineKind::Phase);
    throw File::CompactionFailed();
}

// Writes a free-chunk prefix into the index and the chain at its head, through its own small
// view: the chunk's bytes around it are not touched.
void LinkFreeChunk(pack::PackFile& pack, uint64_t offset, uint32_t length) {
    const pack::FreePrefixView prefix = pack::FreePrefixView::Map(pack.Storage(), offset);
    pack.CreateFreeChunk(offset, length, prefix.Chunk());
    prefix.Flush();
    pack.SetFirstFreeOffset(offset);
    pack.FlushHeader();
}

// True when a free-chunk prefix written at remainder would overlap the prefix of one of the
// consumed chunks (other than the first, at the front, and one that starts exactly there).
bool RemainderOverlapsPrefix(const std::vector<FreePiece>& consumed, uint64_t remainder) {
    for (size_t i = 1; i < consumed.size(); ++i) {
        const uint64_t start = consumed[i].offset;
        if (start != remainder && start < remainder + pack::free_chunk::kPrefixSize &&
            remainder < start + pack::free_chunk::kPrefixSize) {
            return true;
        }
    }
    return false;
}

// Split: the chunk of length n goes to the front of the run and the rest of the consumed free
// chunks becomes a free remainder behind it. Returns the destination view of n bytes.
storage::ChunkViewRef SplitRun(pack::PackFile& pack, const RepairState& state,
                               RepairProgress& progress, const FreeRun& run,
                               uint64_t blockingOffset, uint32_t n) {
    storage::ChunkStorage& storage = pack.Storage();
    const uint64_t f0 = run.begin;

    // Take free chunks off the front of the run until they leave room for a remainder. Until
    // their bytes are written these are only changes of links.
    std::vector<FreePiece> consumed;
    uint64_t sum = 0;
    for (const FreePiece& piece : run.pieces) {
        sum += piece.length;
        consumed.push_back(piece);
        pack.RemoveFreeChunk(piece.offset, L"full compact exact");
        if (sum >= uint64_t{n} + pack::kMinimumRemainder) break;
    }
    const uint64_t last = consumed.back().offset;
    const uint32_t lastLength = consumed.back().length;
    const uint64_t remainderAt = f0 + n;
    uint64_t remainderEnd = f0 + sum;

    storage::ChunkViewRef destination;
    if (RemainderOverlapsPrefix(consumed, remainderAt)) {
        if (sum <= kMaxChunkLength) {
            // The consumed chunks first read as one free chunk, which hides the prefix that the
            // remainder's prefix is about to overwrite.
            destination = pack::MapRegionAt(storage, f0, n, pack::Access::Write);
            pack::StoreChunkLength(destination, static_cast<uint32_t>(sum));
        } else if (lastLength < kShortestSplitTail ||
                   sum - lastLength + kPastOverlappedPrefix > kMaxChunkLength) {
            FailTooLarge(state, progress, blockingOffset, n);
        } else {
            // Too long to read as one chunk: the last consumed chunk keeps its end as a free chunk
            // of its own at last + 31, and the front one reaches up to it. The remainder then
            // ends at last + 31, which lies at least 16 bytes behind its prefix.
            const uint64_t tail = last + kPastOverlappedPrefix;
            const uint32_t tailLength = lastLength - kPastOverlappedPrefix;
            {
                pack::FreePrefixView tailPrefix = pack::FreePrefixView::Map(storage, tail);
                tailPrefix.Write(tailLength, 0);
                tailPrefix.Flush();
            }
            destination = pack::MapRegionAt(storage, f0, n, pack::Access::Write);
            pack::StoreChunkLength(destination,
                                   static_cast<uint32_t>(sum - lastLength + kPastOverlappedPrefix));
            // Entered into the index and the chain, so it is never taken for a chunk in use.
            LinkFreeChunk(pack, tail, tailLength);
            remainderEnd = tail;
        }
    } else {
        destination = pack::MapRegionAt(storage, f0, n, pack::Access::Write);
        if (remainderEnd - remainderAt > kMaxChunkLength) {
            // One remainder could not say its length: the last consumed chunk, whose prefix
            // lies at least 16 bytes behind the remainder's, stays a free chunk of its own.
            LinkFreeChunk(pack, last, lastLength);
            remainderEnd = last;
        }
    }

    const pack::FreePrefixView remainder = pack::FreePrefixView::Map(storage, remainderAt);
    pack.CreateFreeChunk(remainderAt, static_cast<uint32_t>(remainderEnd - remainderAt),
                         remainder.Chunk());
    remainder.Flush();
    if (const auto step = pack::LengthStepAcrossSector(f0, pack::LengthOf(destination), n)) {
        pack::StoreChunkLength(destination, *step);
    }
    storage.ResizeChunk(destination.get(), n);
    pack.SetFirstFreeOffset(remainderAt);
    pack.FlushHeader();
    return destination;
}

// Moves the blocking chunk into the destination and points its parent (or the header) there.
void MoveChunk(pack::PackFile& pack, RepairState& state, RepairProgress& progress,
               storage::ChunkViewRef chunk, const storage::ChunkViewRef& destination,
               uint64_t runBegin) {
    const uint64_t from = pack::PositionOf(chunk);
    const uint64_t to = pack::PositionOf(destination);
    const uint32_t n = destination.size();
    CopyWithinFile(pack.Storage(), from, n, destination.data());
    destination.Flush();

    RecordDirectoryMove(state, destination, from, to);
    const RepairState::Location parent = RepointParent(pack, state, progress, from, to);
    state.parentOf.Erase(from);
    // A chunk placed at the front of the run is in its final place and leaves the map.
    if (to != runBegin) state.SetParent(to, parent);
    pack.FreeChunk(std::move(chunk));
}

// A run too long to merge into one free chunk may hold a free chunk of exactly n bytes behind
// its first: Allocate would put the chunk there, its old place could not join the run, and the
// next pass would move it back. Such a chunk (within 45 bytes of the 32-bit limit) cannot be
// compacted.
bool WouldTradePlacesInRun(pack::PackFile& pack, const FreeRun& run, uint32_t n) {
    if (run.Length() <= kMaxChunkLength) return false;
    const std::optional<uint64_t> found = pack.FindFreeChunk(n);
    return found && *found > run.begin && *found < run.end;
}

}  // namespace

void CompactFull(pack::PackFile& pack, RepairState& state, RepairProgress& progress) {
    storage::ChunkStorage& storage = pack.Storage();
    progress.WriteLine(
        Messages::Problem(Messages::ProblemCode::FullCompaction).WithLength(state.newPackSize),
        LineKind::Phase);
    progress.WriteLine(Messages::Problem(Messages::ProblemCode::FullCompactionNote),
                       LineKind::Phase);
    // The compaction takes free chunks in file order; a caller that did not ask the index to
    // keep that order gets it built here from the index itself.
    pack.FreeSpace().KeepOffsetsOrdered(true);

    Counters counters;
    counters.chunksTotal = state.entriesFound;
    counters.chunksDone = state.entriesFound;
    counters.bytesDone = state.newPackSize;
    const std::optional<uint64_t> lowestFree = pack.FreeSpace().LowestOffset();
    if (!pack.FreeSpace().Empty() && lowestFree) {
        counters.bytesDone = 0;
        counters.chunksDone = state.parentOf.CountBelow(*lowestFree);
    }
    progress.SetStage(true);

    while (!pack.FreeSpace().Empty()) {
        // Each pass's moves have been waited for by the time the next begins.
        state.SafePoint();
        if (state.TakeStatusTurn()) {
            SendStatus(pack, progress, counters);
            progress.SetProgress(Fraction(counters.chunksDone, counters.chunksTotal));
        }
        const FreeRun run = CollectRun(pack, state);
        const uint64_t fileSize = pack::FileSizeOf(storage);
        if (run.end > fileSize) FailCorruptPack(state);
        if (run.end == fileSize) {
            state.newPackSize = pack.RemoveFreeChunksEndingAt(fileSize, L"full compact");
            continue;
        }

        storage::ChunkViewRef chunk = pack::MapChunkAt(storage, run.end, pack::Access::Write);
        if (chunk.size() < pack::kPrefixSize) FailCorruptPack(state);
        const uint32_t n = pack::LengthOf(chunk);
        if (!state.parentOf.Contains(run.end)) {
            // Nothing refers to it: an orphan, or free space the index does not know. Freed, it
            // joins the run, and the compaction goes on without it.
            pack.FreeChunk(std::move(chunk));
            continue;
        }

        storage::ChunkViewRef destination;
        const uint64_t runLength = run.Length();
        if (n == runLength) {
            ++counters.chunksDone;
            counters.shufflesInARow = 0;
            for (const FreePiece& piece : run.pieces) {
                pack.RemoveFreeChunk(piece.offset, L"full compact exact");
            }
            destination = pack::MapRegionAt(storage, run.begin, n, pack::Access::Write);
            counters.bytesDone = run.begin + n;
        } else if (uint64_t{n} + pack::kMinimumRemainder > runLength) {
            ++counters.shuffles;
            // Each shuffle lengthens the run by the moved chunk, so a placement comes after a
            // bounded number of them; only a pack whose free chunks cannot merge (runs near
            // the 32-bit limit) could otherwise trade places without end.
            if (++counters.shufflesInARow >
                    kShufflesPerChunk * state.parentOf.Size() + kShuffleMargin ||
                WouldTradePlacesInRun(pack, run, n)) {
                FailTooLarge(state, progress, run.end, n);
            }
            destination = pack.Allocate(n, false);
            if (pack::PositionOf(destination) == run.begin) {
                counters.shufflesInARow = 0;
            }
        } else {
            if (!state.hooks.referencePaths) {
                const SlideBatch batch = PlanSlideBatch(pack, state, run);
                if (!batch.moves.empty()) {
                    chunk.Reset();
                    // The status each one-chunk pass would have sent at its start.
                    for (size_t i = 0; i < batch.moves.size(); ++i) {
                        if (i > 0 && state.TakeStatusTurn()) {
                            SendStatus(pack, progress, counters);
                            progress.SetProgress(
                                Fraction(counters.chunksDone, counters.chunksTotal));
                        }
                        ++counters.chunksDone;
                        counters.bytesDone = batch.moves[i].to + batch.moves[i].length;
                    }
                    counters.shufflesInARow = 0;
                    MoveSlideBatch(pack, state, progress, batch);
                    continue;
                }
            }
            ++counters.chunksDone;
            counters.shufflesInARow = 0;
            destination = SplitRun(pack, state, progress, run, run.end, n);
            counters.bytesDone = run.begin + n;
        }
        MoveChunk(pack, state, progress, std::move(chunk), destination, run.begin);
    }
    SendStatus(pack, progress, counters);
}

}  // namespace repair
