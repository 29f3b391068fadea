// The open pack: its storage, the header mapped for the pack's life, and the free-space
// index that mirrors the file's free chain. Free-space operations keep file and index in
// step and log one Crit line before they throw on a disagreement; allocation hands out space
// by best fit or by growing the file in 16 MiB steps. A missing or empty file, and one that
// can only be a new pack whose creation never finished, become a new empty pack.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pack/chunk_views.h"
#include "pack/free_index.h"
#include "storage/chunk_storage.h"
#include "storage/storage_factory.h"

namespace pack {

// How a pack is opened beyond its path; tests use it to put a fault-injecting storage in place.
struct PackFileOptions {
    std::string nativePath;  // the exact bytes handed to the system; empty: UTF-8 of the path
    // Opens the storage; empty: CreateChunkStorage over the machine's file system.
    storage::ChunkStorageFactory openStorage;
    // When the open reports a missing file, build the pack in a nested construction and open
    // again. The nested construction runs with this false, so it never recurses.
    bool createAndReopen = true;
};

// Follows the free chain as the file holds it, from the header's head on. Every chunk it
// stops at is a mapped "FREE" chunk whose length covers its 16-byte prefix.
class FreeChainCursor {
  public:
    // On failure (the header is not mapped or too short, or its link leads to no free chunk)
    // throws File::RunReclamation(0).
    FreeChainCursor(storage::ChunkStorage& storage, const storage::ChunkViewRef& header);
    bool AtEnd() const { return !current_; }
    // REQUIRES for these three: !AtEnd().
    uint64_t Offset() const { return PositionOf(current_); }
    uint32_t Length() const;
    uint64_t NextFreeOffset() const;
    // Moves to the chunk the current one links to (AtEnd at a link of 0). On failure (the link
    // leads to no free chunk) throws File::RunReclamation with the current chunk's offset.
    // REQUIRES: !AtEnd().
    void Advance();

  private:
    storage::ChunkStorage& storage_;
    storage::ChunkViewRef current_;
};

// Unless said otherwise, a slot that writes throws File::TriedToWriteReadOnly on a read-only
// pack before it changes anything, and passes on what the storage throws (File::CannotMapFile,
// File::OutOfDiskSpace, File::RunReclamation for a request outside the file).
// The label RemoveFreeChunk is given for the free chunks a merge unlinks. The short text is
// kept because it is what the error line and the log show when such a chunk is not indexed.
inline constexpr wchar_t kMergeFreeChunksStep[] = L"MFC";

class PackFile {
  public:
    // Opens the pack at path; a missing or empty file, or one that can only be an unfinished
    // new pack, is made a new empty pack first. Maps the header and, when writable and
    // buildFreeIndex, builds the free index. On failure throws File::FileNotFound (the file
    // cannot be opened), File::InvalidPackFormat (no pack header, or another version) or
    // File::RunReclamation (from BuildFreeIndex); nothing is left open.
    PackFile(const std::wstring& path, bool buildFreeIndex, const PackFileOptions& options = {});
    ~PackFile();
    PackFile(const PackFile&) = delete;
    PackFile& operator=(const PackFile&) = delete;

    // Writes a new empty pack into the empty file: header, empty root, one growth step of
    // free tail. On failure the file is cut back to no bytes and the index emptied before the
    // error goes on. REQUIRES: the file is empty.
    void CreateEmptyPack();
    // Maps the header for the pack's life and checks it. On failure throws
    // File::InvalidPackFormat (0 for a chunk that is no header, else the version found), or
    // what BuildFreeIndex throws when it runs (writable and buildFreeIndex).
    void LoadHeader(bool buildFreeIndex);
    // Rebuilds the free index from the file's chain. On failure (a link to no free chunk, or a
    // chain that runs in a circle) throws File::RunReclamation with the offset of the chunk
    // holding the bad link (0: the header); the index then holds the chunks walked before it.
    void BuildFreeIndex();

    // Header fields, read from and written to the mapped header; a write reaches the file at
    // FlushHeader or when the mapping closes. REQUIRES: the header is mapped.
    uint64_t RootOffset() const;
    void SetRootOffset(uint64_t offset);
    uint64_t FirstFreeOffset() const;
    void SetFirstFreeOffset(uint64_t offset);
    // Writes the header back to the file.
    void FlushHeader();

    // Free-space operations. Each keeps the file's chain and the index in step; a disagreement
    // between the two is logged at Crit and throws File::CorruptPackFile.
    //
    // Writes a free prefix for the chunk at offset into bytes (linked to the current head;
    // not flushed) and enters it at the head of the index. The header is the caller's to
    // point at it. On failure throws File::CorruptPackFile (length under 16, logged at Crit)
    // or File::RunReclamation(offset) (already free, logged), writing nothing.
    // REQUIRES: bytes are the chunk's first 16 bytes in a writable view.
    void CreateFreeChunk(uint64_t offset, uint32_t length, uint8_t* bytes);
    // The same with the prefix written at offset inside view: a FreePrefixView's chunk, or a
    // view that holds several chunks. A prefix that does not lie whole inside the view throws
    // std::out_of_range, writing nothing. REQUIRES: a writable view.
    void CreateFreeChunk(uint64_t offset, uint32_t length, const storage::ChunkViewRef& view);
    // Unlinks the free chunk at offset: the header or the chunk linked to it is rewritten and
    // flushed, then the index forgets it. label names the caller in a Crit line. On failure
    // throws File::CorruptPackFile (not indexed); a write that fails leaves the index as it was.
    void RemoveFreeChunk(uint64_t offset, const std::wstring& label);
    // Merges the free chunk at offset with the free chunks right after it, then right before
    // it, as far as a 32-bit length reaches; the merged length is written and flushed. On
    // failure throws File::CorruptPackFile (not indexed with that length, logged at Crit).
    void MergeFreeChunk(uint64_t offset, uint32_t length);
    // Makes the mapped chunk free: linked in at the head, merged with its neighbours, the
    // header pointed at the chain's head; the reference is released. On failure throws
    // File::CorruptPackFile (not mapped, or shorter than a free prefix, logged at Crit) or
    // File::RunReclamation (already free).
    void FreeChunk(storage::ChunkViewRef chunk);
    // Removes the run of free chunks that ends at end and returns where it starts (end when no
    // free chunk ends there). On failure throws File::CorruptPackFile (the index names a chunk
    // that does not end there, logged at Crit).
    uint64_t RemoveFreeChunksEndingAt(uint64_t end, const std::wstring& label);

    // The free chunk Allocate would reuse for length bytes (see FreeIndex::BestFit with the
    // minimum remainder); empty when none fits. Only reads.
    std::optional<uint64_t> FindFreeChunk(uint32_t length) const;
    // A writable view of length bytes for a new chunk: a reused free chunk (what it leaves over,
    // when it leaves a remainder, becomes the chain's head) or, unless reuseOnly, new space at
    // the end of the file, grown in steps of kGrowthStep. Returns an empty reference when
    // reuseOnly and nothing fits. On failure throws std::runtime_error (the file cannot grow
    // that far, logged) or File::CorruptPackFile (logged at Crit); a growth or mapping that
    // fails leaves file, header and chain as they were.
    storage::ChunkViewRef Allocate(uint32_t length, bool reuseOnly = false);
    // Allocate(length, true) for a caller that copies a whole chunk into the space in a later
    // flush group: the same choice, index changes and writes, except that the chunk's length
    // field is left to the copy. Until the copy reaches the file, a split chunk still reads as
    // the whole free chunk, over its remainder's prefix, whatever part of the allocation's
    // writes has reached the file. The view reaches over that prefix when there is one.
    storage::ChunkViewRef AllocateForCopy(uint32_t length);

    storage::ChunkStorage& Storage() const { return *storage_; }
    // The header's view, mapped for the pack's life once LoadHeader has run.
    const storage::ChunkViewRef& Header() const { return header_; }
    // Whether the pack may be written; a writable pack can be made read-only (and back) to
    // see every writing slot refuse.
    bool Writable() const { return writable_; }
    void SetWritable(bool writable) { writable_ = writable; }
    // The free index, for reading and for the named operations a repair phase runs on it.
    FreeIndex& FreeSpace() { return freeIndex_; }
    const FreeIndex& FreeSpace() const { return freeIndex_; }

    // Hands the storage to wrap and keeps what it returns, so that a test can record what the
    // pack does with its storage. REQUIRES: the result serves the same file and every view
    // the old storage handed out, the header's among them.
    void WrapStorage(const std::function<std::unique_ptr<storage::ChunkStorage>(
                         std::unique_ptr<storage::ChunkStorage>)>& wrap);

  private:
    void Open(const std::wstring& path, const PackFileOptions& options);
    void WriteEmptyPack();

    // Declared in this order so that they go in reverse: the index, the header's view, and the
    // storage last, once no view of it is left.
    std::unique_ptr<storage::ChunkStorage> storage_;
    storage::ChunkViewRef header_;
    bool writable_ = true;
    FreeIndex freeIndex_;
};

// The policy constants of allocation.
constexpr uint32_t kMinimumRemainder = 46;
constexpr uint32_t kGrowthStep = 16777216;

}  // namespace pack
