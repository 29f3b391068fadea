/*
 * Turns declared chunks into the bytes of a pack in several passes over one list, chunks_.
 * Declarations and knobs only record what is wanted; Build then fixes offsets and sizes, computes
 * the hashes, writes the chunks, and patches links, overrides and the header over them. That order
 * matters, because entries and links need final offsets and a directory's stored hash needs those
 * of its children. Damage is applied to the written bytes and not to the correct hashes, so Build
 * can run again with further knobs. The free functions at the end alter or read a finished image.
 */
#include "tests/support/pack_builder.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <stdexcept>

#include "pack/format.h"
#include "storage/bytes.h"
#include "storage/sha256.h"

namespace fixtures {
namespace {

// The Put helpers check no bounds: Build writes inside an image sized by its own layout, and the
// public Store functions call CheckRange first.
void Put32(Bytes& image, uint64_t at, uint32_t value) { bytes::Store32(image.data() + at, value); }
void Put64(Bytes& image, uint64_t at, uint64_t value) { bytes::Store64(image.data() + at, value); }
void PutTag(Bytes& image, uint64_t at, const std::string& tag) {
    if (tag.size() != 4) throw std::invalid_argument("a tag has 4 bytes");
    std::memcpy(image.data() + at, tag.data(), 4);
}
// Writes 16-bit units and a zero terminator, 2 * (size + 1) bytes in all, so "ab" takes 6. The
// layout reserves the same amount, and the stored name length counts the terminator too.
void PutName(Bytes& image, uint64_t at, const std::u16string& name) {
    for (size_t i = 0; i < name.size(); ++i) {
        bytes::Store16(image.data() + at + 2 * i, static_cast<uint16_t>(name[i]));
    }
    bytes::Store16(image.data() + at + 2 * name.size(), 0);
}
// Compares the width with the bytes that remain, because offset + width could wrap around for a
// huge offset. In a 28-byte image a 4-byte access at 24 passes, while one at 25 throws since only
// 3 bytes are left.
void CheckRange(const Bytes& image, uint64_t offset, uint64_t width) {
    if (offset > image.size() || width > image.size() - offset) {
        throw std::out_of_range("offset " + std::to_string(offset) + " outside the image");
    }
}

}  // namespace

// The root has to be the first chunk added: id 0 is what Root() returns, where PathOf stops and
// what the header points to by default.
PackBuilder::PackBuilder() {
    Chunk root;
    root.kind = Kind::Directory;
    Add(std::move(root));
}

// An id is the chunk's index in chunks_, and nothing is ever removed, so ids stay valid.
// References do not: push_back may move the chunks, which is why children and parents are kept as
// ids.
ChunkId PackBuilder::Add(Chunk chunk) {
    built_ = false;
    chunks_.push_back(std::move(chunk));
    ChunkId id = chunks_.size() - 1;
    ChunkId parent = chunks_.back().parent;
    if (parent != kNoParent) {
        if (Get(parent).kind != Kind::Directory) throw std::invalid_argument("parent not a dir");
        Get(parent).children.push_back(id);
    }
    return id;
}

PackBuilder::Chunk& PackBuilder::Get(ChunkId id) {
    if (id >= chunks_.size()) throw std::out_of_range("no such chunk");
    return chunks_[id];
}
const PackBuilder::Chunk& PackBuilder::Get(ChunkId id) const {
    if (id >= chunks_.size()) throw std::out_of_range("no such chunk");
    return chunks_[id];
}

ChunkId PackBuilder::Dir(ChunkId parent, const std::u16string& name) {
    Chunk chunk;
    chunk.kind = Kind::Directory;
    chunk.parent = parent;
    chunk.name = name;
    return Add(std::move(chunk));
}

ChunkId PackBuilder::File(ChunkId parent, const std::u16string& name, const std::string& data) {
    Chunk chunk;
    chunk.kind = Kind::File;
    chunk.parent = parent;
    chunk.name = name;
    chunk.data = data;
    return Add(std::move(chunk));
}

// The minimum leaves room for the length (4 bytes), the tag (4) and the next-free offset (8) that
// Build writes into the chunk.
ChunkId PackBuilder::Free(uint32_t length) {
    if (length < pack::free_chunk::kPrefixSize) throw std::invalid_argument("free chunk below 16");
    Chunk chunk;
    chunk.kind = Kind::Free;
    chunk.freeLength = length;
    return Add(std::move(chunk));
}

ChunkId PackBuilder::Raw(const std::string& bytes) {
    Chunk chunk;
    chunk.kind = Kind::Raw;
    chunk.data = bytes;
    return Add(std::move(chunk));
}

void PackBuilder::Order(const std::vector<ChunkId>& order) {
    // Called only for its range check, since LayoutOrder indexes by these ids unchecked. A
    // duplicate id is not noticed here but makes Build throw.
    for (ChunkId id : order) Get(id);
    order_ = order;
    built_ = false;
}
// Setting an empty list differs from never calling this: the empty list gives a pack with no
// chain, while an unset one links every free chunk. Repeated ids are allowed.
void PackBuilder::FreeChain(const std::vector<ChunkId>& chain) {
    for (ChunkId id : chain) Get(id);
    chain_ = chain;
    built_ = false;
}
void PackBuilder::NextFree(ChunkId freeChunk, Target next) {
    Get(freeChunk).nextFree = next;
    built_ = false;
}
void PackBuilder::HeaderRootOffset(Target root) { rootOffset_ = root; }
void PackBuilder::HeaderFirstFree(Target first) { firstFree_ = first; }
void PackBuilder::HeaderVersion(uint32_t version) { version_ = version; }
void PackBuilder::HeaderLength(uint32_t length) { headerLength_ = length; }
void PackBuilder::HeaderTag(const std::string& tag) { headerTag_ = tag; }
void PackBuilder::WrongHash(ChunkId chunk) { Get(chunk).wrongHash = true; }
void PackBuilder::ZeroHash(ChunkId chunk) { Get(chunk).zeroHash = true; }
void PackBuilder::ChangeData(ChunkId file, const std::string& newData) {
    if (Get(file).kind != Kind::File) throw std::invalid_argument("ChangeData needs a file");
    // From here on the chunk's size and written bytes come from stored, while ComputeHashes goes
    // on reading data; the new contents may therefore have another length.
    Get(file).stored = newData;
}
// Extras stay apart from children, so they add a stored entry without changing any chunk's parent
// or path. The target is looked up only during Build and may be a chunk declared later.
void PackBuilder::Entry(ChunkId directory, Target target, std::optional<uint32_t> nameHash) {
    if (Get(directory).kind != Kind::Directory) throw std::invalid_argument("Entry needs a dir");
    Get(directory).extras.push_back(Extra{target, nameHash});
}
void PackBuilder::UnsortedEntries(ChunkId directory) { Get(directory).unsorted = true; }
void PackBuilder::WrongNameHash(ChunkId child, uint32_t nameHash) {
    Get(child).wrongNameHash = nameHash;
}
void PackBuilder::Length(ChunkId chunk, uint32_t length) { Get(chunk).length = length; }
void PackBuilder::Tag(ChunkId chunk, const std::string& tag) {
    if (tag.size() != 4) throw std::invalid_argument("a tag has 4 bytes");
    Get(chunk).tag = tag;
}

// Meaningful only once the layout has set the offsets. The sum is signed so that a negative delta
// works: a chunk at 78 with delta -8 gives 70. The result is not held to the image, so a link can
// point outside it.
uint64_t PackBuilder::Resolve(const Target& target) const {
    if (!target.isChunk) return target.offset;
    return static_cast<uint64_t>(static_cast<int64_t>(Get(target.chunk).offset) + target.delta);
}

uint32_t PackBuilder::NameHashOf(ChunkId id) const {
    const Chunk& chunk = Get(id);
    if (chunk.kind != Kind::Directory && chunk.kind != Kind::File) return 0;
    return pack::EntryNameHash(chunk.name);
}

// Listed chunks first, then the others by ascending id: with four chunks and Order({2, 0}) the
// result is 2, 0, 1, 3. Each chunk appears exactly once, which the layout needs to give it a
// single offset.
std::vector<ChunkId> PackBuilder::LayoutOrder() const {
    std::vector<ChunkId> order;
    std::vector<bool> placed(chunks_.size(), false);
    for (ChunkId id : order_) {
        if (placed[id]) throw std::invalid_argument("a chunk appears twice in Order");
        placed[id] = true;
        order.push_back(id);
    }
    for (ChunkId id = 0; id < chunks_.size(); ++id) {
        if (!placed[id]) order.push_back(id);
    }
    return order;
}

// The directory's entries in stored order (needs offsets, so only after layout): sorted by
// name hash, ties in declaration order, so every build of one description is identical.
std::vector<PackBuilder::StoredEntry> PackBuilder::EntriesOf(ChunkId id) const {
    const Chunk& dir = Get(id);
    std::vector<StoredEntry> entries;
    for (ChunkId child : dir.children) {
        entries.push_back(StoredEntry{Get(child).wrongNameHash.value_or(NameHashOf(child)),
                                      Get(child).offset, child});
    }
    for (const Extra& extra : dir.extras) {
        std::optional<ChunkId> named;
        // A delta moves the link off the chunk's start, so such an entry names no chunk and adds
        // nothing to the directory's hash. Its name hash still defaults to that of the target
        // chunk.
        if (extra.target.isChunk && extra.target.delta == 0) named = extra.target.chunk;
        uint32_t hash =
            extra.nameHash.value_or(extra.target.isChunk ? NameHashOf(extra.target.chunk) : 0);
        entries.push_back(StoredEntry{hash, Resolve(extra.target), named});
    }
    std::stable_sort(
        entries.begin(), entries.end(),
        [](const StoredEntry& a, const StoredEntry& b) { return a.nameHash < b.nameHash; });
    // Reversing the sorted list turns ties around as well: hashes 5 (a), 5 (b), 9 (c) are stored
    // as c, b, a. With fewer than two entries the knob has no effect.
    if (dir.unsorted) std::reverse(entries.begin(), entries.end());
    return entries;
}

// Files are hashed first, then each directory as the SHA-256 of its children's digests in stored
// entry order. Knobs that change that order, such as WrongNameHash or UnsortedEntries, can
// therefore change the correct hash too. Offsets must be set beforehand because EntriesOf resolves
// targets.
void PackBuilder::ComputeHashes() {
    for (Chunk& chunk : chunks_) {
        if (chunk.kind == Kind::File) {
            storage::Sha256Digest(chunk.data.data(), chunk.data.size(), chunk.correctHash);
        }
    }
    // Directories in post order, iteratively: a crafted tree may be very deep. An entry that
    // leads back into a directory still being hashed (a cycle) contributes nothing.
    enum State : uint8_t { kUnvisited, kActive, kDone };
    // kActive marks a directory that is on the stack now, and kDone one whose correctHash can be
    // used.
    std::vector<State> state(chunks_.size(), kUnvisited);
    struct Frame {
        ChunkId dir;
        std::vector<StoredEntry> entries;
        size_t next;
        storage::Sha256 sha;
    };
    // Every chunk is tried as a start, not just the root, so orphan directories get a hash as
    // well. In a cycle the start decides which link is dropped: if A holds B and B has an entry
    // back to A, starting at A hashes B without A, then A with B's digest.
    for (ChunkId start = 0; start < chunks_.size(); ++start) {
        if (Get(start).kind != Kind::Directory || state[start] != kUnvisited) continue;
        std::vector<Frame> stack;
        stack.push_back(Frame{start, EntriesOf(start), 0, storage::Sha256()});
        state[start] = kActive;
        while (!stack.empty()) {
            Frame& top = stack.back();
            if (top.next == top.entries.size()) {
                // A directory with no entries ends here at once, with the SHA-256 of empty input.
                top.sha.Final(Get(top.dir).correctHash);
                state[top.dir] = kDone;
                stack.pop_back();
                continue;
            }
            const StoredEntry& entry = top.entries[top.next++];
            if (!entry.chunk) continue;
            ChunkId child = *entry.chunk;
            const Chunk& target = Get(child);
            if (target.kind == Kind::File) {
                // The correct digest goes in, so WrongHash or ZeroHash on a child does not spread
                // to its parents. Free and raw targets match neither branch and add nothing.
                top.sha.Update(target.correctHash, 32);
            } else if (target.kind == Kind::Directory) {
                if (state[child] == kDone) {
                    top.sha.Update(target.correctHash, 32);
                } else if (state[child] == kUnvisited) {
                    // Revisit this entry once the child is done.
                    --top.next;
                    // The step back has to come before the push: push_back may move the frames,
                    // after which top no longer refers to a live one. Marking the child active
                    // first keeps a later entry from entering it again.
                    state[child] = kActive;
                    stack.push_back(Frame{child, EntriesOf(child), 0, storage::Sha256()});
                }
            }
        }
    }
}

void PackBuilder::WriteDirectory(Bytes& image, ChunkId id) const {
    const Chunk& chunk = Get(id);
    uint64_t at = chunk.offset;
    Put32(image, at, chunk.size);
    PutTag(image, at + 4, "PDIR");
    Put32(image, at + pack::directory_chunk::kNameLength,
          static_cast<uint32_t>(chunk.name.size() + 1));
    // Damage goes into a local copy, leaving correctHash as computed. If both knobs are set,
    // ZeroHash wins because it is applied last.
    uint8_t hash[32];
    std::memcpy(hash, chunk.correctHash, 32);
    if (chunk.wrongHash) hash[0] ^= 0xFF;
    if (chunk.zeroHash) std::memset(hash, 0, 32);
    std::memcpy(image.data() + at + pack::directory_chunk::kHash, hash, 32);
    PutName(image, at + pack::directory_chunk::kName, chunk.name);

    std::vector<StoredEntry> entries = EntriesOf(id);
    Put32(image, at + pack::directory_chunk::kEntryCount, static_cast<uint32_t>(entries.size()));
    // Entries start right after the name's terminator, so their position depends on the name's
    // length.
    uint64_t entryAt = at + pack::directory_chunk::kName + 2 * (chunk.name.size() + 1);
    for (const StoredEntry& entry : entries) {
        Put32(image, entryAt + pack::directory_chunk::kEntryNameHash, entry.nameHash);
        Put64(image, entryAt + pack::directory_chunk::kEntryOffset, entry.offset);
        entryAt += pack::directory_chunk::kEntrySize;
    }
}

void PackBuilder::WriteFile(Bytes& image, const Chunk& chunk) const {
    uint64_t at = chunk.offset;
    Put32(image, at, chunk.size);
    PutTag(image, at + 4, "FILE");
    Put32(image, at + pack::file_chunk::kNameLength, static_cast<uint32_t>(chunk.name.size() + 1));
    uint8_t hash[32];
    std::memcpy(hash, chunk.correctHash, 32);
    if (chunk.wrongHash) hash[0] ^= 0xFF;
    if (chunk.zeroHash) std::memset(hash, 0, 32);
    std::memcpy(image.data() + at + pack::file_chunk::kHash, hash, 32);
    PutName(image, at + pack::file_chunk::kName, chunk.name);
    // The same choice as in Build's size calculation; if the two disagreed, the copy could run
    // into the next chunk.
    const std::string& data = chunk.stored ? *chunk.stored : chunk.data;
    std::memcpy(image.data() + at + pack::file_chunk::kName + 2 * (chunk.name.size() + 1),
                data.data(), data.size());
}

// May throw partway when a knob does not fit its chunk, for example a link in a chunk shorter than
// 16 bytes.
Bytes PackBuilder::Build() {
    std::vector<ChunkId> order = LayoutOrder();
    uint64_t position = pack::header_chunk::kSize;
    for (ChunkId id : order) {
        Chunk& chunk = chunks_[id];
        uint64_t size = 0;
        switch (chunk.kind) {
            case Kind::Directory: {
                size_t entries = chunk.children.size() + chunk.extras.size();
                // An entry takes 12 bytes, a 4-byte name hash and an 8-byte offset. An empty root
                // is 48 + 2 = 50 bytes, and 62 with one entry.
                size = 48 + 2 * (chunk.name.size() + 1) + 12 * entries;
                break;
            }
            case Kind::File:
                // A file named "a" with the data "xyz" takes 44 + 4 + 3 = 51 bytes.
                size = 44 + 2 * (chunk.name.size() + 1) +
                       (chunk.stored ? chunk.stored->size() : chunk.data.size());
                break;
            case Kind::Free:
                size = chunk.freeLength;
                break;
            case Kind::Raw:
                size = chunk.data.size();
                break;
        }
        // The size is worked out in 64 bits and checked before narrowing, because the stored
        // length field has only 32.
        if (size > UINT32_MAX) throw std::invalid_argument("chunk too large for a fixture");
        chunk.offset = position;
        chunk.size = static_cast<uint32_t>(size);
        position += size;
    }
    size_ = position;
    // Runs between layout and writing: it needs every offset, and the writers copy the digests it
    // leaves in the chunks.
    ComputeHashes();

    // Zero filling gives bytes that no step writes, such as the body of a free chunk, a fixed
    // value, so equal descriptions give equal images.
    Bytes image(size_, 0);
    for (ChunkId id : order) {
        const Chunk& chunk = chunks_[id];
        switch (chunk.kind) {
            case Kind::Directory:
                WriteDirectory(image, id);
                break;
            case Kind::File:
                WriteFile(image, chunk);
                break;
            case Kind::Free:
                // The link is left for the chain pass below, which can also leave it zero for a
                // chunk that is not in the chain.
                Put32(image, chunk.offset, chunk.size);
                PutTag(image, chunk.offset + 4, "FREE");
                break;
            case Kind::Raw:
                std::memcpy(image.data() + chunk.offset, chunk.data.data(), chunk.data.size());
                break;
        }
    }

    // The free chain: each link goes to the next listed chunk; a chunk listed again keeps its
    // first link, which is how a loop is written.
    std::vector<ChunkId> chain;
    if (chain_) {
        chain = *chain_;
    } else {
        for (ChunkId id : order) {
            if (chunks_[id].kind == Kind::Free) chain.push_back(id);
        }
    }
    std::map<ChunkId, uint64_t> next;
    for (size_t i = 0; i < chain.size(); ++i) {
        uint64_t link = i + 1 < chain.size() ? chunks_[chain[i + 1]].offset : 0;
        // emplace ignores a key it already has. For a at 100 and b at 140, the chain a, b, a
        // records a -> 140 and b -> 100, and the last a -> 0 is dropped.
        next.emplace(chain[i], link);
    }
    // Goes over all chunks and not only the chain, since NextFree may name a chunk outside it; an
    // override wins over the chain's link. The optional keeps "write 0" apart from "write
    // nothing".
    for (ChunkId id = 0; id < chunks_.size(); ++id) {
        const Chunk& chunk = chunks_[id];
        std::optional<uint64_t> link;
        if (chunk.nextFree) {
            link = Resolve(*chunk.nextFree);
        } else if (auto it = next.find(id); it != next.end()) {
            link = it->second;
        }
        if (link) {
            if (chunk.size < pack::free_chunk::kPrefixSize)
                throw std::invalid_argument("no link room");
            Put64(image, chunk.offset + pack::free_chunk::kNextFreeOffset, *link);
        }
    }

    // Runs after the writers so that the overrides replace what they stored. Only the fields
    // change: chunk.size and the offsets of later chunks stay as laid out. A raw chunk of 4 to 7
    // bytes can take a length but no tag.
    for (const Chunk& chunk : chunks_) {
        if (chunk.length) {
            if (chunk.size < 4) throw std::invalid_argument("no room for a length");
            Put32(image, chunk.offset, *chunk.length);
        }
        if (chunk.tag) {
            if (chunk.size < 8) throw std::invalid_argument("no room for a tag");
            PutTag(image, chunk.offset + 4, *chunk.tag);
        }
    }

    Put32(image, 0, headerLength_.value_or(pack::header_chunk::kSize));
    PutTag(image, 4, headerTag_.value_or("VRAC"));
    Put32(image, pack::header_chunk::kVersion, version_.value_or(pack::kPackVersion));
    // By default this follows chunk 0 to wherever Order placed it.
    Put64(image, pack::header_chunk::kRootOffset,
          rootOffset_ ? Resolve(*rootOffset_) : Get(0).offset);
    // Taken from the chain and not from the layout, so an empty chain gives 0. HeaderFirstFree
    // replaces just this field and leaves the links between chunks alone.
    uint64_t first = chain.empty() ? 0 : chunks_[chain.front()].offset;
    Put64(image, pack::header_chunk::kFirstFreeOffset, firstFree_ ? Resolve(*firstFree_) : first);
    built_ = true;
    return image;
}

uint64_t PackBuilder::OffsetOf(ChunkId chunk) const {
    if (!built_) throw std::logic_error("OffsetOf before Build");
    return Get(chunk).offset;
}
// The length as laid out, even when the Length knob stored another value in the image.
uint32_t PackBuilder::LengthOf(ChunkId chunk) const {
    if (!built_) throw std::logic_error("LengthOf before Build");
    return Get(chunk).size;
}

// Follows declared parents only, so entries added by Entry do not count, and works before Build.
// The walk also ends at an orphan, whose path then reads like that of a child of the root.
std::string PackBuilder::PathOf(ChunkId chunk) const {
    std::string path;
    for (ChunkId id = chunk; id != kNoParent && id != 0; id = Get(id).parent) {
        std::string name;
        for (char16_t unit : Get(id).name) {
            // Fixture names are ASCII in practice; other units are shown as '?'.
            name += unit < 0x80 ? static_cast<char>(unit) : '?';
        }
        // Walking upwards means prepending: for b inside a, path is "/b" and then "/a/b".
        path = "/" + name + path;
    }
    return path;
}

void SetByte(Bytes& image, uint64_t offset, uint8_t value) {
    CheckRange(image, offset, 1);
    image[offset] = value;
}
void IncrementByte(Bytes& image, uint64_t offset) {
    CheckRange(image, offset, 1);
    // An 8-bit value wraps, so 255 becomes 0.
    ++image[offset];
}
void Store32At(Bytes& image, uint64_t offset, uint32_t value) {
    CheckRange(image, offset, 4);
    Put32(image, offset, value);
}
void Store64At(Bytes& image, uint64_t offset, uint64_t value) {
    CheckRange(image, offset, 8);
    Put64(image, offset, value);
}
uint32_t Load32At(const Bytes& image, uint64_t offset) {
    CheckRange(image, offset, 4);
    return bytes::Load32(image.data() + offset);
}
uint64_t Load64At(const Bytes& image, uint64_t offset) {
    CheckRange(image, offset, 8);
    return bytes::Load64(image.data() + offset);
}
void Truncate(Bytes& image, uint64_t size) {
    // Without this check resize would lengthen the image with zero bytes.
    if (size > image.size()) throw std::out_of_range("Truncate cannot grow");
    image.resize(size);
}
void Append(Bytes& image, const std::string& bytes) {
    image.insert(image.end(), bytes.begin(), bytes.end());
}

std::string HexDigest(const uint8_t digest[32]) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (int i = 0; i < 32; ++i) {
        // The high half of the byte comes first, so 0x3f gives "3f".
        hex += kDigits[digest[i] >> 4];
        hex += kDigits[digest[i] & 15];
    }
    return hex;
}

std::string Sha256Hex(const std::string& text) {
    uint8_t digest[32];
    storage::Sha256Digest(text.data(), text.size(), digest);
    return HexDigest(digest);
}

}  // namespace fixtures
