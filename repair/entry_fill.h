// Entries of a directory that a damage wiped (a zeroed sector over the tail of its entry
// table) or left naming no chunk at all, found again among the files and directories no entry
// names. The directory's stored hash is the proof: it is the digest of its children's hashes
// in entry order, so the one choice of unnamed chunks, put in name-hash order into the lost
// places between the entries that still name a chunk, whose hashes give the stored hash back,
// is what the directory held. No choice, more than one, or a search too wide to be sure of:
// nothing is taken.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "pack/chunk_views.h"

namespace repair {

// One entry of the directory as the proof sees it: a place whose chunk was lost, or the
// name hash and stored hash of the chunk it still names.
struct FillEntry {
    bool lost = false;
    uint32_t nameHash = 0;
    pack::Digest hash{};
};

// A file or non-empty directory no entry names.
struct FillCandidate {
    uint64_t offset = 0;
    uint32_t nameHash = 0;
    pack::Digest hash{};
};

// For each lost entry, in entry order, the index in candidates of the chunk that fills it; none
// when no choice or more than one proves the directory's stored hash, when that hash is zero
// (a directory written anew and never hashed), or when the search would be too wide. Every
// step of the search takes one from budget and every choice judged the bytes it hashes; the
// search gives up when budget runs out.
std::optional<std::vector<size_t>> ProveEntryFill(const std::vector<FillEntry>& entries,
                                                  const pack::Digest& storedHash,
                                                  const std::vector<FillCandidate>& candidates,
                                                  uint64_t& budget);

// The name hash and stored hash of the file or non-empty directory at offset, read from the
// chunk itself; none where no such chunk whose fields fit lies there.
std::optional<FillCandidate> ReadFillCandidate(storage::ChunkStorage& storage, uint64_t offset);

}  // namespace repair
