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
// An entry whose child offset names no chunk start at all, or a free chunk (torn by a power
// loss while a compaction rewrote it, or with a flipped bit), is pointed again at its chunk where
// that chunk can be told for sure (EntryRelink); it counts as a broken entry, and its directory,
// patched in place, as a repaired one. Where no such chunk is found, the offset may still be
// right and the chunk's own start destroyed (a zeroed sector): it is written back on proof
// (RestoreChunkPrefix). And the first entry of a directory that names no chunk has every such
// entry of that directory looked for at once among the chunks no entry names, on the proof of
// the directory's stored hash (ProveEntryFill); the entries filled count as pointed again.
//
// Only a request outside the file (RunReclamation) is damage that drops an entry. A mapping
// that the system refuses (CannotMapFile: out of memory or address space, an I/O error while
// growing) says nothing about the pack; dropping the entry for it would free intact content
// as an orphan, so it ends the run instead and a later run finds the tree as it was.
#include "repair/content_scan.h"

#include <fmt/format.h>
#include <fmt/xchar.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "messages/messages.h"
#include "pack/chunk_views.h"
#include "pack/format.h"
#include "pack/pack_file.h"
#include "repair/chunk_copy.h"
#include "repair/entry_fill.h"
#include "repair/entry_relink.h"
#include "repair/name_mend.h"
#include "repair/phase_support.h"
#include "repair/prefix_mend.h"
#include "repair/repair_progress.h"
#include "repair/repair_state.h"
#include "repair/root_recovery.h"
#include "storage/bytes.h"
#include "storage/errors.h"
#include "storage/text.h"

namespace repair {

namespace {

// One directory on the walk path.
struct Level {
    uint64_t offset = 0;
    // Mapped while this level is worked on; unmapped, keeping its parsed layout, while the
    // walk is below it.
    pack::DirectoryView directory;
    uint32_t nextEntry = 0;
    bool allGood = true;
    bool patched = false;
    // An entry out of name-hash order, or whose hash is not its child's name hash: the
    // directory keeps every child but is rebuilt, so that lookups by name find them.
    bool misfiled = false;
    // The good entries, in entry order: each child's offset (after repair, for a directory)
    // and where its name starts in names. A name is only needed if the directory is rebuilt,
    // so the names share one buffer instead of a string each.
    struct Kept {
        uint64_t offset;
        size_t name;
    };
    std::vector<Kept> kept;
    std::u16string names;  // every kept child's name, each followed by a zero unit
    // The child directory being walked below this level, and where its name is in names.
    uint64_t childOffset = 0;
    size_t childName = 0;
    // The offset its entry holds: another than childOffset when the entry was found again.
    uint64_t childEntry = 0;
    // Entries pointed again at their chunk.
    uint64_t relinked = 0;
    // Whether the lost entries were looked for among the unnamed chunks (FillLostEntries).
    bool fillTried = false;
};

// What the first read of a child takes in: its fixed fields and, mostly, a file's name.
constexpr uint32_t kFieldsRead = 256;

// What the mends that read beyond an entry's own chunk (prefix_mend, entry_fill) may read and
// hash in one walk, beyond twice the file's size: a damaged pack costs them a bounded multiple
// of its size however its entries are crafted, and once it is spent they mend no more.
constexpr uint64_t kMendAllowance = 64u << 20;

// What happened to the entry just examined.
enum class EntryOutcome { Kept, Dropped, Descend };

class DirectoryWalk {
  public:
    DirectoryWalk(pack::PackFile& pack, RepairState& state)
        : pack_(pack),
          state_(state),
          relink_(pack, state),
          mendBudget_(2 * pack::FileSizeOf(pack.Storage()) + kMendAllowance) {}

    uint64_t Run(const storage::ChunkViewRef& top) {
        pack::DirectoryView directory(top);
        if (!directory.IsDirectory()) FailCorruptPack(state_);
        Push(std::move(directory));
        for (;;) {
            Level& level = path_.back();
            if (level.nextEntry < level.directory.EntryCount()) {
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
                const uint64_t lost = level.offset;
                Pop();
                Drop(path_.back(), ContentMend::Kind::DirectoryLost, lost);
                continue;
            }
            uint64_t result = 0;
            bool finished = true;
            const uint64_t child = level.offset;
            try {
                result = Finish(level);
            } catch (const File::RunReclamation&) {
                finished = false;
            }
            Pop();
            if (finished) {
                ReturnToParent(result);
            } else {
                Drop(path_.back(), ContentMend::Kind::DirectoryLost, child);
            }
        }
    }

  private:
    void Push(pack::DirectoryView directory) {
        Level level;
        level.offset = directory.Position();
        level.directory = std::move(directory);
        walked_.insert(level.offset);
        path_.push_back(std::move(level));
    }

    void Pop() { path_.pop_back(); }

    // Maps the level's directory again when the walk comes back to it from below.
    void Remap(Level& level) {
        if (level.directory.Mapped()) return;
        pack::DirectoryView directory(
            pack::MapChunkAt(pack_.Storage(), level.offset, pack::Access::Write));
        const pack::DirectoryLayout& before = level.directory.Layout();
        if (!directory.IsDirectory() || directory.Layout().entryCount != before.entryCount ||
            directory.Layout().entriesOffset != before.entriesOffset) {
            throw File::RunReclamation(level.offset);
        }
        level.directory = std::move(directory);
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

    void Drop(Level& level, ContentMend::Kind kind, uint64_t child) {
        ++state_.brokenEntries;
        level.allGood = false;
        if (state_.onContentMend) state_.onContentMend({kind, level.offset, child});
    }

    // Examines the level's next entry; one whose target lies outside the file is dropped.
    // A failure to map the level itself again fails the level, in its parent.
    void StepEntry(Level& level) {
        const uint32_t index = level.nextEntry++;
        if (!RemapOrFail(level)) return;
        const pack::DirectoryView& directory = level.directory;
        const bool outOfOrder = directory.EntryBeforePrevious(index);
        uint64_t child = directory.EntryOffset(index);
        EntryOutcome outcome = ExamineEntry(level, child, directory.EntryNameHash(index));
        // The first entry naming no chunk: the lost entries may all be found again at once.
        if (outcome == EntryOutcome::Dropped && dropKind_ == ContentMend::Kind::NoChunk &&
            !level.fillTried) {
            level.fillTried = true;
            if (FillLostEntries(level, index)) {
                if (level.directory.EntryBeforePrevious(index)) level.misfiled = true;
                child = level.directory.EntryOffset(index);
                outcome = ExamineEntry(level, child, level.directory.EntryNameHash(index));
            } else if (outOfOrder) {
                level.misfiled = true;
            }
        } else if (outOfOrder) {
            level.misfiled = true;
        }
        if (outcome == EntryOutcome::Dropped) Drop(path_.back(), dropKind_, child);
    }

    // Examine, where a target outside the file drops the entry.
    EntryOutcome ExamineEntry(Level& level, uint64_t child, uint32_t storedHash) {
        try {
            return Examine(level, child, storedHash);
        } catch (const File::RunReclamation&) {
            dropKind_ = ContentMend::Kind::Unreadable;
            return EntryOutcome::Dropped;
        }
    }

    // Whether a chunk a child can be starts at offset.
    bool NamesAChunk(uint64_t offset) const {
        return offset >= pack::kFirstChunkOffset && state_.chunkStarts.Listed(offset) &&
               !pack_.FreeSpace().Contains(offset);
    }

    // Fills every entry of the level that names no chunk with the unnamed chunk its directory's
    // stored hash proves to belong there (entry_fill); true when it did. The entries are
    // rewritten in place and count as pointed again at their chunk. Only entries from first on
    // are filled: one before it that names no chunk was dropped already.
    bool FillLostEntries(Level& level, uint32_t first) {
        const pack::DirectoryView& directory = level.directory;
        const uint32_t count = directory.EntryCount();
        std::vector<FillEntry> entries(count);
        try {
            for (uint32_t i = 0; i < count; ++i) {
                const uint64_t offset = directory.EntryOffset(i);
                if (!NamesAChunk(offset)) {
                    if (i < first) return false;
                    entries[i].lost = true;
                    continue;
                }
                if (!Spend(kFieldsRead)) return false;
                // A chunk whose hash cannot be read leaves the proof nothing to stand on.
                const std::optional<FillCandidate> named =
                    ReadFillCandidate(pack_.Storage(), offset);
                if (!named) return false;
                entries[i].nameHash = directory.EntryNameHash(i);
                entries[i].hash = named->hash;
            }
            std::vector<FillCandidate> candidates;
            for (const FillCandidate& candidate : FillPool()) {
                if (state_.chunkStarts.Contains(candidate.offset) &&
                    walked_.count(candidate.offset) == 0) {
                    candidates.push_back(candidate);
                }
            }
            const std::optional<std::vector<size_t>> fill =
                ProveEntryFill(entries, directory.StoredHash(), candidates, mendBudget_);
            if (!fill) return false;
            size_t next = 0;
            for (uint32_t i = 0; i < count; ++i) {
                if (!entries[i].lost) continue;
                const FillCandidate& chunk = candidates[(*fill)[next++]];
                directory.SetEntry(i, chunk.nameHash, chunk.offset);
            }
            level.patched = true;
            level.relinked += fill->size();
            state_.restoredEntries.emplace_back(level.offset, fill->size());
            return true;
        } catch (const File::RunReclamation&) {
            return false;
        }
    }

    // The unnamed files and directories, read once for every fill of the walk; a chunk the walk
    // has claimed since is still among them.
    const std::vector<FillCandidate>& FillPool() {
        if (fillPool_) return *fillPool_;
        fillPool_.emplace();
        for (const uint64_t offset : relink_.Unnamed(walked_)) {
            if (!Spend(kFieldsRead)) break;
            try {
                if (std::optional<FillCandidate> candidate =
                        ReadFillCandidate(pack_.Storage(), offset)) {
                    fillPool_->push_back(*candidate);
                }
            } catch (const File::RunReclamation&) {
                // Outside the file: no candidate.
            }
        }
        return *fillPool_;
    }

    // Takes cost from the mends' budget; false, taking nothing, when too little is left.
    bool Spend(uint64_t cost) {
        if (cost > mendBudget_) return false;
        mendBudget_ -= cost;
        return true;
    }

    // The level cannot be worked on any more: it goes, and so does its parent's entry. The top
    // directory's view is held by the caller and never mapped again, so it cannot get here.
    void FailLevel() {
        const uint64_t lost = path_.back().offset;
        Pop();
        Drop(path_.back(), ContentMend::Kind::Unreadable, lost);
    }

    EntryOutcome Examine(Level& level, uint64_t child, uint32_t storedHash) {
        if (relink_.NamesNoChild(child)) return Relink(level, child, storedHash);
        return ExamineAt(level, child, child, storedHash);
    }

    // The entry holding child names no chunk a child can be: it is pointed at its chunk where
    // that chunk can be told, and dropped otherwise.
    EntryOutcome Relink(Level& level, uint64_t child, uint32_t storedHash) {
        const std::optional<uint64_t> found = relink_.Find(storedHash, walked_);
        if (!found) {
            // The offset may still be right, its chunk's prefix destroyed.
            if (RestoreChunkPrefix(pack_, state_, child, storedHash, mendBudget_)) {
                return ExamineAt(level, child, child, storedHash);
            }
            dropKind_ = ContentMend::Kind::NoChunk;
            return EntryOutcome::Dropped;
        }
        return ExamineAt(level, child, *found, storedHash);
    }

    // The chunk at offset as the child of the entry holding child.
    EntryOutcome ExamineAt(Level& level, uint64_t child, uint64_t offset, uint32_t storedHash) {
        // Missing or already claimed. A directory whose walk has begun counts as claimed even
        // while it is still in chunkStarts: one on the walk path (a cycle) or the old chunk
        // of one that was rebuilt.
        if (!state_.chunkStarts.Contains(offset) || walked_.count(offset) != 0) {
            dropKind_ = walked_.count(offset) != 0 ? ContentMend::Kind::ReachedAgain
                                                   : ContentMend::Kind::NoChunk;
            return EntryOutcome::Dropped;
        }
        // Read first: a file is only read here, and a writable view gets real blocks for all
        // it spans, which a file left sparse by a crash may not find on a full disk.
        // A small chunk is copied rather than mapped: the children of one directory lie all
        // over the file, where a view of each costs several times the read.
        // Only the fixed fields and a file's name are read, never its data.
        uint32_t length = 0;
        const storage::ChunkViewRef view =
            CopyOrMapChunkStart(pack_.Storage(), offset, kFieldsRead, copy_, length);
        if (view) length = view.size();
        const uint32_t tag = pack::ChunkTag(view ? view.data() : copy_.data());
        if (tag == pack::kTagFile) {
            const pack::FileLayout file =
                pack::ParseFileChunk(view ? view.data() : copy_.data(), length);
            if (!file.ok) {
                dropKind_ = ContentMend::Kind::DamagedChunk;
                return EntryOutcome::Dropped;
            }
            if (!view) ExtendCopy(pack_.Storage(), offset, file.dataOffset, copy_);
            const uint8_t* bytes = view ? view.data() : copy_.data();
            if (offset != child) {
                level.directory.SetEntryOffset(child, offset);
                level.patched = true;
                ++level.relinked;
            }
            state_.chunkStarts.Erase(offset);
            const size_t name = pack::AppendStoredName(level.names, bytes + pack::file_chunk::kName,
                                                       file.nameLength);
            level.kept.push_back({offset, name});
            if (!NameFits(level, name, offset + pack::file_chunk::kName, storedHash)) {
                level.misfiled = true;
            }
            return EntryOutcome::Kept;
        }
        // A free chunk off the chain, which a torn offset may name as well as any other place.
        if (tag == pack::kTagFree && offset == child) return Relink(level, child, storedHash);
        if (tag != pack::kTagPdir) {
            dropKind_ = ContentMend::Kind::NotAFileOrDirectory;
            return EntryOutcome::Dropped;
        }
        // An empty directory's chunk stays in chunkStarts and is freed as an orphan.
        const pack::DirectoryLayout found =
            pack::ParseDirectoryChunk(view ? view.data() : copy_.data(), length);
        if (!found.ok || found.entryCount == 0) {
            dropKind_ =
                found.ok ? ContentMend::Kind::EmptyDirectory : ContentMend::Kind::DamagedChunk;
            return EntryOutcome::Dropped;
        }
        // A directory's entries may be rewritten in place once its children are walked.
        pack::DirectoryView directory(
            pack::MapChunkAt(pack_.Storage(), offset, pack::Access::Write));
        level.childOffset = offset;
        level.childEntry = child;
        level.childName = pack::AppendStoredName(
            level.names, directory.Chunk().data() + pack::directory_chunk::kName,
            directory.Layout().nameLength);
        if (!NameFits(level, level.childName, offset + pack::directory_chunk::kName, storedHash)) {
            level.misfiled = true;
        }
        // Only the directory being worked on stays mapped; the top one is the caller's.
        if (path_.size() > 1) level.directory.Unmap();
        Push(std::move(directory));
        return EntryOutcome::Descend;
    }

    // Whether the child's name, kept in the level's names at name and stored in the pack at
    // nameAt, hashes to its entry's name hash; or does once the one single-bit change that
    // makes it do so is written back (a name that was hit), which is recorded for its line.
    bool NameFits(Level& level, size_t name, uint64_t nameAt, uint32_t storedHash) {
        const std::u16string stored(level.names.data() + name);
        if (pack::EntryNameHash(stored) == storedHash) return true;
        const std::optional<NameMend> mend = FindNameMend(stored, storedHash);
        if (!mend) return false;
        pack::RewriteNameUnit(pack_.Storage(), nameAt + 2 * mend->unit, mend->value);
        level.names[name + mend->unit] = mend->value;
        state_.restoredNames.push_back(level.names.data() + name);
        return true;
    }

    // The child directory below the top level now lives at result.
    void ReturnToParent(uint64_t result) {
        Level& level = path_.back();
        if (!RemapOrFail(level)) return;
        const uint64_t child = level.childOffset;
        const uint64_t entry = level.childEntry;
        try {
            if (result == child) state_.chunkStarts.Erase(child);
            if (entry != result) {
                level.directory.SetEntryOffset(entry, result);
                level.patched = true;
            }
            if (entry != child) ++level.relinked;
        } catch (const File::RunReclamation&) {
            Drop(level, ContentMend::Kind::DirectoryLost, child);
            return;
        }
        level.kept.push_back({result, level.childName});
        state_.LocationAt(result);
    }

    // Rebuilds the level's directory when it lost entries, or flushes it when an entry was
    // rewritten in place; records the good entries' parent. Returns where it lives now.
    uint64_t Finish(Level& level) {
        Remap(level);
        uint64_t result = level.offset;
        if (!level.allGood || level.misfiled) {
            ++state_.brokenDirectories;
            if (level.allGood && state_.onContentMend) {
                state_.onContentMend({ContentMend::Kind::Misfiled, level.offset, 0});
            }
            const std::u16string name = level.directory.Name();
            const uint64_t size = pack::DirectoryChunkSize(name.c_str(), level.kept.size());
            if (size > pack::kMaxChunkLength) throw File::RunReclamation(result);
            std::vector<pack::DirectoryChild> children;
            children.reserve(level.kept.size());
            for (const Level::Kept& kept : level.kept) {
                children.push_back({std::u16string(level.names.data() + kept.name), kept.offset});
            }
            const storage::ChunkViewRef rebuilt =
                pack_.Allocate(static_cast<uint32_t>(size), false);
            pack::BuildDirectoryChunk(rebuilt.data(), name.c_str(), children);
            rebuilt.Flush();
            result = pack::PositionOf(rebuilt);
            state_.replacedDirectories.push_back(level.offset);
        } else if (level.patched) {
            level.directory.Chunk().Flush();
            if (level.relinked != 0) ++state_.brokenDirectories;
        }
        state_.brokenEntries += level.relinked;
        state_.relinkedEntries += level.relinked;
        const RepairState::Location location = state_.LocationAt(result);
        for (const Level::Kept& child : level.kept) state_.SetParent(child.offset, location);
        return result;
    }

    pack::PackFile& pack_;
    RepairState& state_;
    // Levels never move while deeper ones come and go, so references to them stay valid.
    std::deque<Level> path_;
    // Every directory whose walk has begun.
    std::unordered_set<uint64_t> walked_;
    // The latest child copied, its buffer kept for the next.
    std::vector<uint8_t> copy_;
    // Why Examine dropped the entry it last dropped.
    ContentMend::Kind dropKind_ = ContentMend::Kind::NoChunk;
    EntryRelink relink_;
    // What the mends may still read and hash (kMendAllowance).
    uint64_t mendBudget_;
    std::optional<std::vector<FillCandidate>> fillPool_;
};

}  // namespace

uint64_t RepairDirectory(pack::PackFile& pack, RepairState& state,
                         const storage::ChunkViewRef& directory) {
    return DirectoryWalk(pack, state).Run(directory);
}

namespace {

// The root's chunk mapped for writing, or an empty reference when rootOffset names no chunk
// start, or one that cannot be read or is no directory whose fields fit.
storage::ChunkViewRef MapRoot(pack::PackFile& pack, const RepairState& state, uint64_t root) {
    if (!state.chunkStarts.Contains(root)) return {};
    storage::ChunkViewRef rootView;
    try {
        rootView = pack::MapChunkAt(pack.Storage(), root, pack::Access::Write);
    } catch (const File::RunReclamation&) {
        return {};
    }
    // A mapping the system refuses (File::CannotMapFile) says nothing about the pack: it ends
    // the run with its own message instead of throwing the tree's layout away.
    if (!pack::DirectoryView(rootView).IsDirectory()) return {};
    return rootView;
}

}  // namespace

void ScanContents(pack::PackFile& pack, RepairState& state, RepairProgress& progress) {
    uint64_t root = pack.RootOffset();
    storage::ChunkViewRef rootView = MapRoot(pack, state, root);
    if (!rootView) {
        // The root is found among the chunks nothing names, or built anew over them.
        root = RecoverRoot(pack, state, progress);
        rootView = MapRoot(pack, state, root);
        if (!rootView) rootView = pack::MapChunkAt(pack.Storage(), root, pack::Access::Write);
        if (!pack::DirectoryView(rootView).IsDirectory()) FailCorruptPack(state);
    }
    const uint64_t newRoot = RepairDirectory(pack, state, rootView);
    if (newRoot != pack.RootOffset()) {
        pack.SetRootOffset(newRoot);
        pack.FlushHeader();
    } else {
        state.chunkStarts.Erase(root);
    }
    const uint64_t rootOffset = pack.RootOffset();
    state.LocationAt(rootOffset);
    state.SetParent(rootOffset, state.LocationAt(0));
    rootView.Reset();

    state.entriesFound = state.parentOf.Size();
    progress.WriteLine(
        Messages::Problem(Messages::ProblemCode::ScanFoundEntries).WithCount(state.entriesFound),
        LineKind::Phase);
    for (const uint64_t offset : state.restoredPrefixes) {
        progress.WriteLine(
            Messages::Problem(Messages::ProblemCode::ChunkPrefixRestored).WithOffset(offset),
            LineKind::Phase);
    }
    for (const auto& [offset, entries] : state.restoredEntries) {
        progress.WriteLine(Messages::Problem(Messages::ProblemCode::DirectoryEntriesRestored)
                               .WithOffset(offset)
                               .WithCount(entries),
                           LineKind::Phase);
    }
    for (const std::u16string& name : state.restoredNames) {
        progress.WriteLine(Messages::Problem(Messages::ProblemCode::NameRestored)
                               .WithPath(storage::Utf16ToWide(name)),
                           LineKind::Phase);
    }
    if (state.brokenDirectories != 0 && state.relinkedEntries != 0) {
        progress.WriteLine(Messages::Problem(Messages::ProblemCode::RepairedDirectoriesRelinked)
                               .WithCount(state.brokenDirectories)
                               .WithEntries(state.brokenEntries)
                               .WithRelinked(state.relinkedEntries),
                           LineKind::Phase);
    } else if (state.brokenDirectories != 0) {
        progress.WriteLine(Messages::Problem(Messages::ProblemCode::RepairedDirectories)
                               .WithCount(state.brokenDirectories)
                               .WithEntries(state.brokenEntries),
                           LineKind::Phase);
    }
}

std::wstring DescribeContentMend(const ContentMend& mend, const std::wstring& directory) {
    const std::wstring in =
        directory.empty() ? fmt::format(L"the directory at {}", mend.directory) : directory;
    switch (mend.kind) {
        case ContentMend::Kind::NoChunk:
            return fmt::format(
                L"{}: an entry leads to {}, where no chunk starts (or one another "
                L"entry names already); a repair drops that entry",
                in, mend.child);
        case ContentMend::Kind::ReachedAgain:
            return fmt::format(
                L"{}: an entry leads to {}, a directory reached a second time; a "
                L"repair drops that entry",
                in, mend.child);
        case ContentMend::Kind::DamagedChunk:
            return fmt::format(
                L"{}: an entry leads to {}, whose fields do not fit its length; a "
                L"repair drops that entry",
                in, mend.child);
        case ContentMend::Kind::NotAFileOrDirectory:
            return fmt::format(
                L"{}: an entry leads to {}, which holds no file or directory; a "
                L"repair drops that entry",
                in, mend.child);
        case ContentMend::Kind::EmptyDirectory:
            return fmt::format(
                L"{}: an entry leads to {}, an empty directory; a repair drops "
                L"that entry",
                in, mend.child);
        case ContentMend::Kind::Unreadable:
            return fmt::format(
                L"{}: an entry leads to {}, where no whole chunk lies; a repair "
                L"drops that entry",
                in, mend.child);
        case ContentMend::Kind::DirectoryLost:
            return fmt::format(
                L"{}: an entry leads to the directory at {}, which lost every "
                L"entry; a repair drops that entry",
                in, mend.child);
        case ContentMend::Kind::Misfiled:
            return fmt::format(
                L"{}: its entries are out of name order, or a name hash is wrong; "
                L"a repair rebuilds it keeping every entry",
                in);
    }
    return {};
}

}  // namespace repair
