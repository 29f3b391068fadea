// What both compactions update after copying a chunk in use to a new offset: the shared cell
// of a directory's locations, and the entry of the chunk's parent directory (or the header's
// root offset, for the root) that must name the copy before the old place is given up.
#pragma once

#include <cstdint>
#include <memory>

class ChunkViewRef;
class PackFile;
class RepairProgress;
struct RepairState;

// The shared cell of a directory's locations. A directory that never had one has not moved
// since the content scan, so a fresh cell holding the offset itself tells the same truth.
std::shared_ptr<uint64_t>& LocationCell(RepairState& state, uint64_t offset);

// When the copy at to is a directory, every offset it has had now leads to to.
void RecordDirectoryMove(RepairState& state, const ChunkViewRef& copy, uint64_t from, uint64_t to);

// Points the parent of the chunk that was at oldOffset at newOffset and flushes it; returns
// the parent's current offset (0: the header). A parent that is no directory ends the run
// with File::CorruptPackFile after its line.
uint64_t RepointParent(PackFile& pack, RepairState& state, RepairProgress& progress,
                       int64_t oldOffset, uint64_t newOffset);
