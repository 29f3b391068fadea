// The content scan walks the tree from the root and keeps only entries that lead to an
// accepted, unclaimed file or non-empty directory; a directory that lost entries is rebuilt
// from the good ones. What it reaches leaves chunkStarts (the rest are orphans), and it
// records every reachable chunk's parent and every directory's location for compaction.
//
// The walk is iterative: a crafted pack of deeply nested directories must not exhaust the
// stack. Each level keeps only its offset, its position in its entry table and its good
// entries; a directory is mapped only while it is being worked on and mapped again when the
// walk comes back to it, so the number of live views stays bounded however deep the tree.
//
// Counting, as the user reads it ("Repaired N broken directories containing M broken
// entries"): N is the number of directories written anew, M the number of entries dropped,
// wherever they were. A directory that lost every entry is dropped, not rebuilt: its lost
// entries count, and so does its parent's entry naming it, since that parent is rebuilt
// without it; the dropped directory itself is not among the N.
//
// Only a request outside the file (RunReclamation) is damage that drops an entry. A mapping
// that the system refuses (CannotMapFile: out of memory or address space, an I/O error while
// growing) says nothing about the pack; dropping the entry for it would free intact content
// as an orphan, so it ends the run instead and a later run finds the tree as it was.
#include "repair/content_scan.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "messages/messages.h"
#include "pack/format.h"
#include "pack/pack_file.h"
#include "repair/phase_support.h"
#include "repair/repair_progress.h"
#include "repair/repair_state.h"
#include "storage/bytes.h"
#include "storage/errors.h"

namespace {

// One directory on the walk path.
struct Level {
    int64_t offset = 0;
    pack::DirectoryLayout layout;
    uint32_t nextEntry = 0;
    bool allGood = true;
    bool patched = false;
    // An entry out of name-hash order, or whose hash is not its child's name hash: the
    // directory keeps every child but is rebuilt, so that lookups by name find them.
    bool misfiled = false;
    std::vector<pack::DirectoryChild> kept;
    // Mapped while this level is worked on; empty while the walk is below it.
    ChunkViewRef view;
    // The child directory being walked below this level, and its name.
    int64_t childOffset = 0;
    std::u16string childName;
};

// What happened to the entry just examined.
enum class EntryOutcome { Kept, Dropped, Descend };

class DirectoryWalk {
  public:
    DirectoryWalk(pack::PackFile& pack, RepairState& state) : pack_(pack), state_(state) {}

    uint64_t Run(const ChunkViewRef& top) {
        const pack::DirectoryLayout layout = pack::ParseDirectoryChunk(top.data(), top.size());
        if (pack::ChunkTag(top.data()) != pack::kTagPdir || !layout.ok) FailCorruptPack();
        Push(top, layout);
        for (;;) {
            Level& level = path_.back();
            if (level.nextEntry < level.layout.entryCount) {
                StepEntry(level);
                continue;
            }
            if (path_.size() == 1) {
                // The top directory's own failure ends the walk.
                const uint64_t result = Finish(level);
                Pop();
                return result;
            }
            if (!level.allGood && level.kept.empty()) {
                // Rebuilt, it would be an empty directory, which is no valid child: the next
                // run would drop it. Its parent drops it now instead, and its old chunk is
                // freed as an orphan. It is not rebuilt, so it is not counted as rebuilt.
                Pop();
                Drop(path_.back());
                continue;
            }
            uint64_t result = 0;
            bool finished = true;
            try {
                result = Finish(level);
            } catch (const File::RunReclamation&) {
                finished = false;
            }
            Pop();
            if (finished) {
                ReturnToParent(result);
            } else {
                Drop(path_.back());
            }
        }
    }

  private:
    void Push(const ChunkViewRef& view, const pack::DirectoryLayout& layout) {
        Level level;
        level.offset = view.offset();
        level.layout = layout;
        level.view = view;
        walked_.insert(level.offset);
        path_.push_back(std::move(level));
    }

    void Pop() { path_.pop_back(); }

    // Maps the level's directory again when the walk comes back to it from below.
    void Remap(Level& level) {
        if (level.view) return;
        ChunkViewRef view(pack_.storage->MapChunk(level.offset, true));
        const pack::DirectoryLayout layout = pack::ParseDirectoryChunk(view.data(), view.size());
        if (pack::ChunkTag(view.data()) != pack::kTagPdir || !layout.ok ||
            layout.entryCount != level.layout.entryCount ||
            layout.entriesOffset != level.layout.entriesOffset) {
            throw File::RunReclamation(static_cast<uint64_t>(level.offset));
        }
        level.view = std::move(view);
    }

    // Remap, or, when the level's directory cannot be mapped again, FailLevel; false then.
    bool RemapOrFail(Level& level) {
        try {
            Remap(level);
            return true;
        } catch (const File::RunReclamation&) {
            FailLevel();
            return false;
        }
    }

    void Drop(Level& level) {
        ++state_.brokenEntries;
        level.allGood = false;
    }

    // Examines the level's next entry; one whose target lies outside the file is dropped.
    // A failure to map the level itself again fails the level, in its parent.
    void StepEntry(Level& level) {
        const uint32_t index = level.nextEntry++;
        if (!RemapOrFail(level)) return;
        const uint8_t* entry = EntryAt(level, index);
        if (index > 0 && pack::EntryOrder(entry, entry - pack::directory_chunk::kEntrySize)) {
            level.misfiled = true;
        }
        const uint32_t storedHash = bytes::Load32(entry + pack::directory_chunk::kEntryNameHash);
        EntryOutcome outcome = EntryOutcome::Dropped;
        try {
            outcome = Examine(level, bytes::Load64(entry + pack::directory_chunk::kEntryOffset),
                              storedHash);
        } catch (const File::RunReclamation&) {
            outcome = EntryOutcome::Dropped;
        }
        if (outcome == EntryOutcome::Dropped) Drop(path_.back());
    }

    // The level cannot be worked on any more: it goes, and so does its parent's entry. The top
    // directory's view is held by the caller and never mapped again, so it cannot get here.
    void FailLevel() {
        Pop();
        Drop(path_.back());
    }

    // The index-th entry of the level's mapped directory; its layout keeps it inside the chunk.
    static const uint8_t* EntryAt(const Level& level, uint32_t index) {
        return level.view.data() + level.layout.entriesOffset +
               static_cast<uint64_t>(index) * pack::directory_chunk::kEntrySize;
    }

    EntryOutcome Examine(Level& level, uint64_t child, uint32_t storedHash) {
        const int64_t offset = static_cast<int64_t>(child);
        // Missing or already claimed. A directory whose walk has begun counts as claimed even
        // while it is still in chunkStarts: one on the walk path (a cycle) or the old chunk
        // of one that was rebuilt.
        if (state_.chunkStarts.count(offset) == 0 || walked_.count(offset) != 0) {
            return EntryOutcome::Dropped;
        }
        // Read first: a file is only read here, and a writable view gets real blocks for all
        // it spans, which a file left sparse by a crash may not find on a full disk.
        ChunkViewRef view(pack_.storage->MapChunk(offset, false));
        const uint32_t tag = pack::ChunkTag(view.data());
        if (tag == pack::kTagFile) {
            const pack::FileLayout layout = pack::ParseFileChunk(view.data(), view.size());
            if (!layout.ok) return EntryOutcome::Dropped;
            state_.chunkStarts.erase(offset);
            level.kept.push_back(
                {pack::ReadStoredName(view.data() + pack::file_chunk::kName, layout.nameLength),
                 child});
            if (pack::EntryNameHash(level.kept.back().name) != storedHash) level.misfiled = true;
            return EntryOutcome::Kept;
        }
        if (tag != pack::kTagPdir) return EntryOutcome::Dropped;
        const pack::DirectoryLayout layout = pack::ParseDirectoryChunk(view.data(), view.size());
        // An empty directory's chunk stays in chunkStarts and is freed as an orphan.
        if (!layout.ok || layout.entryCount == 0) return EntryOutcome::Dropped;
        // A directory's entries may be rewritten in place once its children are walked.
        view = ChunkViewRef(pack_.storage->MapChunk(offset, true));
        level.childOffset = offset;
        level.childName =
            pack::ReadStoredName(view.data() + pack::directory_chunk::kName, layout.nameLength);
        if (pack::EntryNameHash(level.childName) != storedHash) level.misfiled = true;
        // Only the directory being worked on stays mapped; the top one is the caller's.
        if (path_.size() > 1) level.view.Reset();
        Push(view, layout);
        return EntryOutcome::Descend;
    }

    // The child directory below the top level now lives at result.
    void ReturnToParent(uint64_t result) {
        Level& level = path_.back();
        if (!RemapOrFail(level)) return;
        const uint64_t child = static_cast<uint64_t>(level.childOffset);
        try {
            if (result == child) {
                state_.chunkStarts.erase(level.childOffset);
            } else {
                pack::SetDirectoryEntryOffset(level.view.data(), level.view.size(), child, result);
                level.patched = true;
            }
        } catch (const File::RunReclamation&) {
            Drop(level);
            return;
        }
        level.kept.push_back({std::move(level.childName), result});
        state_.LocationAt(result);
    }

    // Rebuilds the level's directory when it lost entries, or flushes it when an entry was
    // rewritten in place; records the good entries' parent. Returns where it lives now.
    uint64_t Finish(Level& level) {
        Remap(level);
        uint64_t result = static_cast<uint64_t>(level.offset);
        if (!level.allGood || level.misfiled) {
            ++state_.brokenDirectories;
            const std::u16string name = pack::ReadStoredName(
                level.view.data() + pack::directory_chunk::kName, level.layout.nameLength);
            const uint64_t size = pack::DirectoryChunkSize(name.c_str(), level.kept.size());
            if (size > pack::kMaxChunkLength) throw File::RunReclamation(result);
            const ChunkViewRef rebuilt = pack_.Allocate(static_cast<uint32_t>(size), false);
            pack::BuildDirectoryChunk(rebuilt.data(), name.c_str(), level.kept);
            rebuilt.Flush();
            result = static_cast<uint64_t>(rebuilt.offset());
        } else if (level.patched) {
            level.view.Flush();
        }
        const RepairState::Location& location = state_.LocationAt(result);
        for (const pack::DirectoryChild& child : level.kept) {
            state_.parentOf[static_cast<int64_t>(child.offset)] = location;
        }
        return result;
    }

    pack::PackFile& pack_;
    RepairState& state_;
    // Levels never move while deeper ones come and go, so references to them stay valid.
    std::deque<Level> path_;
    // Every directory whose walk has begun.
    std::unordered_set<int64_t> walked_;
};

}  // namespace

uint64_t RepairDirectory(pack::PackFile& pack, RepairState& state, const ChunkViewRef& directory) {
    return DirectoryWalk(pack, state).Run(directory);
}

void ScanContents(pack::PackFile& pack, RepairState& state, RepairProgress& progress) {
    const uint64_t root = pack.RootOffset();
    if (state.chunkStarts.count(static_cast<int64_t>(root)) == 0) FailCorruptPack();
    ChunkViewRef rootView;
    try {
        rootView = ChunkViewRef(pack.storage->MapChunk(static_cast<int64_t>(root), true));
    } catch (const File::RunReclamation&) {
        FailCorruptPack();
    }
    // A mapping the system refuses (File::CannotMapFile) says nothing about the pack: it ends
    // the run with its own message instead of telling the user to delete an intact pack.
    // A root too short for its own name or entry table is as unusable as one that is no
    // directory: rebuilding it would throw the whole tree away.
    if (pack::ChunkTag(rootView.data()) != pack::kTagPdir ||
        !pack::ParseDirectoryChunk(rootView.data(), rootView.size()).ok) {
        FailCorruptPack();
    }
    const uint64_t newRoot = RepairDirectory(pack, state, rootView);
    if (newRoot != pack.RootOffset()) {
        pack.SetRootOffset(newRoot);
        pack.FlushHeader();
    } else {
        state.chunkStarts.erase(static_cast<int64_t>(root));
    }
    const uint64_t rootOffset = pack.RootOffset();
    state.LocationAt(rootOffset);
    state.parentOf[static_cast<int64_t>(rootOffset)] = state.LocationAt(0);
    rootView.Reset();

    state.entriesFound = state.parentOf.size();
    progress.WriteLine(Format(Messages::ScanFoundEntries, state.entriesFound), false);
    if (state.brokenDirectories != 0) {
        progress.WriteLine(
            Format(Messages::RepairedDirectories, state.brokenDirectories, state.brokenEntries),
            false);
    }
}
