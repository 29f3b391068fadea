// The search behind an entry fill. Entries are stored in name-hash order, so the chunks that
// fill a run of lost places lie, by name hash, between the entries around the run and come in
// increasing order: the search picks them in that order, never a permutation, and stops at the
// second choice that proves the hash, or once it has looked at more choices than a damaged
// directory can ask for in one run, or spent what the walk allows it. A pick that leaves a run
// fewer candidates than places is never followed, so a table whose lost places are exactly as
// many as the unnamed chunks between its surviving entries is one straight walk, however long.
#include "repair/entry_fill.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "pack/format.h"
#include "repair/chunk_copy.h"

namespace repair {

namespace {

// Choices looked at (each a digest over the whole entry table) and steps taken, at most.
constexpr uint64_t kMostChoices = 4096;
constexpr uint64_t kMostSteps = 1u << 20;
// What the first read of a chunk takes in: its fixed fields and, mostly, its name.
constexpr uint32_t kFieldsRead = 256;

class FillSearch {
  public:
    FillSearch(const std::vector<FillEntry>& entries, const pack::Digest& stored,
               const std::vector<FillCandidate>& candidates, uint64_t& budget)
        : entries_(entries), stored_(stored), candidates_(candidates), budget_(budget) {
        for (size_t i = 0; i < candidates.size(); ++i) order_.push_back(i);
        std::sort(order_.begin(), order_.end(), [&](size_t a, size_t b) {
            if (candidates[a].nameHash != candidates[b].nameHash) {
                return candidates[a].nameHash < candidates[b].nameHash;
            }
            return candidates[a].offset < candidates[b].offset;
        });
        used_.assign(candidates.size(), false);
        ceiling_.assign(entries.size(), std::numeric_limits<uint32_t>::max());
        lostInRun_.assign(entries.size(), 0);
        ceilingRank_.assign(entries.size(), order_.size());
        uint32_t next = std::numeric_limits<uint32_t>::max();
        size_t lostBehind = 0;
        for (size_t i = entries.size(); i-- > 0;) {
            ceiling_[i] = next;
            if (!entries[i].lost) {
                next = entries[i].nameHash;
                lostBehind = 0;
                continue;
            }
            lostInRun_[i] = ++lostBehind;
            ceilingRank_[i] = static_cast<size_t>(
                std::upper_bound(order_.begin(), order_.end(), ceiling_[i],
                                 [&](uint32_t hash, size_t candidate) {
                                     return hash < candidates[candidate].nameHash;
                                 }) -
                order_.begin());
        }
    }

    std::optional<std::vector<size_t>> Run() {
        Visit(0, 0, 0);
        if (gaveUp_ || matches_ != 1) return std::nullopt;
        return found_;
    }

  private:
    void Visit(size_t index, uint32_t floor, size_t firstRank) {
        if (gaveUp_ || matches_ > 1) return;
        if (++steps_ > kMostSteps || !Spend(1)) {
            gaveUp_ = true;
            return;
        }
        if (index == entries_.size()) {
            Judge();
            return;
        }
        const FillEntry& entry = entries_[index];
        if (!entry.lost) {
            Visit(index + 1, entry.nameHash, 0);
            return;
        }
        for (size_t rank = firstRank; rank < order_.size(); ++rank) {
            // The places left in this run need as many candidates at or above rank below the
            // run's ceiling: a choice that leaves fewer cannot be completed, nor can a later one.
            if (ceilingRank_[index] - std::min(rank, ceilingRank_[index]) < lostInRun_[index]) {
                break;
            }
            const size_t candidate = order_[rank];
            const uint32_t hash = candidates_[candidate].nameHash;
            if (hash > ceiling_[index]) break;
            if (used_[candidate] || hash < floor) continue;
            used_[candidate] = true;
            chosen_.push_back(candidate);
            Visit(index + 1, hash, rank + 1);
            chosen_.pop_back();
            used_[candidate] = false;
            if (gaveUp_ || matches_ > 1) return;
        }
    }

    void Judge() {
        if (++choices_ > kMostChoices || !Spend(uint64_t{pack::kHashSize} * entries_.size())) {
            gaveUp_ = true;
            return;
        }
        pack::DirectoryHasher hasher;
        size_t next = 0;
        for (const FillEntry& entry : entries_) {
            hasher.AddChild(entry.lost ? candidates_[chosen_[next++]].hash.data()
                                       : entry.hash.data());
        }
        pack::Digest digest;
        hasher.Final(digest.data());
        if (digest != stored_) return;
        ++matches_;
        found_ = chosen_;
    }

    bool Spend(uint64_t cost) {
        if (cost > budget_) return false;
        budget_ -= cost;
        return true;
    }

    const std::vector<FillEntry>& entries_;
    const pack::Digest& stored_;
    const std::vector<FillCandidate>& candidates_;
    uint64_t& budget_;
    std::vector<size_t> order_;  // candidates by name hash, then offset
    // The highest name hash a lost entry may be filled with: that of the next entry still
    // naming its chunk.
    std::vector<uint32_t> ceiling_;
    // For a lost entry: the rank in order_ past the last candidate below its ceiling, and how
    // many lost entries its run holds from it on.
    std::vector<size_t> ceilingRank_;
    std::vector<size_t> lostInRun_;
    std::vector<bool> used_;
    std::vector<size_t> chosen_;
    std::vector<size_t> found_;
    uint64_t steps_ = 0;
    uint64_t choices_ = 0;
    uint64_t matches_ = 0;
    bool gaveUp_ = false;
};

}  // namespace

std::optional<std::vector<size_t>> ProveEntryFill(const std::vector<FillEntry>& entries,
                                                  const pack::Digest& storedHash,
                                                  const std::vector<FillCandidate>& candidates,
                                                  uint64_t& budget) {
    if (storedHash == pack::Digest{}) return std::nullopt;
    const size_t lost = static_cast<size_t>(
        std::count_if(entries.begin(), entries.end(), [](const FillEntry& e) { return e.lost; }));
    if (lost == 0 || lost > candidates.size()) return std::nullopt;
    return FillSearch(entries, storedHash, candidates, budget).Run();
}

std::optional<FillCandidate> ReadFillCandidate(storage::ChunkStorage& storage, uint64_t offset) {
    std::vector<uint8_t> copy;
    uint32_t length = 0;
    const storage::ChunkViewRef view =
        CopyOrMapChunkStart(storage, offset, kFieldsRead, copy, length);
    if (view) length = view.size();
    const uint32_t tag = pack::ChunkTag(view ? view.data() : copy.data());
    uint32_t nameAt = 0;
    uint32_t hashAt = 0;
    uint32_t nameLength = 0;
    uint32_t end = 0;
    if (tag == pack::kTagFile) {
        const pack::FileLayout file =
            pack::ParseFileChunk(view ? view.data() : copy.data(), length);
        if (!file.ok) return std::nullopt;
        nameAt = pack::file_chunk::kName;
        hashAt = pack::file_chunk::kHash;
        nameLength = file.nameLength;
        end = file.dataOffset;
    } else if (tag == pack::kTagPdir) {
        const pack::DirectoryLayout directory =
            pack::ParseDirectoryChunk(view ? view.data() : copy.data(), length);
        if (!directory.ok || directory.entryCount == 0) return std::nullopt;
        nameAt = pack::directory_chunk::kName;
        hashAt = pack::directory_chunk::kHash;
        nameLength = directory.nameLength;
        end = directory.entriesOffset;
    } else {
        return std::nullopt;
    }
    if (!view) ExtendCopy(storage, offset, end, copy);
    const uint8_t* bytes = view ? view.data() : copy.data();
    FillCandidate candidate;
    candidate.offset = offset;
    candidate.nameHash = pack::EntryNameHash(pack::ReadStoredName(bytes + nameAt, nameLength));
    std::memcpy(candidate.hash.data(), bytes + hashAt, pack::kHashSize);
    return candidate;
}

}  // namespace repair
