// Content hash check, the last phase.
// Checks:    the stored content hash of every file and directory of the tree, children first.
// Relies on: a sound tree (the content scan's work, compaction done and the file cut);
//            entriesFound, for the progress count.
// Records:   nothing.
// Leaves:    every stored hash right; each one rewritten is reported by its path.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "pack/chunk_views.h"

namespace pack {
class PackFile;
}

namespace repair {

class RepairProgress;
struct RepairState;

void CheckContentHashes(pack::PackFile& pack, RepairState& state, RepairProgress& progress);

// path is for showing only: "/a/b" with every control character of the names as U+FFFD.
using HashVisit = std::function<void(const std::wstring& path, bool repaired)>;

// Verifies the hashes below one directory and its own; returns the new digest when the
// directory's stored hash was wrong and has been rewritten.
std::optional<pack::Digest> CheckDirectoryHashes(const storage::ChunkViewRef& directory,
                                                 storage::ChunkStorage& storage, uint64_t offset,
                                                 const std::wstring& path, const HashVisit& visit);

}  // namespace repair
