// Walks the whole file chunk by chunk from the header and merges every free chunk with the
// free chunks that follow it, so that compaction starts from the largest free regions. A merge
// never makes a chunk longer than its 32-bit length can say.
#include "repair/merge_free_chunks.h"

#include <cstdint>
#include <string>

#include "app/messages.h"
#include "pack/format.h"
#include "pack/pack_file.h"
#include "repair/phase_support.h"
#include "repair/repair_progress.h"
#include "repair/repair_state.h"
#include "storage/errors.h"
#include "storage/log.h"

void MergeAllFreeChunks(PackFile& pack, RepairState& /*state*/, RepairProgress& progress) {
    progress.WriteStatus(Messages::MergingFreeChunks);
    ChunkStorage& storage = *pack.storage;
    uint64_t position = 0;
    while (position + pack::kPrefixSize <= static_cast<uint64_t>(storage.FileSize())) {
        ChunkViewRef prefix(
            storage.MapRegion(static_cast<int64_t>(position), pack::kPrefixSize, true));
        if (pack::ChunkTag(prefix.data()) == pack::kTagFree) {
            pack.MergeFreeChunk(position, pack::ChunkLength(prefix.data()));
        }
        // Read after the merge, which may have made the chunk longer.
        const uint32_t length = pack::ChunkLength(prefix.data());
        if (length < pack::kPrefixSize) {
            // The chunk scan leaves a gapless sequence, so this is a file changed under us or
            // an unsound one. A walk that cannot step over the chunk would stand still.
            prefix.Reset();
            EndConsoleLine();
            Log(L"Chunk at location " + std::to_wstring(position) + L" has length " +
                std::to_wstring(length) + L", cannot walk the pack to merge free chunks");
            throw File::CorruptPackFile();
        }
        position += length;
    }
    progress.WriteLine(Messages::MergeDone, false);
}
