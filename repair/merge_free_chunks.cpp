// Walks the whole file chunk by chunk from the header and merges every free chunk with the
// free chunks that follow it, so that compaction starts from the largest free regions. A merge
// never makes a chunk longer than its 32-bit length can say.
#include "repair/merge_free_chunks.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "messages/messages.h"
#include "pack/chunk_views.h"
#include "pack/format.h"
#include "pack/pack_file.h"
#include "repair/phase_support.h"
#include "repair/repair_progress.h"
#include "repair/repair_state.h"
#include "storage/errors.h"
#include "storage/log.h"

namespace repair {

namespace {

// The walk reads chunk prefixes through one read-only window instead of one mapping per
// chunk, which would cost a million mappings on a pack of a million small chunks. Merges write
// through views of their own onto the same file, and the window sees those writes at once.
constexpr uint64_t kWindowSize = 4u << 20;

}  // namespace

void MergeAllFreeChunks(pack::PackFile& pack, RepairState& state, RepairProgress& progress) {
    progress.WriteStatus(Messages::MergingFreeChunks);
    storage::ChunkStorage& storage = pack.Storage();
    // A merge only lengthens a free chunk over whole free chunks behind it and unlinks them;
    // any of those writes reaching the file alone leaves a sound sequence, and a chain the next
    // run cuts and links again, so the walk's writes share one flush.
    storage::FlushGroup merges(storage);
    storage::ChunkViewRef window;
    uint64_t windowStart = 0;
    uint64_t windowEnd = 0;
    uint64_t position = 0;
    uint64_t fileSize = 0;
    while (position + pack::kPrefixSize <= (fileSize = pack::FileSizeOf(storage))) {
        if (position < windowStart || position + pack::kPrefixSize > windowEnd) {
            window.Reset();
            const uint64_t size = std::min(kWindowSize, fileSize - position);
            window = pack::MapRegionAt(storage, position, static_cast<uint32_t>(size),
                                       pack::Access::Read);
            windowStart = position;
            windowEnd = position + size;
        }
        if (pack::TagAt(window, position) == pack::kTagFree) {
            pack.MergeFreeChunk(position, pack::LengthAt(window, position));
        }
        // Read after the merge, which may have made the chunk longer.
        const uint32_t length = pack::LengthAt(window, position);
        if (length < pack::kPrefixSize) {
            // The chunk scan leaves a gapless sequence, so this is a file changed under us or
            // an unsound one. A walk that cannot step over the chunk would stand still.
            window.Reset();
            EndConsoleLine(state);
            storage::Log(L"Chunk at location " + std::to_wstring(position) + L" has length " +
                         std::to_wstring(length) + L", cannot walk the pack to merge free chunks");
            throw File::CorruptPackFile();
        }
        position += length;
    }
    window.Reset();
    merges.End();
    progress.WriteLine(Messages::Problem(Messages::ProblemCode::MergeDone), LineKind::Phase);
}

}  // namespace repair
