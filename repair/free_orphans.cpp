// Frees every chunk the chunk scan accepted but neither the free chain nor the directory tree
// accounts for. Each orphan keeps its length and is linked in at the head of the chain, so
// the chain afterwards starts with the orphans in descending order of offset.
#include "repair/free_orphans.h"

#include <cstdint>
#include <unordered_set>
#include <vector>

#include "messages/messages.h"
#include "pack/chunk_views.h"
#include "pack/format.h"
#include "pack/pack_file.h"
#include "repair/chunk_identity.h"
#include "repair/repair_progress.h"
#include "repair/repair_state.h"
#include "storage/chunk_storage.h"
#include "storage/errors.h"
#include "storage/text.h"

namespace repair {

namespace {

// Reads the orphan's kind and name before its prefix is overwritten.
void NameLost(storage::ChunkStorage& storage, uint64_t offset, std::vector<uint8_t>& copy,
              std::vector<Messages::Problem>& lost) {
    ChunkIdentity identity;
    try {
        identity = ReadChunkIdentity(storage, offset, false, copy);
    } catch (const File::RunReclamation&) {
        return;
    }
    if (!identity.content) return;
    lost.push_back(Messages::Problem(identity.directory
                                         ? Messages::ProblemCode::OrphanedDirectoryFreed
                                         : Messages::ProblemCode::OrphanedFileFreed)
                       .WithPath(storage::Utf16ToWide(identity.name))
                       .WithOffset(offset));
}

}  // namespace

void FreeOrphans(pack::PackFile& pack, RepairState& state, RepairProgress& progress) {
    progress.WriteStatus(Messages::FreeingOrphans);
    storage::ChunkStorage& storage = pack.Storage();
    // Each orphan links to the one freed before it, the first to the chain's old head, as if
    // each had been put at the head in turn; the header names the last only once every prefix
    // has reached the file. Until then the new free chunks are off the chain, which the next
    // run's chunk scan finds and its orphan phase links in again, so their prefixes share one
    // flush. The header is left alone meanwhile: a mapped write can reach the file at any time.
    uint64_t head = pack.FirstFreeOffset();
    bool linked = false;
    auto linkHeader = [&] {
        if (!linked) return;
        pack.SetFirstFreeOffset(head);
        pack.FlushHeader();
    };
    // A file or directory freed here is lost to the player; each is named by its own name
    // (its path is what was lost), unless it is the old chunk of a rebuilt directory.
    const std::unordered_set<uint64_t> replaced(state.replacedDirectories.begin(),
                                                state.replacedDirectories.end());
    std::vector<Messages::Problem> lost;
    std::vector<uint8_t> copy;
    storage::FlushGroup prefixes(storage);
    try {
        for (const uint64_t offset : state.chunkStarts) {
            if (replaced.count(offset) == 0) NameLost(storage, offset, copy, lost);
            // Only the prefix is written, so only the prefix is mapped for writing: a writable
            // view gets real blocks for all it spans, and an orphaned file left sparse by a
            // crash may not find them on a full disk. Every accepted chunk is at least a prefix
            // long.
            pack::FreePrefixView chunk = pack::FreePrefixView::Map(storage, offset);
            const uint32_t length = chunk.Length();
            // Refuses a length below 16 before it writes anything, so a short chunk stays as
            // it is. It links the chunk to the header's head, which has not moved yet.
            pack.CreateFreeChunk(offset, length, chunk.Chunk());
            chunk.SetNextFreeOffset(head);
            chunk.Flush();
            head = offset;
            linked = true;
        }
    } catch (...) {
        // The orphans freed so far are on the chain, as they would be had each been linked on
        // its own.
        prefixes.End();
        linkHeader();
        throw;
    }
    prefixes.End();
    linkHeader();
    if (state.chunkStarts.Empty()) {
        progress.WriteLine(Messages::Problem(Messages::ProblemCode::OrphansNoneFound),
                           LineKind::Phase);
    } else {
        progress.WriteLine(Messages::Problem(Messages::ProblemCode::OrphansFreed)
                               .WithCount(state.chunkStarts.Size()),
                           LineKind::Phase);
    }
    for (const Messages::Problem& line : lost) progress.WriteLine(line, LineKind::PerItem);
}

}  // namespace repair
