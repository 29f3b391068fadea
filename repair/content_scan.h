// Content scan and directory repair.
// Checks:    every entry of the tree from the root: it must lead to an accepted, unclaimed file
//            or non-empty directory. Entries that do not are dropped, and a directory that lost
//            any (or whose entries are out of order) is rebuilt from the good ones.
//            A root the header no longer names is found or rebuilt first (root_recovery); a
//            child's name one flipped bit changed is restored from its entry (name_mend); a
//            child whose prefix and fields were destroyed is written back where its entry
//            points (prefix_mend); entries that name no chunk are filled with the unnamed
//            chunks the directory's stored hash proves (entry_fill). Each only on proof.
// Relies on: chunkStarts from the chunk scan (minus the free chain); the free index, for the
//            rebuilt directories' chunks.
// Records:   parentOf and directoryLocations for compaction; entriesFound; the counts of
//            rebuilt directories and dropped entries.
// Leaves:    in chunkStarts only what nothing reaches: the orphans.
#pragma once

#include <cstdint>
#include <string>

namespace storage {
class ChunkViewRef;
}
namespace pack {
class PackFile;
}

namespace repair {

class RepairProgress;
struct RepairState;

void ScanContents(pack::PackFile& pack, RepairState& state, RepairProgress& progress);

// Repairs the directory held by the view and everything below it; returns the offset at
// which the directory now lives (its own, or that of its rebuilt copy).
uint64_t RepairDirectory(pack::PackFile& pack, RepairState& state,
                         const storage::ChunkViewRef& directory);

// One entry the scan drops (each counts as one broken entry), or one directory it rebuilds
// keeping every entry, as the scan decides it: what a caller that explains the scan's line (the
// inspection) shows place by place. The scan tells RepairState::onContentMend, when set.
struct ContentMend {
    enum class Kind {
        NoChunk,              // no accepted chunk starts there, or another entry claimed it
        ReachedAgain,         // a directory the walk already began (a cycle, a second entry)
        DamagedChunk,         // a file or directory whose fields do not fit its length
        NotAFileOrDirectory,  // a free chunk, say
        EmptyDirectory,       // no valid child
        Unreadable,           // no whole chunk there (or it can no longer be read)
        DirectoryLost,        // a directory that lost every entry, or could not be rebuilt
        Misfiled,             // entries out of order or a wrong name hash: rebuilt, all kept
    };
    Kind kind;
    uint64_t directory;  // the directory holding the entry, at its offset when the walk met it
    uint64_t child;      // the entry's target (Misfiled: 0)
};

// The mend in a line of its own, the directory named by path when the caller knows it.
std::wstring DescribeContentMend(const ContentMend& mend, const std::wstring& directoryPath);

}  // namespace repair
