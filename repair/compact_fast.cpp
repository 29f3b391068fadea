// Fast compaction: shortens the file from its end. The highest chunk in use moves into a free
// chunk lower down that fits it exactly or with room to spare, its parent is pointed at the
// copy, and the free run behind the new end leaves the index. It never grows the file and
// stops at the first chunk for which nothing fits.
#include "repair/compact_fast.h"

#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>

#include "app/messages.h"
#include "pack/format.h"
#include "pack/pack_file.h"
#include "repair/phase_support.h"
#include "repair/repair_progress.h"
#include "repair/repair_state.h"
#include "storage/errors.h"

namespace {

// The shared cell of a directory's locations. A directory that never had one has not moved,
// so a fresh cell holding the offset itself tells the same truth.
std::shared_ptr<uint64_t>& LocationCell(RepairState& state, uint64_t offset) {
    std::shared_ptr<uint64_t>& cell = state.directoryLocations[offset];
    if (!cell) cell = std::make_shared<uint64_t>(offset);
    return cell;
}

// Points the moved chunk's parent (or the header, for the root) at its new place.
uint64_t RepointParent(PackFile& pack, RepairState& state, RepairProgress& progress,
                       int64_t oldOffset, uint64_t newOffset) {
    const uint64_t parent = *LocationCell(state, state.parentOf[oldOffset]);
    if (parent == 0) {
        pack.SetRootOffset(newOffset);
        pack.FlushHeader();
        return parent;
    }
    ChunkViewRef directory(pack.storage->MapChunk(static_cast<int64_t>(parent), true));
    if (pack::ChunkTag(directory.data()) != pack::kTagPdir) {
        EndConsoleLine();
        progress.WriteLine(Format(Messages::ParentNotDirectory, static_cast<int64_t>(oldOffset),
                                  static_cast<int64_t>(parent)),
                           false);
        throw File::CorruptPackFile();
    }
    pack::SetDirectoryEntryOffset(directory.data(), directory.size(),
                                  static_cast<uint64_t>(oldOffset), newOffset);
    directory.Flush();
    return parent;
}

}  // namespace

void CompactFast(PackFile& pack, RepairState& state, RepairProgress& progress) {
    ChunkStorage& storage = *pack.storage;
    progress.WriteLine(Format(Messages::FastCompaction, static_cast<int64_t>(state.newPackSize)),
                       false);
    state.newPackSize = pack.RemoveFreeChunksEndingAt(static_cast<uint64_t>(storage.FileSize()),
                                                      L"pre-compact trim");

    // Every pass removes one key and adds one, so the loop ends only when nothing fits.
    while (!state.parentOf.empty()) {
        if (state.StatusDue()) {
            progress.WriteStatus(
                Format(Messages::CompactingNewSize, static_cast<int64_t>(state.newPackSize)));
        }
        const int64_t highest = std::prev(state.parentOf.end())->first;
        ChunkViewRef chunk(storage.MapChunk(highest, false));
        const uint32_t length = pack::ChunkLength(chunk.data());

        // Only free space below the highest chunk is left in the index (the tail behind it has
        // been trimmed), so a chunk only ever moves downwards.
        ChunkViewRef copy = pack.Allocate(length, true);
        if (!copy) {
            state.newPackSize = static_cast<uint64_t>(highest) + length;
            break;
        }
        const uint64_t destination = static_cast<uint64_t>(copy.offset());
        std::memcpy(copy.data(), chunk.data(), length);
        copy.Flush();

        if (pack::ChunkTag(copy.data()) == pack::kTagPdir) {
            std::shared_ptr<uint64_t> cell = LocationCell(state, static_cast<uint64_t>(highest));
            state.directoryLocations[destination] = cell;
            *cell = destination;
        }
        const uint64_t parent = RepointParent(pack, state, progress, highest, destination);
        state.parentOf[static_cast<int64_t>(destination)] = parent;
        state.parentOf.erase(highest);

        // The old copy lies at or behind the new end and is cut off with the file.
        state.newPackSize =
            pack.RemoveFreeChunksEndingAt(static_cast<uint64_t>(highest), L"compact trim");
    }
}
