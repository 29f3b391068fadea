// Raw byte-level pack writing for the pack model's own tests: a header, an empty root and
// chunks appended one after another, free links set by hand, and the free chain read back
// from a file's bytes. Nothing is validated, so damaged packs are as easy as sound ones.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pack/pack_file.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace packbytes {

using fixtures::Bytes;

struct FreeOnDisk {
    uint64_t offset;
    uint32_t length;
    bool operator==(const FreeOnDisk&) const = default;
};

class PackBytes {
  public:
    // A 28-byte header (root 28, no free chain) and a 50-byte empty root directory at 28.
    PackBytes();

    // Appends a chunk at the current end and returns its offset.
    uint64_t AddFile(uint32_t length);  // REQUIRES: length >= 46; empty name, zero data
    uint64_t AddFree(uint32_t length, uint64_t next = 0);  // REQUIRES: length >= 16
    uint64_t AddDirectory(uint32_t length);  // an empty-named PDIR padded to length >= 50
    uint64_t AddRaw(uint32_t length, const char (&tag)[5]);
    // A FILE chunk that fills the file up to offset. REQUIRES: offset - Size() >= 46.
    void FillTo(uint64_t offset);

    // Links the listed free chunks in this order from the header on; the last gets 0.
    void Chain(const std::vector<uint64_t>& offsets);
    void SetFirstFree(uint64_t offset);
    void SetNext(uint64_t freeChunk, uint64_t next);
    void Set32(uint64_t at, uint32_t value);
    void Set64(uint64_t at, uint64_t value);

    uint64_t Size() const { return bytes.size(); }
    void WriteTo(const std::string& path) const;

    Bytes bytes;
};

// The free chain as the bytes hold it, from the header's firstFreeOffset; stops at a link
// outside the bytes, at a chunk that is not "FREE" and at a chunk seen before.
std::vector<FreeOnDisk> DiskChain(const Bytes& bytes);
uint64_t DiskFirstFree(const Bytes& bytes);
// The same, read link by link from a file, for files too large to read whole.
std::vector<FreeOnDisk> DiskChain(const std::string& path);

// length bytes of a file at offset (fewer at its end).
Bytes ReadAt(const std::string& path, uint64_t offset, uint32_t length);
// Writes the pieces at their offsets into a file of size bytes whose other bytes are zero and,
// where the file system allows, take no space.
void WriteSparse(const std::string& path, uint64_t size,
                 const std::vector<std::pair<uint64_t, Bytes>>& pieces);

// One line per entry, each ended by a line end: index problems read well in a failure.
std::string Joined(const std::vector<std::string>& lines);

// A pack written from bytes into a scratch directory and opened with its free-space index.
struct IndexedPack {
    explicit IndexedPack(const PackBytes& bytes);

    storage::ChunkViewRef Chunk(uint64_t offset);
    // The file's chain (read back from disk), the index's chain and CheckFreeIndex all agree
    // with the expected chain.
    void Expect(const std::vector<FreeOnDisk>& chain) const;
    uint64_t FileSize() const;

    fixtures::TempDir dir;
    std::string path;
    std::unique_ptr<pack::PackFile> pack;
};

}  // namespace packbytes
