// Fast compaction: shortens the file from its end. The highest chunk in use moves into a free
// chunk lower down that fits it exactly or with room to spare, its parent is pointed at the
// copy, and the free run behind the new end leaves the index. It never grows the file and
// stops at the first chunk for which nothing fits.
#include "repair/compact_fast.h"

#include <cstdint>
#include <cstring>

#include "messages/messages.h"
#include "pack/chunk_views.h"
#include "pack/format.h"
#include "pack/pack_file.h"
#include "repair/chunk_relocation.h"
#include "repair/repair_progress.h"
#include "repair/repair_state.h"

namespace repair {

void CompactFast(pack::PackFile& pack, RepairState& state, RepairProgress& progress) {
    storage::ChunkStorage& storage = pack.Storage();
    progress.WriteLine(Messages::Format(Messages::FastCompaction, state.newPackSize), false);
    state.newPackSize =
        pack.RemoveFreeChunksEndingAt(pack::FileSizeOf(storage), L"pre-compact trim");

    // Every pass removes one key and adds one, so the loop ends only when nothing fits.
    while (!state.parentOf.Empty()) {
        if (state.StatusDue()) {
            progress.WriteStatus(Messages::Format(Messages::CompactingNewSize, state.newPackSize));
        }
        const uint64_t highest = state.parentOf.Highest();
        const storage::ChunkViewRef chunk = pack::MapChunkAt(storage, highest, false);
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

}  // namespace repair
