/*
 * Passes storage calls through to another storage that it owns. Calls that return a view first set
 * the view's storage to this wrapper, so later calls made through that field come here and not to
 * the inner storage. A view passed in for release, resize or flush goes on to the inner storage
 * unchanged.
 */
#include "tests/support/forwarding_storage.h"

#include <utility>

namespace fixtures {

// The base is initialised before inner_, so inner->path is read while inner still owns the
// storage; inner must not be null.
ForwardingStorage::ForwardingStorage(std::unique_ptr<storage::ChunkStorage> inner)
    : storage::ChunkStorage(inner->path), inner_(std::move(inner)) {}

// The view must not be null.
storage::ChunkView* ForwardingStorage::Adopt(storage::ChunkView* view) {
    view->storage = this;
    return view;
}

storage::ChunkView* ForwardingStorage::AllocateSpaceForChunk(uint32_t growBy, int64_t startFromEnd,
                                                             uint32_t length) {
    return Adopt(inner_->AllocateSpaceForChunk(growBy, startFromEnd, length));
}

storage::ChunkView* ForwardingStorage::MapRegion(int64_t offset, uint32_t size, bool forWriting) {
    return Adopt(inner_->MapRegion(offset, size, forWriting));
}

storage::ChunkView* ForwardingStorage::MapChunk(int64_t offset, bool forWriting) {
    return Adopt(inner_->MapChunk(offset, forWriting));
}

void ForwardingStorage::ReleaseChunk(storage::ChunkView* view) { inner_->ReleaseChunk(view); }

void ForwardingStorage::ResizeChunk(storage::ChunkView* view, uint32_t newLength) {
    inner_->ResizeChunk(view, newLength);
}

void ForwardingStorage::FlushChunk(storage::ChunkView* view, uint32_t from, uint32_t length) {
    inner_->FlushChunk(view, from, length);
}

void ForwardingStorage::FlushAll() { inner_->FlushAll(); }
int64_t ForwardingStorage::FileSize() { return inner_->FileSize(); }
storage::ChunkView* ForwardingStorage::MapEntireFile() { return Adopt(inner_->MapEntireFile()); }
void ForwardingStorage::TruncateFile(uint64_t newLength) { inner_->TruncateFile(newLength); }

void ForwardingStorage::BeginFlushGroup() { inner_->BeginFlushGroup(); }

void ForwardingStorage::EndFlushGroup() { inner_->EndFlushGroup(); }

}  // namespace fixtures
