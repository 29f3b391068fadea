// The free-chain check follows the chain from the header and cuts it just before the first
// link that leads to anything but an accepted, not yet visited free chunk. Free chunks left
// off the chain stay in chunkStarts and are linked in again as orphans.
#include "repair/free_chain_check.h"

#include <cstdint>

#include "messages/messages.h"
#include "pack/chunk_views.h"
#include "pack/format.h"
#include "pack/pack_file.h"
#include "repair/repair_progress.h"
#include "repair/repair_state.h"
#include "storage/errors.h"

namespace repair {

namespace {

// The walk rebuilds the chain in the index link by link; the chunk holding a bad link is the
// last one walked, or the header before the first.
void WalkChain(pack::PackFile& pack, RepairState& state) {
    pack::FreeIndex& index = pack.FreeSpace();
    index.StartWalk();
    for (pack::FreeChainCursor cursor(pack.Storage(), pack.Header()); !cursor.AtEnd();
         cursor.Advance()) {
        const uint64_t offset = cursor.Offset();
        // Not a chunk start the scan accepted, or one this walk already took off the list.
        if (!state.chunkStarts.Erase(offset)) throw File::RunReclamation(index.LastWalked());
        if (index.Contains(offset)) throw File::RunReclamation(index.LastWalked());
        index.AppendWalked(offset, cursor.Length());
    }
}

// Ends the chain at the chunk holding the bad link.
void CutChainAt(pack::PackFile& pack, uint64_t holder) {
    if (holder == 0) {
        // Only the mapped header changes; a later header write or the closing of the mapping
        // carries it to the file.
        pack.SetFirstFreeOffset(0);
        return;
    }
    pack::FreePrefixView chunk(pack::MapChunkAt(pack.Storage(), holder, pack::Access::Write));
    chunk.SetNextFreeOffset(0);
    chunk.Flush();
}

}  // namespace

void CheckFreeChain(pack::PackFile& pack, RepairState& state, RepairProgress& progress) {
    progress.WriteStatus(Messages::CheckingFreeChain);
    try {
        WalkChain(pack, state);
        progress.WriteLine(Messages::Problem(Messages::ProblemCode::FreeChainDone),
                           LineKind::Phase);
    } catch (const File::RunReclamation& error) {
        progress.WriteLine(
            Messages::Problem(Messages::ProblemCode::FreeChainError).WithOffset(error.offset),
            LineKind::Phase);
        CutChainAt(pack, error.offset);
    }
}

}  // namespace repair
