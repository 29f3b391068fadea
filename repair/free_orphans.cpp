// Frees every chunk the chunk scan accepted but neither the free chain nor the directory tree
// accounts for. Each orphan keeps its length and is linked in at the head of the chain, so
// the chain afterwards starts with the orphans in descending order of offset.
#include "repair/free_orphans.h"

#include <cstdint>

#include "messages/messages.h"
#include "pack/chunk_views.h"
#include "pack/format.h"
#include "pack/pack_file.h"
#include "repair/repair_progress.h"
#include "repair/repair_state.h"

namespace repair {

void FreeOrphans(pack::PackFile& pack, RepairState& state, RepairProgress& progress) {
    progress.WriteStatus(Messages::FreeingOrphans);
    storage::ChunkStorage& storage = pack.Storage();
    for (const uint64_t offset : state.chunkStarts) {
        // Only the prefix is written, so only the prefix is mapped for writing: a writable view
        // gets real blocks for all it spans, and an orphaned file left sparse by a crash may
        // not find them on a full disk. Every accepted chunk is at least a prefix long.
        const pack::FreePrefixView chunk = pack::FreePrefixView::Map(storage, offset);
        const uint32_t length = chunk.Length();
        // Refuses a length below 16 before it writes anything, so a short chunk stays as it is.
        pack.CreateFreeChunk(offset, length, chunk.Bytes());
        chunk.Flush();
        pack.SetFirstFreeOffset(offset);
        pack.FlushHeader();
    }
    if (state.chunkStarts.empty()) {
        progress.WriteLine(Messages::OrphansNoneFound, false);
    } else {
        progress.WriteLine(Messages::Format(Messages::OrphansFreed,
                                            static_cast<uint64_t>(state.chunkStarts.size())),
                           false);
    }
}

}  // namespace repair
