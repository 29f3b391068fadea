// Finding again the chunk of a directory entry whose child offset names no chunk start: an
// offset torn by a power loss while compaction rewrote it (some sectors of the entry old, some
// new), or one with a flipped bit. The chunk it named is still in the file, unreferenced, and
// its own name hashes to the entry's name hash; a compaction may have left two byte-identical
// copies of it (the old place and the new). Only where that is unambiguous is it found again:
// one such chunk, or copies that are byte for byte the same.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <unordered_set>
#include <vector>

namespace pack {
class PackFile;
}

namespace repair {

struct RepairState;

class EntryRelink {
  public:
    EntryRelink(pack::PackFile& pack, RepairState& state) : pack_(pack), state_(state) {}

    // Whether an entry's child offset names no chunk a child can be: no chunk start the chunk
    // scan found, or a free chunk on the chain (a torn offset may land on one as well as
    // anywhere else). A free chunk off the chain the walk finds by its tag; a claimed chunk
    // and an empty directory are left to the walk's own rules.
    bool NamesNoChild(uint64_t offset) const;

    // The chunk the entry with this name hash should name: the lowest of the unclaimed files
    // and non-empty directories that no entry anywhere names and whose name hashes to it, when
    // there is one or all of them are byte-identical copies. The others stay unclaimed, to be
    // freed as orphans. None when there is no such chunk or the candidates differ. A chunk in
    // walked (a directory whose walk has begun) is no candidate, and neither is a directory
    // one of whose children is claimed or named by another directory: a stale or half-written
    // copy of a directory that lives elsewhere.
    // REQUIRES: NamesNoChild(the entry's offset).
    std::optional<uint64_t> Find(uint32_t nameHash, const std::unordered_set<uint64_t>& walked);

    // Every unclaimed file and non-empty directory that no entry anywhere names and whose walk
    // has not begun, in increasing offset order.
    std::vector<uint64_t> Unnamed(const std::unordered_set<uint64_t>& walked);

  private:
    // Reads, once, every unclaimed chunk: which offsets directory entries name, and the
    // unnamed files and non-empty directories by their name hash.
    void Index();
    bool SameBytes(uint64_t a, uint64_t b) const;
    // Whether no child of the directory at offset is claimed yet, and every directory naming
    // one is among candidates.
    bool ChildrenNamedOnlyBy(uint64_t offset, const std::vector<uint64_t>& candidates,
                             const std::unordered_set<uint64_t>& walked) const;

    pack::PackFile& pack_;
    RepairState& state_;
    bool indexed_ = false;
    // Name hash -> the unnamed chunks carrying it, in increasing offset order.
    std::map<uint32_t, std::vector<uint64_t>> unnamed_;
    // (child, directory naming it) for every entry of the unclaimed directories, sorted, and
    // the same by directory.
    std::vector<std::pair<uint64_t, uint64_t>> byChild_;
    std::vector<std::pair<uint64_t, uint64_t>> byDirectory_;
};

}  // namespace repair
