// The tick arithmetic and the status throttle every long loop of a repair run shares.
#include "repair/repair_state.h"

#include <algorithm>
#include <stdexcept>

#include "platform/clock.h"
#include "repair/cancel.h"

namespace repair {

namespace {
// One throttled status update per this many milliseconds.
constexpr uint32_t kStatusInterval = 500;
}  // namespace

// Stays correct across one wrap of the counter, which a plain comparison of ticks would not. With
// last at 0xFFFFFFF0 and now at 0x10 it gives 15 + 16 = 31, where 32 ticks have passed.
uint32_t ElapsedTicks(uint32_t now, uint32_t last) {
    if (now >= last) return now - last;
    // After the counter wrapped. The result is one short of the true distance: the throttle
    // measures a wrapped interval this way, which lets its first update after a wrap come
    // one tick later, never earlier.
    return 0xFFFFFFFFu - last + now;
}

// Keeps starts_ strictly increasing, with erased_ parallel to it slot by slot; the binary searches
// and the iterator depend on both.
void ChunkStartSet::Insert(uint64_t offset) {
    if (starts_.empty() || starts_.back() < offset) {
        starts_.push_back(offset);
        erased_.push_back(false);
        ++live_;
        return;
    }
    // The search cannot end past the last start, because a higher offset was appended above, so
    // reading *at is valid.
    const auto at = std::lower_bound(starts_.begin(), starts_.end(), offset);
    const auto slot = static_cast<size_t>(at - starts_.begin());
    if (*at == offset) {
        // An erased start is revived in its old slot, while a live duplicate changes nothing, so
        // live_ counts an offset once.
        if (erased_[slot]) {
            erased_[slot] = false;
            ++live_;
        }
        return;
    }
    // The slot was taken as an index beforehand because this insert invalidates the iterator.
    starts_.insert(at, offset);
    erased_.insert(erased_.begin() + static_cast<std::ptrdiff_t>(slot), false);
    ++live_;
}

std::optional<size_t> ChunkStartSet::Find(uint64_t offset) const {
    const auto at = std::lower_bound(starts_.begin(), starts_.end(), offset);
    if (at == starts_.end() || *at != offset) return std::nullopt;
    return static_cast<size_t>(at - starts_.begin());
}

std::optional<uint64_t> ChunkStartSet::ListedAtOrBelow(uint64_t offset) const {
    // The first start above offset has the wanted one just before it: with starts 100 and 200,
    // offset 150 gives 100, 200 gives 200 and 50 gives nothing.
    const auto above = std::upper_bound(starts_.begin(), starts_.end(), offset);
    if (above == starts_.begin()) return std::nullopt;
    return *(above - 1);
}

bool ChunkStartSet::Contains(uint64_t offset) const {
    const std::optional<size_t> slot = Find(offset);
    return slot && !erased_[*slot];
}

bool ChunkStartSet::Erase(uint64_t offset) {
    const std::optional<size_t> slot = Find(offset);
    if (!slot || erased_[*slot]) return false;
    // Only the flag changes. The start stays in place, so Listed and ListedAtOrBelow still find it
    // while Contains and iteration pass over it.
    erased_[*slot] = true;
    --live_;
    return true;
}

std::optional<size_t> OffsetTable::FindMain(uint64_t offset) const {
    const auto at = std::lower_bound(keys_.begin(), keys_.end(), offset);
    if (at == keys_.end() || *at != offset) return std::nullopt;
    return static_cast<size_t>(at - keys_.begin());
}

// A key sits in the main part or in the side table, never in both, so a slot marked erased settles
// the answer without a look at the side table.
std::optional<uint32_t> OffsetTable::Find(uint64_t offset) const {
    if (const std::optional<size_t> slot = FindMain(offset)) {
        if (values_[*slot] == kErased) return std::nullopt;
        return values_[*slot];
    }
    const auto side = side_.find(offset);
    if (side == side_.end()) return std::nullopt;
    return side->second;
}

void OffsetTable::Set(uint64_t offset, uint32_t value) {
    if (const std::optional<size_t> slot = FindMain(offset)) {
        // An erased slot is reused and counts as live again. A value equal to kErased would read
        // as absent, so callers must not store it.
        if (values_[*slot] == kErased) ++mainLive_;
        values_[*slot] = value;
        return;
    }
    if (keys_.empty() || keys_.back() < offset) {
        // Above everything in the main part: appended there, unless the side table holds it.
        if (side_.empty() || side_.rbegin()->first < offset) {
            keys_.push_back(offset);
            values_.push_back(value);
            ++mainLive_;
            return;
        }
    }
    side_[offset] = value;
    // The limit counts erased slots too: with 4,000 keys the merge comes at the 1,025th side
    // entry, with 80,000 at the 10,001st.
    if (side_.size() > std::max<size_t>(1024, keys_.size() / 8)) Merge();
}

bool OffsetTable::Erase(uint64_t offset) {
    if (const std::optional<size_t> slot = FindMain(offset)) {
        if (values_[*slot] == kErased) return false;
        values_[*slot] = kErased;
        --mainLive_;
        // Erased entries at the top are dropped at once, so the highest key is always live.
        while (!keys_.empty() && values_.back() == kErased) {
            keys_.pop_back();
            values_.pop_back();
        }
        return true;
    }
    return side_.erase(offset) != 0;
}

uint64_t OffsetTable::Highest() const {
    // The last main key can be taken unchecked, since Erase trims erased slots off the top and
    // Merge leaves none.
    if (side_.empty()) return keys_.back();
    if (keys_.empty()) return side_.rbegin()->first;
    return std::max(keys_.back(), side_.rbegin()->first);
}

uint64_t OffsetTable::CountBelow(uint64_t offset) const {
    uint64_t count = 0;
    for (size_t i = 0; i < keys_.size() && keys_[i] < offset; ++i) count += values_[i] != kErased;
    for (const auto& [key, value] : side_) {
        if (key >= offset) break;
        ++count;
    }
    return count;
}

std::vector<std::pair<uint64_t, uint32_t>> OffsetTable::Entries() const {
    std::vector<std::pair<uint64_t, uint32_t>> entries;
    entries.reserve(Size());
    auto side = side_.begin();
    for (size_t i = 0; i < keys_.size(); ++i) {
        if (values_[i] == kErased) continue;
        // Side entries below this key go out first. Those passed over at an erased key are picked
        // up at the next live one, or by the loop after this.
        for (; side != side_.end() && side->first < keys_[i]; ++side) entries.push_back(*side);
        entries.emplace_back(keys_[i], values_[i]);
    }
    for (; side != side_.end(); ++side) entries.push_back(*side);
    return entries;
}

void OffsetTable::Merge() {
    // Erased entries leave first, in place; then the side table is merged in from the top
    // down, so nothing but the vectors' own growth needs room.
    size_t kept = 0;
    for (size_t i = 0; i < keys_.size(); ++i) {
        if (values_[i] == kErased) continue;
        keys_[kept] = keys_[i];
        values_[kept] = values_[i];
        ++kept;
    }
    const size_t total = kept + side_.size();
    if (total > keys_.capacity()) {
        keys_.reserve(total + total / 4);
        values_.reserve(total + total / 4);
    }
    keys_.resize(total);
    values_.resize(total);
    size_t from = kept;
    size_t to = total;
    // Filling from the top never overwrites an unread key, as the gap between to and from equals
    // the side entries still to place. Keys 10, 30 with side key 20: 30 moves to slot 2, 20 takes
    // slot 1, and 10 stays.
    for (auto side = side_.rbegin(); side != side_.rend(); ++side) {
        while (from > 0 && keys_[from - 1] > side->first) {
            --from;
            --to;
            keys_[to] = keys_[from];
            values_[to] = values_[from];
        }
        --to;
        keys_[to] = side->first;
        values_[to] = side->second;
    }
    side_.clear();
    mainLive_ = total;
}

RepairState::Location RepairState::LocationAt(uint64_t offset) {
    if (const std::optional<uint32_t> known = directoryLocations.Find(offset)) return *known;
    // The index is taken before the push, so it names the cell about to be added.
    const auto location = static_cast<Location>(locations.size());
    locations.push_back(offset);
    directoryLocations.Set(offset, location);
    return location;
}

RepairState::Location RepairState::ParentOf(uint64_t child) const {
    const std::optional<uint32_t> parent = parentOf.Find(child);
    if (!parent) throw std::out_of_range("no parent recorded for the chunk");
    return *parent;
}

void RepairState::SafePoint() const {
    // The hook runs before the check, so a cancel requested inside it takes effect at this same
    // safe point.
    if (hooks.atSafePoint) hooks.atSafePoint();
    if (cancel != nullptr && cancel->Requested()) throw RepairCancelled();
}

bool RepairState::TakeStatusTurn() {
    // An interval of exactly 500 passes, which EnterCompaction relies on when it sets
    // lastStatusTick back by that much.
    if (ElapsedTicks(clock.TickCount(), lastStatusTick) < kStatusInterval) return false;
    lastStatusTick = clock.TickCount();
    return true;
}

bool RepairState::StatusDueStrict() const {
    return ElapsedTicks(clock.TickCount(), lastStatusTick) > kStatusInterval;
}

}  // namespace repair
