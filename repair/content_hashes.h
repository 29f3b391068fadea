// Content hash check, the last phase.
// Checks:    the stored content hash of every file and directory of the tree, children first.
// Relies on: a sound tree (the content scan's work, compaction done and the file cut);
//            entriesFound, for the progress count; hashThreads, for the workers it may use.
// Records:   nothing.
// Leaves:    every stored hash right; each one rewritten is reported by its path.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pack/chunk_views.h"

namespace pack {
class PackFile;
}

namespace repair {

class HashPool;
class RepairProgress;
struct RepairState;
struct HashedDirectory;

// Runs on the calling thread, with a pool of state.hashThreads workers hashing file contents
// when that is more than 1. Lines, progress calls and rewrites are the same either way.
void CheckContentHashes(pack::PackFile& pack, RepairState& state, RepairProgress& progress);

// The path of the chunk a visit is about, composed only when asked for: most visits show none.
// Valid during the visit only.
class ChunkPath {
  public:
    // "/a/b", every control character of the names as U+FFFD (it is for showing only). A
    // file's name is read from its chunk only here: most visits show none.
    std::wstring Compose() const;

  private:
    friend class HashWalk;
    // A directory: the last of directories. A file: the one named by entry entryIndex of the
    // directory at directoryOffset (the last of directories), read from storage.
    ChunkPath(const std::wstring& top, const std::vector<HashedDirectory>& directories,
              storage::ChunkStorage* storage = nullptr, uint64_t directoryOffset = 0,
              uint32_t entryIndex = 0)
        : top_(top),
          directories_(directories),
          storage_(storage),
          directoryOffset_(directoryOffset),
          entryIndex_(entryIndex) {}

    const std::wstring& top_;
    // Every directory from the walk's top down to the chunk's parent (or the chunk itself).
    const std::vector<HashedDirectory>& directories_;
    storage::ChunkStorage* storage_;
    uint64_t directoryOffset_;
    uint32_t entryIndex_;
};

using HashVisit = std::function<void(const ChunkPath& path, bool repaired)>;

// Verifies the hashes below one directory and its own; returns the new digest when the
// directory's stored hash was wrong and has been rewritten. path is the directory's own.
// The chunks are read in file order and, with a pool, hashed on its workers; every storage
// call, visit and rewrite still comes from the calling thread, the visits and rewrites in
// walk order.
std::optional<pack::Digest> CheckDirectoryHashes(const storage::ChunkViewRef& directory,
                                                 storage::ChunkStorage& storage, uint64_t offset,
                                                 const std::wstring& path, const HashVisit& visit,
                                                 HashPool* pool = nullptr);

}  // namespace repair
