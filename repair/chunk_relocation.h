// What both compactions update after copying a chunk in use to a new offset: the shared cell
// of a directory's locations, and the entry of the chunk's parent directory (or the header's
// root offset, for the root) that must name the copy before the old place is given up.
#pragma once

#include <cstdint>

#include "repair/repair_state.h"

namespace storage {
class ChunkViewRef;
}
namespace pack {
class PackFile;
}

namespace repair {

class RepairProgress;

// When the copy at to is a directory, every offset it has had now leads to to.
void RecordDirectoryMove(RepairState& state, const storage::ChunkViewRef& copy, uint64_t from,
                         uint64_t to);
// The same for a copy known to be a directory.
void RecordDirectoryAt(RepairState& state, uint64_t from, uint64_t to);

// Points the parent of the chunk that was at oldOffset at newOffset and flushes it; returns
// the parent's location, for the chunk's new key. A parent that is no directory ends the run
// with File::CorruptPackFile after its line.
RepairState::Location RepointParent(pack::PackFile& pack, RepairState& state,
                                    RepairProgress& progress, uint64_t oldOffset,
                                    uint64_t newOffset);

// RepointParent in two steps, for a caller that writes the entries of many moves later.
// CheckParent: the parent of the chunk at oldOffset must be a directory, its bytes read at
// readAt (the parent's own offset, parent, or where a copy still to be written takes them
// from); one that is not ends the run as RepointParent does, naming parent. The header (parent
// 0) is not read.
void CheckParent(pack::PackFile& pack, RepairState& state, RepairProgress& progress,
                 uint64_t oldOffset, uint64_t parent, uint64_t readAt);
// WriteParentEntry: the entry of the directory at parent (or the header's root offset, for
// parent 0) that names oldOffset now names newOffset, flushed.
void WriteParentEntry(pack::PackFile& pack, uint64_t parent, uint64_t oldOffset,
                      uint64_t newOffset);

}  // namespace repair
