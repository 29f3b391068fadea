// Reaches into a pack's free-space index for tests: its five lookups by their old names, so a
// test can read them as they are or damage them on purpose to see the index's checks and the
// free-space operations give up as they should.
#pragma once

#include <cstdint>
#include <set>
#include <unordered_map>

#include "pack/free_index.h"
#include "pack/pack_file.h"

namespace pack {

struct FreeIndexPeer {
    explicit FreeIndexPeer(FreeIndex& index)
        : freeChain(index.chain_),
          freeBySize(index.bySize_),
          freeByBegin(index.byBegin_),
          freeByEnd(index.byEnd_),
          orderedFreeOffsets(index.orderedOffsets_),
          keepFreeOffsetsOrdered(index.keepOffsetsOrdered_),
          index_(index) {}
    explicit FreeIndexPeer(PackFile& pack) : FreeIndexPeer(pack.FreeSpace()) {}
    // For a test that holds the pack as const and only reads the lookups.
    explicit FreeIndexPeer(const PackFile& pack)
        : FreeIndexPeer(const_cast<FreeIndex&>(pack.FreeSpace())) {}

    void EraseFreeSizeEntry(uint32_t length, FreeIndex::Chain::iterator element) {
        index_.EraseSizeEntry(length, element);
    }

    FreeIndex::Chain& freeChain;
    FreeIndex::SizeLookup& freeBySize;
    std::unordered_map<uint64_t, uint32_t>& freeByBegin;
    std::unordered_map<uint64_t, FreeIndex::Chain::iterator>& freeByEnd;
    std::set<uint64_t>& orderedFreeOffsets;
    bool& keepFreeOffsetsOrdered;

  private:
    FreeIndex& index_;
};

}  // namespace pack
