// The bookkeeping of a moved chunk, shared by fast and full compaction.
#include "repair/chunk_relocation.h"

#include "messages/messages.h"
#include "pack/chunk_views.h"
#include "pack/format.h"
#include "pack/pack_file.h"
#include "repair/phase_support.h"
#include "repair/repair_progress.h"
#include "repair/repair_state.h"
#include "storage/errors.h"

namespace repair {

// The tag is read from the copy, since the old place may already be overwritten. Files and free
// chunks have no location cell to move.
void RecordDirectoryMove(RepairState& state, const storage::ChunkViewRef& copy, uint64_t from,
                         uint64_t to) {
    if (pack::TagOf(copy) == pack::kTagPdir) RecordDirectoryAt(state, from, to);
}

// Both offsets share one cell. After a move from 4096 to 1024, a lookup by either finds the cell,
// and the cell now says 1024, so children holding it need no update of their own.
void RecordDirectoryAt(RepairState& state, uint64_t from, uint64_t to) {
    const RepairState::Location cell = state.LocationAt(from);
    state.directoryLocations.Set(to, cell);
    state.MoveLocation(cell, to);
}

RepairState::Location RepointParent(pack::PackFile& pack, RepairState& state,
                                    RepairProgress& progress, uint64_t oldOffset,
                                    uint64_t newOffset) {
    // Looked up through the cell the child holds: the parent's old offset may by now be the
    // place of another directory that moved there.
    const RepairState::Location location = state.ParentOf(oldOffset);
    const uint64_t parent = state.OffsetOf(location);
    // Parent 0 stands for the header: the moved chunk is the root, and no directory entry names
    // it.
    if (parent == 0) {
        pack.SetRootOffset(newOffset);
        pack.FlushHeader();
        return location;
    }
    const storage::ChunkViewRef directory =
        pack::MapChunkAt(pack.Storage(), parent, pack::Access::Write);
    // Tested before the entry is changed, so nothing is written into a chunk that is not a
    // directory.
    if (pack::TagOf(directory) != pack::kTagPdir) {
        EndConsoleLine(state);
        progress.WriteLine(Messages::Problem(Messages::ProblemCode::ParentNotDirectory)
                               .WithOffset(oldOffset)
                               .WithParent(parent),
                           LineKind::Phase);
        throw File::CorruptPackFile();
    }
    pack::SetEntryOffsetAt(directory, parent, oldOffset, newOffset);
    // Flushed before returning, because the caller may then give up the old place, which the entry
    // on disk must no longer name.
    directory.Flush();
    return location;
}

// Writes nothing to the pack, so a bad parent is found before any entry is changed. Where the
// parent's own copy is still pending, readAt differs from parent: the tag is taken from readAt
// while the problem line names parent.
void CheckParent(pack::PackFile& pack, RepairState& state, RepairProgress& progress,
                 uint64_t oldOffset, uint64_t parent, uint64_t readAt) {
    if (parent == 0) return;
    const storage::ChunkViewRef directory =
        pack::MapChunkAt(pack.Storage(), readAt, pack::Access::Read);
    if (pack::TagOf(directory) == pack::kTagPdir) return;
    EndConsoleLine(state);
    progress.WriteLine(Messages::Problem(Messages::ProblemCode::ParentNotDirectory)
                           .WithOffset(oldOffset)
                           .WithParent(parent),
                       LineKind::Phase);
    throw File::CorruptPackFile();
}

// Does not test the parent's tag again, so CheckParent must have passed for this chunk. The parent
// is not looked up in the state either: the caller passes the offset where the directory's bytes
// lie at the time of this write.
void WriteParentEntry(pack::PackFile& pack, uint64_t parent, uint64_t oldOffset,
                      uint64_t newOffset) {
    if (parent == 0) {
        pack.SetRootOffset(newOffset);
        pack.FlushHeader();
        return;
    }
    const storage::ChunkViewRef directory =
        pack::MapChunkAt(pack.Storage(), parent, pack::Access::Write);
    pack::SetEntryOffsetAt(directory, parent, oldOffset, newOffset);
    directory.Flush();
}

}  // namespace repair
