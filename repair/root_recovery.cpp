#include "repair/root_recovery.h"

#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "messages/messages.h"
#include "pack/chunk_views.h"
#include "pack/format.h"
#include "pack/pack_file.h"
#include "repair/chunk_identity.h"
#include "repair/phase_support.h"
#include "repair/repair_progress.h"
#include "repair/repair_state.h"
#include "storage/errors.h"
#include "storage/text.h"

namespace repair {

namespace {

struct Candidate {
    uint64_t offset;
    ChunkIdentity identity;
};

// Every file and non-empty directory among the accepted chunks, and every offset some
// directory among them names. The old root itself is among them only when it still reads
// as a chunk of its own.
struct Survey {
    std::vector<Candidate> chunks;
    std::unordered_set<uint64_t> named;
    // Directories with the empty name, which only a root has.
    std::vector<size_t> unnamed;
};

Survey TakeSurvey(pack::PackFile& pack, const RepairState& state) {
    Survey survey;
    std::vector<uint8_t> copy;
    for (const uint64_t offset : state.chunkStarts) {
        ChunkIdentity identity;
        try {
            identity = ReadChunkIdentity(pack.Storage(), offset, true, copy);
        } catch (const File::RunReclamation&) {
            continue;
        }
        if (!identity.content) continue;
        if (identity.directory && identity.name.empty()) {
            survey.unnamed.push_back(survey.chunks.size());
        }
        survey.chunks.push_back({offset, std::move(identity)});
    }
    return survey;
}

void NameAll(Survey& survey, bool withUnnamed) {
    for (size_t i = 0; i < survey.chunks.size(); ++i) {
        const ChunkIdentity& identity = survey.chunks[i].identity;
        if (!identity.directory) continue;
        if (!withUnnamed && identity.name.empty()) continue;
        survey.named.insert(identity.entryOffsets.begin(), identity.entryOffsets.end());
    }
}

void PointHeaderAt(pack::PackFile& pack, uint64_t root) {
    pack.SetRootOffset(root);
    pack.FlushHeader();
}

}  // namespace

uint64_t RecoverRoot(pack::PackFile& pack, RepairState& state, RepairProgress& progress) {
    Survey survey = TakeSurvey(pack, state);
    if (state.chunkStarts.Empty() && pack.FreeSpace().Empty()) FailCorruptPack(state);

    NameAll(survey, true);
    std::vector<size_t> roots;
    for (const size_t index : survey.unnamed) {
        if (survey.named.count(survey.chunks[index].offset) == 0) roots.push_back(index);
    }
    if (roots.size() == 1) {
        const uint64_t root = survey.chunks[roots.front()].offset;
        PointHeaderAt(pack, root);
        progress.WriteLine(
            Messages::Problem(Messages::ProblemCode::RootDirectoryAdopted).WithOffset(root),
            LineKind::Phase);
        return root;
    }

    // Several unnamed directories, or none: what they name is as unsure of its place as what
    // nothing names, so their entries do not count, and they themselves, having no name,
    // cannot be entries.
    survey.named.clear();
    NameAll(survey, false);
    std::map<std::u16string, std::vector<size_t>> byName;
    for (size_t i = 0; i < survey.chunks.size(); ++i) {
        const Candidate& chunk = survey.chunks[i];
        if (chunk.identity.name.empty() || survey.named.count(chunk.offset) != 0) continue;
        // An empty directory is no valid child; the walk would drop it at once.
        if (chunk.identity.directory && chunk.identity.entryCount == 0) continue;
        byName[storage::ToLowerUtf16(chunk.identity.name)].push_back(i);
    }
    std::vector<pack::DirectoryChild> children;
    for (const auto& [name, indices] : byName) {
        if (indices.size() != 1) continue;
        const Candidate& chunk = survey.chunks[indices.front()];
        children.push_back({chunk.identity.name, chunk.offset});
    }
    const uint64_t size = pack::DirectoryChunkSize(u"", children.size());
    if (size > pack::kMaxChunkLength) FailCorruptPack(state);
    const storage::ChunkViewRef rebuilt = pack.Allocate(static_cast<uint32_t>(size), false);
    pack::BuildDirectoryChunk(rebuilt.data(), u"", children);
    rebuilt.Flush();
    const uint64_t root = pack::PositionOf(rebuilt);
    // An accepted chunk like any other: should the walk rebuild it once more, this chunk is
    // freed as an orphan.
    state.chunkStarts.Insert(root);
    PointHeaderAt(pack, root);
    progress.WriteLine(
        Messages::Problem(Messages::ProblemCode::RootDirectoryRebuilt).WithCount(children.size()),
        LineKind::Phase);
    return root;
}

}  // namespace repair
