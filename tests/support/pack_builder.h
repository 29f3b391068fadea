// Lays out a pack from a short description (tree, free chunks, raw bytes, their order) with
// names hashed, entries sorted, content hashes and the free chain filled in, so a test
// fixture is a few lines that show its case. Knobs and byte-level corrupters add damage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/files.h"

namespace fixtures {

using ChunkId = size_t;

// Where a link points: a declared chunk (plus a byte delta) or an absolute file offset.
struct Target {
    bool isChunk = false;
    ChunkId chunk = 0;
    int64_t delta = 0;
    uint64_t offset = 0;
};
inline Target At(ChunkId chunk, int64_t delta = 0) { return Target{true, chunk, delta, 0}; }
inline Target Offset(uint64_t offset) { return Target{false, 0, 0, offset}; }

class PackBuilder {
  public:
    static constexpr ChunkId kNoParent = static_cast<ChunkId>(-1);

    // The header and the root directory (empty name), which comes first in layout order.
    PackBuilder();

    ChunkId Root() const { return 0; }

    // Declared chunks, laid out in declaration order unless Order() says otherwise. A file or
    // directory with kNoParent is in the file but in no directory: an orphan.
    ChunkId Dir(ChunkId parent, const std::u16string& name);
    ChunkId File(ChunkId parent, const std::u16string& name, const std::string& data);
    ChunkId Free(uint32_t length);          // REQUIRES: length >= 16
    ChunkId Raw(const std::string& bytes);  // bytes that belong to no chunk (damage)

    // --- Layout knobs ---
    // The chunks listed come first after the header, in this order; the rest follow in
    // declaration order. Lets a test put the root anywhere.
    void Order(const std::vector<ChunkId>& order);
    // The free chain in this link order; a repeated chunk closes a loop (a, b, a: a -> b -> a).
    // Default: every free chunk in layout order.
    void FreeChain(const std::vector<ChunkId>& chain);
    // One link overridden after the chain is laid out.
    void NextFree(ChunkId freeChunk, Target next);

    // --- Header knobs ---
    void HeaderRootOffset(Target root);
    void HeaderFirstFree(Target first);
    void HeaderVersion(uint32_t version);
    void HeaderLength(uint32_t length);
    void HeaderTag(const std::string& tag);  // 4 bytes

    // --- Chunk knobs ---
    // Stored hash differs from the correct one (files and directories); parents are hashed
    // from the correct hash, as if only the stored copy had been damaged.
    void WrongHash(ChunkId chunk);
    // Stored hash all zero, as a freshly rebuilt directory has it.
    void ZeroHash(ChunkId chunk);
    // The file's data is replaced after every hash was computed from the old data.
    void ChangeData(ChunkId file, const std::string& newData);
    // An extra entry in directory; nameHash defaults to the target chunk's name hash (0 for an
    // offset or a nameless chunk). Pointing at an existing child makes a duplicate entry.
    void Entry(ChunkId directory, Target target, std::optional<uint32_t> nameHash = {});
    // The entries are stored in descending instead of ascending hash order.
    void UnsortedEntries(ChunkId directory);
    // The entry naming child in its parent carries this name hash instead of the right one.
    void WrongNameHash(ChunkId child, uint32_t nameHash);
    void Length(ChunkId chunk, uint32_t length);      // stored length field only
    void Tag(ChunkId chunk, const std::string& tag);  // 4 bytes

    // Lays the pack out. May be called again after more knobs.
    Bytes Build();

    // After Build: where each declared chunk landed and how long it is in the file.
    uint64_t OffsetOf(ChunkId chunk) const;
    uint32_t LengthOf(ChunkId chunk) const;
    uint64_t Size() const { return size_; }
    // Path of a file or directory as the repair reports it: "/a/b" (root: "").
    std::string PathOf(ChunkId chunk) const;

  private:
    enum class Kind { Directory, File, Free, Raw };
    struct Extra {
        Target target;
        std::optional<uint32_t> nameHash;
    };
    struct Chunk {
        Kind kind = Kind::Raw;
        ChunkId parent = kNoParent;
        std::u16string name;
        std::string data;                   // file data as hashed; raw bytes
        std::optional<std::string> stored;  // file data written instead (ChangeData)
        uint32_t freeLength = 0;
        std::vector<ChunkId> children;
        std::vector<Extra> extras;
        bool wrongHash = false;
        bool zeroHash = false;
        bool unsorted = false;
        std::optional<uint32_t> wrongNameHash;
        std::optional<uint32_t> length;
        std::optional<std::string> tag;
        std::optional<Target> nextFree;
        // Filled by Build.
        uint64_t offset = 0;
        uint32_t size = 0;
        uint8_t correctHash[32] = {};
    };

    // One entry as it is stored: hash, offset, and the declared chunk it names (if any).
    struct StoredEntry {
        uint32_t nameHash;
        uint64_t offset;
        std::optional<ChunkId> chunk;
    };

    ChunkId Add(Chunk chunk);
    std::vector<StoredEntry> EntriesOf(ChunkId directory) const;
    Chunk& Get(ChunkId id);
    const Chunk& Get(ChunkId id) const;
    uint64_t Resolve(const Target& target) const;
    uint32_t NameHashOf(ChunkId id) const;
    std::vector<ChunkId> LayoutOrder() const;
    void ComputeHashes();
    void WriteDirectory(Bytes& image, ChunkId id) const;
    void WriteFile(Bytes& image, const Chunk& chunk) const;

    std::vector<Chunk> chunks_;
    std::vector<ChunkId> order_;
    std::optional<std::vector<ChunkId>> chain_;
    std::optional<Target> rootOffset_;
    std::optional<Target> firstFree_;
    std::optional<uint32_t> version_;
    std::optional<uint32_t> headerLength_;
    std::optional<std::string> headerTag_;
    uint64_t size_ = 0;
    bool built_ = false;
};

// --- Byte-level corrupters on a built image (all bounds-checked; they throw when out of range).
void SetByte(Bytes& image, uint64_t offset, uint8_t value);
void IncrementByte(Bytes& image, uint64_t offset);
void Store32At(Bytes& image, uint64_t offset, uint32_t value);
void Store64At(Bytes& image, uint64_t offset, uint64_t value);
uint32_t Load32At(const Bytes& image, uint64_t offset);
uint64_t Load64At(const Bytes& image, uint64_t offset);
void Truncate(Bytes& image, uint64_t size);
void Append(Bytes& image, const std::string& bytes);

// Hex of a 32-byte digest, lower case.
std::string HexDigest(const uint8_t digest[32]);
// SHA-256 of text, as hex.
std::string Sha256Hex(const std::string& text);

}  // namespace fixtures
