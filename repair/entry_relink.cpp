// Finding a torn entry's chunk again. The index is built only when the walk meets the first
// entry that names no chunk start, so a sound pack costs nothing: it reads every chunk still
// unclaimed at that point (the ones the walk has not reached, and the orphans), and from the
// directories among them every offset their entries name. A chunk that any directory names,
// reachable or not, is no candidate: either its own entry claims it, or it is the old copy of
// a moved chunk still named by the old copy of a moved directory, and the new copy is the one
// to find. Both rules keep the mend from taking a chunk that belongs elsewhere.
#include "repair/entry_relink.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "pack/chunk_views.h"
#include "pack/format.h"
#include "pack/pack_file.h"
#include "repair/chunk_copy.h"
#include "repair/repair_state.h"
#include "storage/bytes.h"
#include "storage/errors.h"

namespace repair {

namespace {
// What the first read of a chunk takes in: its fixed fields and, mostly, its name.
constexpr uint32_t kFieldsRead = 256;
}  // namespace

bool EntryRelink::NamesNoChild(uint64_t offset) const {
    // Offset 0 is the header, a chunk start of its own.
    if (offset == 0) return false;
    return !state_.chunkStarts.Listed(offset) || pack_.FreeSpace().Contains(offset);
}

void EntryRelink::Index() {
    indexed_ = true;
    storage::ChunkStorage& storage = pack_.Storage();
    std::vector<std::pair<uint32_t, uint64_t>> found;  // name hash, offset
    std::vector<uint8_t> copy;
    std::u16string name;
    for (const uint64_t offset : state_.chunkStarts) {
        try {
            uint32_t length = 0;
            const storage::ChunkViewRef view =
                CopyOrMapChunkStart(storage, offset, kFieldsRead, copy, length);
            if (view) length = view.size();
            const uint32_t tag = pack::ChunkTag(view ? view.data() : copy.data());
            if (tag == pack::kTagFile) {
                const pack::FileLayout file =
                    pack::ParseFileChunk(view ? view.data() : copy.data(), length);
                if (!file.ok) continue;
                if (!view) ExtendCopy(storage, offset, file.dataOffset, copy);
                const uint8_t* bytes = view ? view.data() : copy.data();
                name = pack::ReadStoredName(bytes + pack::file_chunk::kName, file.nameLength);
                found.emplace_back(pack::EntryNameHash(name), offset);
                continue;
            }
            if (tag != pack::kTagPdir) continue;
            if (!view) ExtendCopy(storage, offset, length, copy);
            const uint8_t* bytes = view ? view.data() : copy.data();
            const pack::DirectoryLayout directory = pack::ParseDirectoryChunk(bytes, length);
            if (!directory.ok) continue;
            for (uint32_t i = 0; i < directory.entryCount; ++i) {
                const uint8_t* entry = bytes + directory.entriesOffset +
                                       uint64_t{i} * pack::directory_chunk::kEntrySize;
                const uint64_t child = bytes::Load64(entry + pack::directory_chunk::kEntryOffset);
                byChild_.emplace_back(child, offset);
                byDirectory_.emplace_back(offset, child);
            }
            if (directory.entryCount == 0) continue;
            name = pack::ReadStoredName(bytes + pack::directory_chunk::kName, directory.nameLength);
            found.emplace_back(pack::EntryNameHash(name), offset);
        } catch (const File::RunReclamation&) {
            // Outside the file: no chunk to find, and no entries.
        }
    }
    std::sort(byChild_.begin(), byChild_.end());
    std::sort(byDirectory_.begin(), byDirectory_.end());
    for (const auto& [hash, offset] : found) {
        const auto named =
            std::lower_bound(byChild_.begin(), byChild_.end(), std::make_pair(offset, uint64_t{0}));
        if (named != byChild_.end() && named->first == offset) continue;
        unnamed_[hash].push_back(offset);  // chunkStarts runs in increasing order
    }
}

bool EntryRelink::SameBytes(uint64_t a, uint64_t b) const {
    const storage::ChunkViewRef first = pack::MapChunkAt(pack_.Storage(), a, pack::Access::Read);
    const storage::ChunkViewRef second = pack::MapChunkAt(pack_.Storage(), b, pack::Access::Read);
    return first.size() == second.size() &&
           std::memcmp(first.data(), second.data(), first.size()) == 0;
}

bool EntryRelink::ChildrenNamedOnlyBy(uint64_t offset, const std::vector<uint64_t>& candidates,
                                      const std::unordered_set<uint64_t>& walked) const {
    auto entry = std::lower_bound(byDirectory_.begin(), byDirectory_.end(),
                                  std::make_pair(offset, uint64_t{0}));
    for (; entry != byDirectory_.end() && entry->first == offset; ++entry) {
        // A child the walk has claimed already belongs to a directory the tree reaches.
        const uint64_t child = entry->second;
        if (walked.count(child) != 0 ||
            (state_.chunkStarts.Listed(child) && !state_.chunkStarts.Contains(child))) {
            return false;
        }
        auto namer = std::lower_bound(byChild_.begin(), byChild_.end(),
                                      std::make_pair(entry->second, uint64_t{0}));
        for (; namer != byChild_.end() && namer->first == entry->second; ++namer) {
            if (std::find(candidates.begin(), candidates.end(), namer->second) ==
                candidates.end()) {
                return false;
            }
        }
    }
    return true;
}

std::vector<uint64_t> EntryRelink::Unnamed(const std::unordered_set<uint64_t>& walked) {
    if (!indexed_) Index();
    std::vector<uint64_t> offsets;
    for (const auto& [hash, chunks] : unnamed_) {
        for (const uint64_t offset : chunks) {
            if (state_.chunkStarts.Contains(offset) && walked.count(offset) == 0) {
                offsets.push_back(offset);
            }
        }
    }
    std::sort(offsets.begin(), offsets.end());
    return offsets;
}

std::optional<uint64_t> EntryRelink::Find(uint32_t nameHash,
                                          const std::unordered_set<uint64_t>& walked) {
    if (!indexed_) Index();
    const auto it = unnamed_.find(nameHash);
    if (it == unnamed_.end()) return std::nullopt;
    std::vector<uint64_t> candidates;
    for (const uint64_t offset : it->second) {
        if (state_.chunkStarts.Contains(offset) && walked.count(offset) == 0) {
            candidates.push_back(offset);
        }
    }
    std::vector<uint64_t> kept;
    for (const uint64_t offset : candidates) {
        if (ChildrenNamedOnlyBy(offset, candidates, walked)) kept.push_back(offset);
    }
    candidates.swap(kept);
    if (candidates.empty()) return std::nullopt;
    try {
        for (size_t i = 1; i < candidates.size(); ++i) {
            if (!SameBytes(candidates.front(), candidates[i])) return std::nullopt;
        }
    } catch (const File::RunReclamation&) {
        return std::nullopt;
    }
    // The copies not taken are the orphans they are; no other entry is to find them.
    unnamed_.erase(it);
    return candidates.front();
}

}  // namespace repair
