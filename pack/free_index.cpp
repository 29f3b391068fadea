// The free-space index's own bookkeeping: entering, finding, resizing and forgetting free
// chunks in all five lookups at once, so that no caller can leave them out of step.
#include "pack/free_index.h"

#include <iterator>

#include "pack/format.h"
#include "pack/index_failure.h"
#include "storage/errors.h"

namespace pack {

std::optional<uint32_t> FreeIndex::LengthAt(uint64_t offset) const {
    const auto found = byBegin_.find(offset);
    if (found == byBegin_.end()) return std::nullopt;
    return found->second;
}

// byEnd_ holds the chunk's element in the chain rather than its offset, hence the second
// dereference. A caller can find the free chunk lying directly before a position this way.
std::optional<uint64_t> FreeIndex::ChunkEndingAt(uint64_t end) const {
    const auto found = byEnd_.find(end);
    if (found == byEnd_.end()) return std::nullopt;
    return *found->second;
}

// Takes a chunk of exactly this length if there is one, and otherwise the shortest that leaves at
// least minimumRemainder. For 100 bytes and a remainder of 16, a chunk of 108 is passed over and
// one of 116 will do.
std::optional<uint64_t> FreeIndex::BestFit(uint32_t length, uint32_t minimumRemainder) const {
    // The first pair at or above a length is the lowest offset among the shortest chunks.
    const auto exact = bySize_.lower_bound(length);
    if (exact != bySize_.end() && exact->first == length) return exact->second;
    const uint64_t atLeast = uint64_t{length} + minimumRemainder;
    // Without this the cast below would wrap: 0xFFFFFFF8 plus 16 would become 8 and select a chunk
    // far too short.
    if (atLeast > kMaxChunkLength) return std::nullopt;
    const auto larger = bySize_.lower_bound(static_cast<uint32_t>(atLeast));
    if (larger == bySize_.end()) return std::nullopt;
    return larger->second;
}

// Follows free chunks that touch, looking up each one's end as the next one's beginning: 200 bytes
// at 1000 and 50 at 1200 give a run ending at 1250. When no free chunk starts at begin, the run
// has no pieces and its end equals begin.
FreeRun FreeIndex::RunFrom(uint64_t begin, uint64_t stopBeyond) const {
    FreeRun freeRun;
    freeRun.begin = begin;
    freeRun.end = begin;
    for (auto found = byBegin_.find(freeRun.end); found != byBegin_.end();
         found = byBegin_.find(freeRun.end)) {
        // A piece shorter than its prefix would hold the walk still.
        if (found->second < free_chunk::kPrefixSize) {
            freeRun.sound = false;
            return freeRun;
        }
        freeRun.pieces.push_back({freeRun.end, found->second});
        freeRun.end += found->second;
        // The piece that crosses stopBeyond is still part of the run, and a run ending exactly
        // there goes on to the next piece.
        if (freeRun.end > stopBeyond) break;
    }
    return freeRun;
}

// Also gives nothing while offsets are not kept ordered, because Enter then leaves the set empty.
// An empty answer does not by itself mean that there are no free chunks.
std::optional<uint64_t> FreeIndex::LowestOffset() const {
    if (orderedOffsets_.empty()) return std::nullopt;
    return *orderedOffsets_.begin();
}

void FreeIndex::KeepOffsetsOrdered(bool keep) {
    if (!keep) {
        keepOffsetsOrdered_ = false;
        orderedOffsets_.clear();
        return;
    }
    // Equal sizes are taken as a sign that the set is up to date, so asking again costs nothing;
    // otherwise it is rebuilt from byBegin_.
    if (keepOffsetsOrdered_ && orderedOffsets_.size() == byBegin_.size()) return;
    keepOffsetsOrdered_ = true;
    orderedOffsets_.clear();
    for (const auto& [offset, length] : byBegin_) orderedOffsets_.insert(offset);
}

// The elements in byEnd_ point into chain_, so the two must be emptied together. Whether offsets
// are kept ordered is not reset, and chunks entered later follow that setting.
void FreeIndex::Clear() {
    chain_.clear();
    bySize_.clear();
    byBegin_.clear();
    byEnd_.clear();
    orderedOffsets_.clear();
}

// The element must already be in chain_ and hold offset. The offset must not be indexed yet:
// byBegin_ would be overwritten while the size and end entries of the old length stayed behind.
void FreeIndex::Enter(Element element, uint64_t offset, uint32_t length) {
    bySize_.emplace(length, offset);
    byBegin_[offset] = length;
    byEnd_[offset + length] = element;
    if (keepOffsetsOrdered_) orderedOffsets_.insert(offset);
}

void FreeIndex::LinkAtHead(uint64_t offset, uint32_t length) {
    chain_.push_front(offset);
    Enter(chain_.begin(), offset, length);
}

// Adds at the tail, so chunks entered in the order of a walk keep that order in chain_; LinkAtHead
// puts its chunk in front.
void FreeIndex::AppendWalked(uint64_t offset, uint32_t length) {
    Enter(chain_.insert(chain_.end(), offset), offset, length);
}

FreeIndex::Place FreeIndex::Locate(uint64_t offset, const std::wstring& label) const {
    const auto begin = byBegin_.find(offset);
    if (begin == byBegin_.end())
        LogAndThrowCorrupt(L"Failed to find free chunk begin (" + label +
                           L") while removing chunk at " + Decimal(offset));
    const uint32_t length = begin->second;
    const uint64_t end = offset + length;
    const auto byEnd = byEnd_.find(end);
    // An end entry that names another chunk would unlink the wrong one; it is as good as
    // missing.
    if (byEnd == byEnd_.end() || *byEnd->second != offset)
        LogAndThrowCorrupt(L"Failed to find free chunk end (" + label +
                           L") while removing chunk at " + Decimal(offset) + L" of size " +
                           Decimal(length) + L" with end " + Decimal(end));
    // Gathers the neighbours in chain order, not file order, with 0 for none. In a chain of 500,
    // 300, 900, locating 300 gives head 500, previous 500 and next 900; locating 500 gives
    // previous 0. Nothing is changed here.
    Place place;
    place.offset = offset;
    place.length = length;
    place.element_ = byEnd->second;
    place.head = chain_.front();
    place.previous = place.element_ == chain_.begin() ? 0 : *std::prev(place.element_);
    const auto after = std::next(place.element_);
    place.next = after == chain_.end() ? 0 : *after;
    return place;
}

void FreeIndex::Erase(const Place& place) {
    const uint64_t end = place.offset + place.length;
    // Must precede the erase from chain_, because EraseSizeEntry reads the offset through the
    // element, which is invalid afterwards. The Place is spent once this returns.
    EraseSizeEntry(place.length, place.element_);
    chain_.erase(place.element_);
    if (byBegin_.erase(place.offset) == 0)
        LogAndThrowCorrupt(L"Failed to erase free chunk begin " + Decimal(place.offset));
    if (byEnd_.erase(end) == 0)
        LogAndThrowCorrupt(L"Failed to erase free chunk end " + Decimal(end));
    if (keepOffsetsOrdered_) orderedOffsets_.erase(place.offset);
}

// The chunk keeps its start and its place in the chain, so chain_ and orderedOffsets_ need no
// change. Taking the chunk at 1000 from 200 to 350 bytes moves its end entry from 1200 to 1350 and
// replaces its size entry.
void FreeIndex::Resize(uint64_t begin, uint32_t total) {
    const auto oldLength = byBegin_.find(begin);
    if (oldLength == byBegin_.end()) throw File::CorruptPackFile();
    const uint64_t oldEnd = begin + oldLength->second;
    const auto byEnd = byEnd_.find(oldEnd);
    if (byEnd == byEnd_.end()) throw File::CorruptPackFile();
    const Element element = byEnd->second;
    EraseSizeEntry(oldLength->second, element);
    // The old end goes before the new one is written: if total equals the old length, both are the
    // same key and erasing later would drop the new entry.
    if (byEnd_.erase(oldEnd) == 0) throw File::CorruptPackFile();
    bySize_.emplace(total, begin);
    byBegin_[begin] = total;
    byEnd_[begin + total] = element;
}

void FreeIndex::EraseSizeEntry(uint32_t length, Element element) {
    // The key pairs length with offset, so other chunks of the same length keep their entries.
    if (bySize_.erase(SizeEntry{length, *element}) != 0) return;
    LogAndThrowCorrupt(L"Failed to find free chunk of size " + Decimal(length) + L" at location " +
                       Decimal(*element));
}

}  // namespace pack
