// The working state one repair run hands from phase to phase, and the throttle of status
// output that every long loop shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "repair/testing_hooks.h"

namespace platform {
class Clock;
class Console;
}  // namespace platform

namespace repair {

struct ContentMend;
struct ScanMend;

// now - last on a wrapping 32-bit millisecond counter.
uint32_t ElapsedTicks(uint32_t now, uint32_t last);

// The chunk starts of one run: a sorted vector with a flag per entry for the erased ones, so
// a million chunks cost about nine bytes each. The chunk scan inserts in increasing offset
// order, which only appends; an insert below the highest start is allowed but moves the tail.
class ChunkStartSet {
  public:
    class Iterator {
      public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = uint64_t;
        using difference_type = std::ptrdiff_t;
        using pointer = const uint64_t*;
        using reference = uint64_t;

        Iterator(const ChunkStartSet& set, size_t at) : set_(&set), at_(at) { Skip(); }
        uint64_t operator*() const { return set_->starts_[at_]; }
        Iterator& operator++() {
            ++at_;
            Skip();
            return *this;
        }
        bool operator==(const Iterator& other) const { return at_ == other.at_; }

      private:
        void Skip() {
            while (at_ < set_->starts_.size() && set_->erased_[at_]) ++at_;
        }
        const ChunkStartSet* set_;
        size_t at_;
    };

    void Insert(uint64_t offset);
    bool Contains(uint64_t offset) const;
    // Whether the offset was ever inserted, erased since or not.
    bool Listed(uint64_t offset) const { return Find(offset).has_value(); }
    // The highest offset ever inserted that is not above offset, erased since or not: the
    // start of the chunk that holds offset.
    std::optional<uint64_t> ListedAtOrBelow(uint64_t offset) const;
    // True when the offset was there.
    bool Erase(uint64_t offset);
    size_t Size() const { return live_; }
    bool Empty() const { return live_ == 0; }
    // In increasing offset order.
    Iterator begin() const { return Iterator(*this, 0); }
    Iterator end() const { return Iterator(*this, starts_.size()); }

  private:
    // The slot holding offset, erased or not.
    std::optional<size_t> Find(uint64_t offset) const;

    std::vector<uint64_t> starts_;
    std::vector<bool> erased_;
    size_t live_ = 0;
};

// A map from chunk offsets to 32-bit values, kept as sorted parallel vectors (twelve bytes an
// entry) with erased entries marked in place, and a small ordered side table for keys that are
// new: it is merged in once it holds an eighth of the main part, so every operation stays
// logarithmic or amortised constant however many chunks a compaction moves.
class OffsetTable {
  public:
    std::optional<uint32_t> Find(uint64_t offset) const;
    bool Contains(uint64_t offset) const { return Find(offset).has_value(); }
    void Set(uint64_t offset, uint32_t value);
    // True when the offset was there.
    bool Erase(uint64_t offset);
    size_t Size() const { return mainLive_ + side_.size(); }
    bool Empty() const { return Size() == 0; }
    // The highest offset held; the table must not be empty.
    uint64_t Highest() const;
    // How many offsets held lie below offset.
    uint64_t CountBelow(uint64_t offset) const;
    // Every entry in increasing offset order.
    std::vector<std::pair<uint64_t, uint32_t>> Entries() const;

  private:
    static constexpr uint32_t kErased = 0xFFFFFFFFu;
    std::optional<size_t> FindMain(uint64_t offset) const;
    void Merge();

    std::vector<uint64_t> keys_;
    std::vector<uint32_t> values_;
    size_t mainLive_ = 0;
    std::map<uint64_t, uint32_t> side_;
};

struct RepairState {
    RepairState(platform::Clock& runClock, platform::Console& runConsole)
        : clock(runClock), console(runConsole) {}

    platform::Clock& clock;
    // Where the line end before a fatal error goes: the console the run's reporter writes to.
    platform::Console& console;
    bool fullCompaction = false;
    // Worker threads the content-hash check may start; 0 or 1: none, it runs on this thread.
    unsigned hashThreads = 0;
    // With workers: a batch of files with less data is hashed on this thread.
    uint32_t smallestHashJob = 32u << 10;
    // The caller's request to stop, read at every safe point; nullptr: never.
    const CancelToken* cancel = nullptr;
    // What a test set: the one-at-a-time compactions, a look at each safe point.
    testing::RunHooks hooks;
    uint32_t startTick = 0;
    uint32_t lastStatusTick = 0;
    // Every chunk start the chunk scan accepted (and every region it made a free chunk);
    // later phases remove what they account for, leaving the orphans.
    ChunkStartSet chunkStarts;
    // A directory's location: one cell, shared by everything that refers to that directory,
    // holding its current offset; named by its index in locations. The header's cell holds 0.
    using Location = uint32_t;
    std::vector<uint64_t> locations;
    // Reachable chunk -> the location of the directory naming it (the header's for the root).
    // A child holds its parent's cell itself, never an offset: a compaction may move another
    // directory onto the parent's old place, and an old offset would then name the newcomer.
    OffsetTable parentOf;
    // Every offset a directory has had -> its location. Only the key of a directory's current
    // offset is sure to be its own; an old key may since name another directory.
    OffsetTable directoryLocations;
    // The old chunks of rebuilt directories: orphans whose content lives on in the new ones,
    // so the orphan phase does not name them as lost. In increasing order of rebuilding.
    std::vector<uint64_t> replacedDirectories;
    // Children's names the content scan restored (one bit of one unit was hit), as restored.
    std::vector<std::u16string> restoredNames;
    // Files and directories whose prefix and fields the content scan wrote anew, proven by
    // their name, their contents and the entry naming them, by offset.
    std::vector<uint64_t> restoredPrefixes;
    // Directories some of whose entries the content scan wrote anew, proven by the directory's
    // stored hash: (offset, entries restored).
    std::vector<std::pair<uint64_t, uint64_t>> restoredEntries;
    uint64_t entriesFound = 0;
    uint64_t brokenDirectories = 0;
    uint64_t brokenEntries = 0;
    // Of the broken entries, those pointed again at their chunk where they stand.
    uint64_t relinkedEntries = 0;
    uint64_t newPackSize = 0;
    // Bytes after the last chunk, too few for a chunk's prefix, that the chunk scan cut from
    // the end of the file. No line reports them: they held nothing.
    uint64_t trailingBytesCut = 0;
    // Told of each mend the chunk scan makes, for a caller that explains them place by place
    // (the inspection); empty in a repair.
    std::function<void(const ScanMend&)> onScanMend;
    // The same for the content scan: each entry dropped, each directory rebuilt whole.
    std::function<void(const ContentMend&)> onContentMend;

    // The location of the directory at offset now; a directory that never had one has not
    // moved since it was found, so a fresh cell holding the offset tells the same truth.
    Location LocationAt(uint64_t offset);
    // The offset a location holds now.
    uint64_t OffsetOf(Location location) const { return locations[location]; }
    void MoveLocation(Location location, uint64_t offset) { locations[location] = offset; }
    void SetParent(uint64_t child, Location parent) { parentOf.Set(child, parent); }
    // The location of the chunk's parent; a chunk with none ends the run with
    // std::out_of_range, as a lookup of a missing key does.
    Location ParentOf(uint64_t child) const;

    // A place where the run may stop: every write so far has been waited for and no flush
    // group is open. Throws RepairCancelled when the caller asked the run to stop.
    void SafePoint() const;

    // Throttle that takes the turn: true, with lastStatusTick renewed, when at least 500 ms
    // have passed.
    bool TakeStatusTurn();
    // The content-hash check's variant: strictly more than 500 ms. It leaves lastStatusTick
    // alone: that check renews it only once its update has been sent.
    bool StatusDueStrict() const;
};

}  // namespace repair
