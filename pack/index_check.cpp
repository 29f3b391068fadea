// Checks the free-space index: walks the file's free chain through the storage (bounded, with
// a guard against loops) and compares it, chunk by chunk, with the chain and the lookups.
#include "pack/index_check.h"

#include <set>
#include <unordered_map>

#include "pack/format.h"
#include "pack/pack_file.h"
#include "storage/errors.h"

namespace pack {

namespace {

std::string At(uint64_t offset) { return std::to_string(offset); }

}  // namespace

// The chain as the file holds it, from the header on. Stops at the first link it cannot
// follow and at the first chunk seen twice.
std::vector<FreeIndex::OnDisk> FreeIndex::WalkFileChain(storage::ChunkStorage& storage,
                                                        uint64_t firstFreeOffset,
                                                        std::vector<std::string>& problems) {
    // Offsets go into this list only once they have been mapped and recognised as FREE, so a walk
    // that breaks off still hands back the sound part of the chain for comparison.
    std::vector<OnDisk> chain;
    std::set<uint64_t> seen;
    // The chunk whose link is being followed; 0 stands for the header, so a bad first link is
    // reported as coming from 0.
    uint64_t holder = 0;
    uint64_t next = firstFreeOffset;
    while (next != 0) {
        // Each offset is followed at most once, which bounds the walk whatever the links say. With
        // 100 linking to 200 and 200 back to 100, the third round reports that 200 links back to
        // 100, and the list keeps both chunks.
        if (!seen.insert(next).second) {
            problems.push_back("free chain on disk runs in a circle: chunk " + At(holder) +
                               " links back to " + At(next));
            break;
        }
        storage::ChunkViewRef chunk;
        try {
            chunk = MapChunkAt(storage, next, Access::Read);
        } catch (const std::exception& error) {
            problems.push_back("free chain link from " + At(holder) + " to " + At(next) +
                               " cannot be mapped: " + error.what());
            break;
        }
        // The size test comes first because the tag and the link are read from the view's first 16
        // bytes. The length field is not judged here: a FREE chunk claiming fewer than 16 bytes
        // still joins the list, and CompareChainWithList reports it.
        if (chunk.size() < free_chunk::kPrefixSize || ChunkTag(chunk.data()) != kTagFree) {
            problems.push_back("free chain link from " + At(holder) + " leads to " + At(next) +
                               ", which is not a FREE chunk");
            break;
        }
        chain.push_back({next, ChunkLength(chunk.data())});
        holder = next;
        next = bytes::Load64(chunk.data() + free_chunk::kNextFreeOffset);
    }
    return chain;
}

// Pairs the two chains by position, so order counts as well as membership. After a walk that
// stopped early, the count line may appear in addition to the walk's own problem.
void FreeIndex::CompareChainWithList(const std::vector<OnDisk>& chain,
                                     std::vector<std::string>& problems) const {
    if (chain.size() != chain_.size())
        problems.push_back("free chain on disk has " + std::to_string(chain.size()) +
                           " chunks, freeChain " + std::to_string(chain_.size()));
    size_t position = 0;
    for (auto element = chain_.begin(); element != chain_.end() && position < chain.size();
         ++element, ++position) {
        const OnDisk& disk = chain[position];
        if (*element != disk.offset) {
            problems.push_back("free chain position " + std::to_string(position) + ": disk has " +
                               At(disk.offset) + ", freeChain " + At(*element));
            // The lengths of two different chunks say nothing about each other. One missing chunk
            // shifts all later positions: disk 100, 200, 300 against a list of 100, 300 reports
            // position 1, besides the count of 3 against 2.
            continue;
        }
        if (disk.length < free_chunk::kPrefixSize)
            problems.push_back("free chunk " + At(disk.offset) + " is shorter than 16 bytes");
        // An offset with no entry here is passed over, since CheckContainers reports it for each
        // chunk of the list.
        const auto begin = byBegin_.find(disk.offset);
        if (begin != byBegin_.end() && begin->second != disk.length)
            problems.push_back("free chunk " + At(disk.offset) + " has length " +
                               std::to_string(disk.length) + " on disk, " +
                               std::to_string(begin->second) + " in freeByBegin");
    }
}

// Goes from the chain to each lookup, then back from the lookups by length and by end, so both
// missing and left-over entries show up.
void FreeIndex::CheckContainers(uint64_t firstFreeOffset,
                                std::vector<std::string>& problems) const {
    const size_t count = chain_.size();
    // Extra entries in byBegin_ are found by this count alone; no later loop runs over that map.
    if (bySize_.size() != count || byBegin_.size() != count || byEnd_.size() != count)
        problems.push_back("container sizes differ: freeChain " + std::to_string(count) +
                           ", freeBySize " + std::to_string(bySize_.size()) + ", freeByBegin " +
                           std::to_string(byBegin_.size()) + ", freeByEnd " +
                           std::to_string(byEnd_.size()));

    // An empty chain counts as head 0, the value the header holds when no chunk is free.
    const uint64_t head = chain_.empty() ? 0 : chain_.front();
    if (firstFreeOffset != head)
        problems.push_back("header firstFreeOffset " + At(firstFreeOffset) +
                           " is not the head of freeChain " + At(head));

    // Elements are compared by the address of their node, which only valid list
    // elements can give.
    std::unordered_map<const uint64_t*, Chain::const_iterator> elements;
    std::set<uint64_t> offsets;
    for (auto it = chain_.begin(); it != chain_.end(); ++it) {
        elements.emplace(&*it, it);
        if (!offsets.insert(*it).second)
            problems.push_back("freeChain holds " + At(*it) + " more than once");
    }
    const auto known = [&](Element element) { return elements.count(&*element) != 0; };

    for (auto it = chain_.begin(); it != chain_.end(); ++it) {
        const uint64_t offset = *it;
        const auto begin = byBegin_.find(offset);
        if (begin == byBegin_.end()) {
            problems.push_back("freeByBegin lacks " + At(offset));
            // Without the indexed length, neither the end nor the size pair to look for can be
            // worked out.
            continue;
        }
        // A chunk at 100 with length 40 needs an end entry at 140 that leads to this very list
        // element, and the size pair (40, 100).
        const uint32_t length = begin->second;
        const auto end = byEnd_.find(offset + length);
        if (end == byEnd_.end() || !known(end->second) || &*end->second != &*it)
            problems.push_back("freeByEnd does not map " + At(offset + length) +
                               " to the element of " + At(offset));
        if (bySize_.count(SizeEntry{length, offset}) != 1)
            problems.push_back("freeBySize lacks the pair (" + std::to_string(length) + ", " +
                               At(offset) + ")");
    }
    // Finds pairs left behind under an old length: if chunk 100 now has length 60, a remaining
    // (40, 100) is reported here.
    for (const auto& [length, offset] : bySize_) {
        const auto begin = byBegin_.find(offset);
        if (begin == byBegin_.end() || begin->second != length)
            problems.push_back("freeBySize pair (" + std::to_string(length) + ", " + At(offset) +
                               ") names no free chunk of that length");
    }
    for (const auto& [end, element] : byEnd_)
        if (!known(element))
            problems.push_back("freeByEnd entry " + At(end) + " names no element of freeChain");

    if (keepOffsetsOrdered_) {
        // Both sides are sets, so a duplicate in the chain does not show here; it was reported
        // while the offsets were gathered.
        if (orderedOffsets_ != offsets)
            problems.push_back("orderedFreeOffsets differs from the offsets of freeChain");
    } else if (!orderedOffsets_.empty()) {
        problems.push_back("orderedFreeOffsets is kept although keepFreeOffsetsOrdered is false");
    }
}

// A problem in one part does not stop the next, so the result lists the walk's findings first,
// then the chain comparison, then the lookups.
std::vector<std::string> FreeIndex::Check(storage::ChunkStorage& storage,
                                          uint64_t firstFreeOffset) const {
    std::vector<std::string> problems;
    const std::vector<OnDisk> chain = WalkFileChain(storage, firstFreeOffset, problems);
    CompareChainWithList(chain, problems);
    CheckContainers(firstFreeOffset, problems);
    return problems;
}

std::vector<std::string> CheckFreeIndex(const PackFile& pack) {
    std::vector<std::string> problems;
    // FirstFreeOffset reads through the header view, so the view must exist and be long enough
    // before the call below. A pack opened without building its index reports differences as soon
    // as its header names a free chunk.
    if (!pack.Header() || pack.Header().size() < header_chunk::kSize) {
        problems.push_back("the header is not mapped");
        return problems;
    }
    return pack.FreeSpace().Check(pack.Storage(), pack.FirstFreeOffset());
}

}  // namespace pack
