// The last phase: recomputes the content hash of every file and directory of the tree and
// rewrites each stored hash that differs. A directory's hash is always computed from its
// children's correct hashes, so changed file data is reported on every directory of its path.
// The walk keeps its own stack instead of recursing, so a tree of any depth is safe; the order
// of the visits is that of a depth-first walk in entry order, each directory after its contents.
#include "repair/content_hashes.h"

#include <cstring>
#include <unordered_set>
#include <vector>

#include "messages/messages.h"
#include "pack/chunk_views.h"
#include "pack/format.h"
#include "pack/pack_file.h"
#include "platform/clock.h"
#include "repair/phase_support.h"
#include "repair/repair_progress.h"
#include "repair/repair_state.h"
#include "storage/chunk_storage.h"
#include "storage/text.h"

namespace repair {

namespace {

using pack::Digest;

// One directory being walked. The directory's view is not kept: its child offsets and stored
// hash are copied out, so a deep tree holds no mapping per level.
struct DirectoryFrame {
    uint64_t offset = 0;
    size_t pathLength = 0;  // this directory's path is the first pathLength units of the buffer
    Digest storedHash{};
    std::vector<uint64_t> children;
    size_t nextChild = 0;
    pack::DirectoryHasher digest;
};

// Fills a frame from a directory; false when the chunk cannot hold its own name and entry
// table.
bool LoadFrame(const pack::DirectoryView& directory, uint64_t offset, size_t pathLength,
               DirectoryFrame& frame) {
    if (!directory.Fits()) return false;
    frame.offset = offset;
    frame.pathLength = pathLength;
    frame.storedHash = directory.StoredHash();
    frame.children.resize(directory.EntryCount());
    for (uint32_t i = 0; i < directory.EntryCount(); ++i) {
        frame.children[i] = directory.EntryOffset(i);
    }
    return true;
}

// The path only ever names the chunk in a shown line, so its control characters are replaced
// here, once, for every reporter; nothing looks a chunk up by it.
void AppendChildName(std::wstring& path, const std::u16string& name) {
    path += L'/';
    path += storage::ForDisplay(storage::Utf16ToWide(name));
}

}  // namespace

std::optional<pack::Digest> CheckDirectoryHashes(const storage::ChunkViewRef& directory,
                                                 storage::ChunkStorage& storage, uint64_t offset,
                                                 const std::wstring& path, const HashVisit& visit) {
    std::wstring pathBuffer = path;
    std::vector<DirectoryFrame> stack(1);
    // A directory that cannot hold its own entry table has nothing to check.
    if (!LoadFrame(pack::DirectoryView(directory), offset, pathBuffer.size(), stack.back())) {
        return std::nullopt;
    }
    // Offsets of the directories being walked: an entry leading back to one of them would
    // make the walk endless, and is skipped like an entry of an unknown kind.
    std::unordered_set<uint64_t> walking{offset};

    while (true) {
        DirectoryFrame& frame = stack.back();
        if (frame.nextChild < frame.children.size()) {
            const uint64_t childOffset = frame.children[frame.nextChild++];
            storage::ChunkViewRef child = pack::MapChunkAt(storage, childOffset, false);
            const uint32_t tag = pack::TagOf(child);
            if (tag == pack::kTagFile) {
                const pack::FileView file(std::move(child));
                if (!file.Fits()) continue;
                const Digest hash = file.ContentHash();
                const bool repaired = hash != file.StoredHash();
                if (repaired) pack::RewriteFileHash(storage, childOffset, hash);
                frame.digest.AddChild(hash.data());
                pathBuffer.resize(frame.pathLength);
                AppendChildName(pathBuffer, file.Name());
                visit(pathBuffer, repaired);
            } else if (tag == pack::kTagPdir && walking.count(childOffset) == 0) {
                DirectoryFrame next;
                const size_t parentPath = frame.pathLength;
                const pack::DirectoryView directory(std::move(child));
                if (!LoadFrame(directory, childOffset, 0, next)) continue;
                pathBuffer.resize(parentPath);
                AppendChildName(pathBuffer, directory.Name());
                next.pathLength = pathBuffer.size();
                walking.insert(childOffset);
                stack.push_back(std::move(next));  // frame is not used past this point
            }
            continue;
        }

        // Every child is done: finish this directory and hand its hash to its parent.
        Digest hash;
        frame.digest.Final(hash.data());
        const bool rewritten = hash != frame.storedHash;
        if (rewritten) pack::RewriteDirectoryHash(storage, frame.offset, hash);
        const size_t pathLength = frame.pathLength;
        walking.erase(frame.offset);
        stack.pop_back();
        if (stack.empty()) {
            if (rewritten) return hash;
            return std::nullopt;
        }
        stack.back().digest.AddChild(hash.data());
        pathBuffer.resize(pathLength);
        visit(pathBuffer, rewritten);
    }
}

void CheckContentHashes(pack::PackFile& pack, RepairState& state, RepairProgress& progress) {
    bool hashesInSync = true;
    uint64_t visited = 0;
    const uint64_t total = state.entriesFound;
    state.lastStatusTick = state.clock.TickCount();

    progress.WriteStatus(Messages::Format(Messages::CheckingHashesProgress, visited, total));
    progress.SetStage(true);
    progress.SetProgress(Fraction(visited, total));

    storage::ChunkStorage& storage = pack.Storage();
    const uint64_t rootOffset = pack.RootOffset();
    const storage::ChunkViewRef root = pack::MapChunkAt(storage, rootOffset, false);
    const HashVisit visit = [&](const std::wstring& path, bool repaired) {
        ++visited;
        if (repaired) {
            hashesInSync = false;
            progress.WriteLine(Messages::Format(Messages::HashRepaired, path), true);
        }
        if (state.StatusDueStrict()) {
            progress.WriteStatus(
                Messages::Format(Messages::CheckingHashesProgress, visited, total));
            progress.SetProgress(Fraction(visited, total));
            // Taken after the update, so the time it took to show is not counted as waited.
            state.lastStatusTick = state.clock.TickCount();
        }
    };
    if (CheckDirectoryHashes(root, storage, rootOffset, std::wstring(), visit)) {
        hashesInSync = false;
    }
    ++visited;

    progress.WriteLine(hashesInSync ? Messages::HashesInSync : Messages::HashesRepaired, false);
    progress.SetStage(true);
}

}  // namespace repair
