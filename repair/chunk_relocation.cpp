// The bookkeeping of a moved chunk, shared by fast and full compaction.
#include "repair/chunk_relocation.h"

#include "app/messages.h"
#include "pack/format.h"
#include "pack/pack_file.h"
#include "repair/phase_support.h"
#include "repair/repair_progress.h"
#include "repair/repair_state.h"
#include "storage/errors.h"

std::shared_ptr<uint64_t>& LocationCell(RepairState& state, uint64_t offset) {
    std::shared_ptr<uint64_t>& cell = state.directoryLocations[offset];
    if (!cell) cell = std::make_shared<uint64_t>(offset);
    return cell;
}

void RecordDirectoryMove(RepairState& state, const ChunkViewRef& copy, uint64_t from, uint64_t to) {
    if (pack::ChunkTag(copy.data()) != pack::kTagPdir) return;
    std::shared_ptr<uint64_t> cell = LocationCell(state, from);
    state.directoryLocations[to] = cell;
    *cell = to;
}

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
        progress.WriteLine(
            Format(Messages::ParentNotDirectory, oldOffset, static_cast<int64_t>(parent)), false);
        throw File::CorruptPackFile();
    }
    pack::SetDirectoryEntryOffset(directory.data(), directory.size(),
                                  static_cast<uint64_t>(oldOffset), newOffset);
    directory.Flush();
    return parent;
}
