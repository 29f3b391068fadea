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
#include "pack/format.h"
#include "pack/pack_file.h"
#include "platform/clock.h"
#include "repair/phase_support.h"
#include "repair/repair_progress.h"
#include "repair/repair_state.h"
#include "storage/chunk_storage.h"
#include "storage/text.h"

namespace {

using Digest = std::array<uint8_t, pack::kHashSize>;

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

Digest StoredHash(const uint8_t* at) {
    Digest hash;
    std::memcpy(hash.data(), at, hash.size());
    return hash;
}

// Fills a frame from a mapped directory chunk; its layout is not ok when the chunk cannot
// hold its own name and entry table.
pack::DirectoryLayout LoadFrame(const ChunkViewRef& directory, uint64_t offset, size_t pathLength,
                                DirectoryFrame& frame) {
    const pack::DirectoryLayout layout =
        pack::ParseDirectoryChunk(directory.data(), directory.size());
    if (!layout.ok) return layout;
    frame.offset = offset;
    frame.pathLength = pathLength;
    frame.storedHash = StoredHash(directory.data() + pack::directory_chunk::kHash);
    frame.children.resize(layout.entryCount);
    const uint8_t* entry = directory.data() + layout.entriesOffset;
    for (uint32_t i = 0; i < layout.entryCount; ++i, entry += pack::directory_chunk::kEntrySize) {
        frame.children[i] = bytes::Load64(entry + pack::directory_chunk::kEntryOffset);
    }
    return layout;
}

// Writes a corrected hash through a small writable view; the write reaches the file when the
// views are unmapped or the file is closed.
void RewriteHash(ChunkStorage& storage, uint64_t offset, uint32_t regionSize, uint32_t hashAt,
                 const Digest& hash) {
    ChunkViewRef region(storage.MapRegion(static_cast<int64_t>(offset), regionSize, true));
    std::memcpy(region.data() + hashAt, hash.data(), hash.size());
}

// The path only ever names the chunk in a shown line, so its control characters are replaced
// here, once, for every reporter; nothing looks a chunk up by it.
void AppendChildName(std::wstring& path, const uint8_t* nameAt, uint32_t nameLength) {
    path += L'/';
    path += ForDisplay(Utf16ToWide(pack::ReadStoredName(nameAt, nameLength)));
}

}  // namespace

std::optional<std::array<uint8_t, 32>> CheckDirectoryHashes(const ChunkViewRef& directory,
                                                            ChunkStorage& storage, uint64_t offset,
                                                            const std::wstring& path,
                                                            const HashVisit& visit) {
    std::wstring pathBuffer = path;
    std::vector<DirectoryFrame> stack(1);
    // A directory that cannot hold its own entry table has nothing to check.
    if (!LoadFrame(directory, offset, pathBuffer.size(), stack.back()).ok) return std::nullopt;
    // Offsets of the directories being walked: an entry leading back to one of them would
    // make the walk endless, and is skipped like an entry of an unknown kind.
    std::unordered_set<uint64_t> walking{offset};

    while (true) {
        DirectoryFrame& frame = stack.back();
        if (frame.nextChild < frame.children.size()) {
            const uint64_t childOffset = frame.children[frame.nextChild++];
            ChunkViewRef child(storage.MapChunk(static_cast<int64_t>(childOffset), false));
            const uint32_t tag = pack::ChunkTag(child.data());
            if (tag == pack::kTagFile) {
                const pack::FileLayout layout = pack::ParseFileChunk(child.data(), child.size());
                if (!layout.ok) continue;
                Digest hash;
                pack::FileContentHash(child.data() + layout.dataOffset, layout.dataSize,
                                      hash.data());
                const bool repaired = hash != StoredHash(child.data() + pack::file_chunk::kHash);
                if (repaired) {
                    RewriteHash(storage, childOffset, pack::file_chunk::kName,
                                pack::file_chunk::kHash, hash);
                }
                frame.digest.AddChild(hash.data());
                pathBuffer.resize(frame.pathLength);
                AppendChildName(pathBuffer, child.data() + pack::file_chunk::kName,
                                layout.nameLength);
                visit(pathBuffer, repaired);
            } else if (tag == pack::kTagPdir && walking.count(childOffset) == 0) {
                DirectoryFrame next;
                const size_t parentPath = frame.pathLength;
                const pack::DirectoryLayout layout = LoadFrame(child, childOffset, 0, next);
                if (!layout.ok) continue;
                pathBuffer.resize(parentPath);
                AppendChildName(pathBuffer, child.data() + pack::directory_chunk::kName,
                                layout.nameLength);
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
        if (rewritten) {
            RewriteHash(storage, frame.offset, pack::directory_chunk::kName,
                        pack::directory_chunk::kHash, hash);
        }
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

    progress.WriteStatus(Format(Messages::CheckingHashesProgress, visited, total));
    progress.SetStage(true);
    progress.SetProgress(Fraction(visited, total));

    ChunkStorage& storage = *pack.storage;
    const uint64_t rootOffset = pack.RootOffset();
    ChunkViewRef root(storage.MapChunk(static_cast<int64_t>(rootOffset), false));
    const HashVisit visit = [&](const std::wstring& path, bool repaired) {
        ++visited;
        if (repaired) {
            hashesInSync = false;
            progress.WriteLine(Format(Messages::HashRepaired, path), true);
        }
        if (state.StatusDueStrict()) {
            progress.WriteStatus(Format(Messages::CheckingHashesProgress, visited, total));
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
