// The open pack: its storage, the header mapped for the pack's life, and the free-space
// index that mirrors the file's free chain. Free-space operations keep file and index in
// step and log one Crit line before they throw on a disagreement; allocation hands out space
// by best fit or by growing the file in 16 MiB steps. A missing or empty file, and one that
// can only be a new pack whose creation never finished, become a new empty pack.
#pragma once

#include <cstdint>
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
    ChunkStorageFactory openStorage;
    // When the open reports a missing file, build the pack in a nested construction and open
    // again. The nested construction runs with this false, so it never recurses.
    bool createAndReopen = true;
};

class FreeChainCursor {
  public:
    FreeChainCursor(ChunkStorage& storage, const ChunkViewRef& header);
    bool AtEnd() const { return !current_; }
    uint64_t Offset() const { return PositionOf(current_); }
    uint32_t Length() const;
    uint64_t NextFreeOffset() const;
    void Advance();

  private:
    ChunkStorage& storage_;
    ChunkViewRef current_;
};

class PackFile {
  public:
    PackFile(const std::wstring& path, bool buildFreeIndex, const PackFileOptions& options = {});
    ~PackFile();
    PackFile(const PackFile&) = delete;
    PackFile& operator=(const PackFile&) = delete;

    // Writes a new empty pack into the empty file. On failure the file is cut back to no
    // bytes before the error goes on.
    void CreateEmptyPack();
    void LoadHeader(bool buildFreeIndex);
    void BuildFreeIndex();

    // Header fields, read from and written to the mapped header.
    uint64_t RootOffset() const;
    void SetRootOffset(uint64_t offset);
    uint64_t FirstFreeOffset() const;
    void SetFirstFreeOffset(uint64_t offset);
    void FlushHeader();

    // Free-space index operations.
    void CreateFreeChunk(uint64_t offset, uint32_t length, uint8_t* bytes);
    void RemoveFreeChunk(uint64_t offset, const std::wstring& label);
    void MergeFreeChunk(uint64_t offset, uint32_t length);
    void FreeChunk(ChunkViewRef chunk);
    uint64_t RemoveFreeChunksEndingAt(uint64_t end, const std::wstring& label);

    // Allocation.
    std::optional<uint64_t> FindFreeChunk(uint32_t length) const;  // empty when none fits
    ChunkViewRef Allocate(uint32_t length, bool reuseOnly = false);

    std::unique_ptr<ChunkStorage> storage;
    ChunkViewRef header;
    bool writable = true;

    FreeIndex& FreeSpace() { return freeIndex_; }
    const FreeIndex& FreeSpace() const { return freeIndex_; }

  private:
    void Open(const std::wstring& path, const PackFileOptions& options);
    void WriteEmptyPack();

    FreeIndex freeIndex_;
};

// The policy constants of allocation.
constexpr uint32_t kMinimumRemainder = 46;
constexpr uint32_t kGrowthStep = 16777216;

}  // namespace pack
