// The in-memory index of the pack's free chunks: the chain in link order, and lookups by
// length, by start, by end and, when asked for, by offset in file order. It owns the
// invariants that tie the five together and never touches the file: PackFile writes the links
// and tells the index what changed. A disagreement it finds is logged at Crit before it throws
// File::CorruptPackFile, worded as the free-space operations word theirs.
#pragma once

#include <cstdint>
#include <list>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace storage {
class ChunkStorage;
}

namespace pack {

struct FreePiece {
    uint64_t offset;
    uint32_t length;
};

// Free chunks that follow one another in the file, from begin up to end.
struct FreeRun {
    std::vector<FreePiece> pieces;
    uint64_t begin = 0;
    uint64_t end = 0;
    // False when the walk met an indexed chunk shorter than a free chunk's prefix, which no
    // sound index holds; the pieces then stop before it.
    bool sound = true;
    uint64_t Length() const { return end - begin; }
};

// The queries only read and never throw. The slots that only add or forget (Clear,
// LinkAtHead, AppendWalked, KeepOffsetsOrdered) throw nothing but std::bad_alloc; those that can
// find the index out of step say so below.
class FreeIndex {
  public:
    using Chain = std::list<uint64_t>;
    // The lookup by length holds (length, offset): equal lengths sort by offset, so the best
    // fit is one search. A bare length compares with the pairs of that length.
    using SizeEntry = std::pair<uint32_t, uint64_t>;
    struct SizeOrder {
        using is_transparent = void;
        bool operator()(const SizeEntry& a, const SizeEntry& b) const { return a < b; }
        bool operator()(const SizeEntry& a, uint32_t length) const { return a.first < length; }
        bool operator()(uint32_t length, const SizeEntry& b) const { return length < b.first; }
    };
    using SizeLookup = std::set<SizeEntry, SizeOrder>;

    // Where an indexed chunk sits in the chain: what unlinking it on disk has to rewrite.
    struct Place {
        uint64_t offset = 0;
        uint32_t length = 0;
        uint64_t head = 0;      // the chain's first chunk
        uint64_t previous = 0;  // the chunk linked to this one; 0 when this one is the head
        uint64_t next = 0;      // the chunk this one links to; 0 at the chain's end

      private:
        friend class FreeIndex;
        Chain::iterator element_;
    };

    bool Empty() const { return chain_.empty(); }
    size_t Count() const { return chain_.size(); }
    // The first chunk of the chain. REQUIRES: !Empty().
    uint64_t Head() const { return chain_.front(); }
    // The offsets in chain order.
    const Chain& ChainOrder() const { return chain_; }

    bool Contains(uint64_t offset) const { return byBegin_.count(offset) != 0; }
    // The length the chunk starting at offset is indexed with; empty when none starts there.
    std::optional<uint32_t> LengthAt(uint64_t offset) const;
    // The offset of the indexed chunk that ends at end; empty when none ends there.
    std::optional<uint64_t> ChunkEndingAt(uint64_t end) const;
    // Best fit for a chunk of length bytes: a free chunk of exactly that length, else the
    // shortest that leaves at least minimumRemainder bytes over; among equal lengths the lowest
    // offset. Empty when none fits.
    std::optional<uint64_t> BestFit(uint32_t length, uint32_t minimumRemainder) const;
    // The indexed chunks that follow one another from begin, stopping after the first piece
    // that ends beyond stopBeyond (the file's end) or before a piece shorter than a free
    // chunk's prefix (the run is then not sound). Empty pieces when nothing starts at begin.
    FreeRun RunFrom(uint64_t begin, uint64_t stopBeyond) const;

    // Whether the offsets are also kept in file order, and the lowest of them when they are
    // (empty when they are not kept or there are none).
    bool KeepsOffsetsOrdered() const { return keepOffsetsOrdered_; }
    std::optional<uint64_t> LowestOffset() const;
    // Turns keeping the file order on (built from the index itself when it is out of step) or
    // off (dropped).
    void KeepOffsetsOrdered(bool keep);

    // Forgets every chunk; the ordered-offsets switch stays as it is.
    void Clear();
    // Enters a chunk at the head of the chain. REQUIRES: !Contains(offset); length >= a free
    // chunk's prefix.
    void LinkAtHead(uint64_t offset, uint32_t length);

    // Rebuilding from the chain on disk, link by link: StartWalk forgets every chunk, AppendWalked
    // appends the next one at the chain's tail, and LastWalked names the chunk appended last
    // (0, the header, before the first), which holds the link a walk rejects.
    // REQUIRES for AppendWalked: !Contains(offset).
    void StartWalk() { Clear(); }
    void AppendWalked(uint64_t offset, uint32_t length);
    uint64_t LastWalked() const { return chain_.empty() ? 0 : chain_.back(); }

    // The place of the chunk at offset. On failure (no chunk starts there, or its end entry
    // names another chunk) logs at Crit, naming label, and throws File::CorruptPackFile.
    Place Locate(uint64_t offset, const std::wstring& label) const;
    // Forgets the chunk Locate found. REQUIRES: nothing changed the index since Locate. On
    // failure (an entry missing) logs at Crit and throws File::CorruptPackFile; the chunk may
    // then be partly forgotten.
    void Erase(const Place& place);
    // Gives the chunk at begin the length total, keeping its place in the chain. On failure (begin
    // or its end not indexed) throws File::CorruptPackFile, the size entry's loss logged at Crit.
    void Resize(uint64_t begin, uint32_t total);

    // Compares the index with the chain the file holds (read through storage from
    // firstFreeOffset on, bounded and guarded against loops) and with its own invariants.
    // Only reads; every problem comes back as one line, none when all agree.
    std::vector<std::string> Check(storage::ChunkStorage& storage, uint64_t firstFreeOffset) const;

  private:
    friend struct FreeIndexPeer;
    using Element = Chain::iterator;

    // Drops the pair (length, the element's offset) of the lookup by length. On failure logs
    // at Crit and throws File::CorruptPackFile.
    void EraseSizeEntry(uint32_t length, Element element);
    void Enter(Element element, uint64_t offset, uint32_t length);

    // Check's parts: the chain as the file holds it, then the comparisons.
    struct OnDisk {
        uint64_t offset;
        uint32_t length;
    };
    static std::vector<OnDisk> WalkFileChain(storage::ChunkStorage& storage,
                                             uint64_t firstFreeOffset,
                                             std::vector<std::string>& problems);
    void CompareChainWithList(const std::vector<OnDisk>& chain,
                              std::vector<std::string>& problems) const;
    void CheckContainers(uint64_t firstFreeOffset, std::vector<std::string>& problems) const;

    Chain chain_;
    SizeLookup bySize_;
    std::unordered_map<uint64_t, uint32_t> byBegin_;
    std::unordered_map<uint64_t, Element> byEnd_;
    std::set<uint64_t> orderedOffsets_;
    bool keepOffsetsOrdered_ = false;
};

}  // namespace pack
