#include "tests/support/forwarding_storage.h"

#include <utility>

namespace fixtures {

ForwardingStorage::ForwardingStorage(std::unique_ptr<ChunkStorage> inner)
    : ChunkStorage(inner->path), inner_(std::move(inner)) {}

ChunkView* ForwardingStorage::Adopt(ChunkView* view) {
    view->storage = this;
    return view;
}

ChunkView* ForwardingStorage::AllocateSpaceForChunk(uint32_t growBy, int64_t startFromEnd,
                                                    uint32_t length) {
    return Adopt(inner_->AllocateSpaceForChunk(growBy, startFromEnd, length));
}

ChunkView* ForwardingStorage::MapRegion(int64_t offset, uint32_t size, bool forWriting) {
    return Adopt(inner_->MapRegion(offset, size, forWriting));
}

ChunkView* ForwardingStorage::MapChunk(int64_t offset, bool forWriting) {
    return Adopt(inner_->MapChunk(offset, forWriting));
}

void ForwardingStorage::ReleaseChunk(ChunkView* view) { inner_->ReleaseChunk(view); }

void ForwardingStorage::ResizeChunk(ChunkView* view, uint32_t newLength) {
    inner_->ResizeChunk(view, newLength);
}

void ForwardingStorage::FlushChunk(ChunkView* view, uint32_t from, uint32_t length) {
    inner_->FlushChunk(view, from, length);
}

void ForwardingStorage::FlushAll() { inner_->FlushAll(); }
int64_t ForwardingStorage::FileSize() { return inner_->FileSize(); }
ChunkView* ForwardingStorage::MapEntireFile() { return Adopt(inner_->MapEntireFile()); }
void ForwardingStorage::TruncateFile(uint64_t newLength) { inner_->TruncateFile(newLength); }

}  // namespace fixtures
