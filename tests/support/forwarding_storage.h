// A chunk storage that hands every slot on to another one, for fakes that record or alter
// only a few of them: a subclass overrides what it watches and calls the base for the rest.
// Views are handed out naming the wrapper as their storage, so that a release or a flush
// through a ChunkViewRef comes back through the wrapper too.
#pragma once

#include <cstdint>
#include <memory>

#include "storage/chunk_storage.h"

namespace fixtures {

class ForwardingStorage : public storage::ChunkStorage {
  public:
    explicit ForwardingStorage(std::unique_ptr<storage::ChunkStorage> inner);

    storage::ChunkView* AllocateSpaceForChunk(uint32_t growBy, int64_t startFromEnd,
                                              uint32_t length) override;
    storage::ChunkView* MapRegion(int64_t offset, uint32_t size, bool forWriting) override;
    storage::ChunkView* MapChunk(int64_t offset, bool forWriting) override;
    void ReleaseChunk(storage::ChunkView* view) override;
    void ResizeChunk(storage::ChunkView* view, uint32_t newLength) override;
    void FlushChunk(storage::ChunkView* view, uint32_t from, uint32_t length) override;
    void FlushAll() override;
    int64_t FileSize() override;
    storage::ChunkView* MapEntireFile() override;
    void TruncateFile(uint64_t newLength) override;
    void BeginFlushGroup() override;
    void EndFlushGroup() override;

    // Makes a view of the inner storage go through this one: every view the slots above hand
    // out passes here, and so must one the inner storage handed out before the wrap.
    virtual storage::ChunkView* Adopt(storage::ChunkView* view);

    storage::ChunkStorage& inner() { return *inner_; }

  private:
    std::unique_ptr<storage::ChunkStorage> inner_;
};

}  // namespace fixtures
