// A writable storage over a pack that is only ever read: what is written stays in this
// process's memory, so that the repair can run on the pack without a byte reaching it and
// without a copy of it on disk. Views of bytes nothing has written are the pack's own views;
// a writable view, or one over a page written before, lies in one copy-on-write view of the
// whole pack, so every view of the same bytes shows the same memory. The written pages are
// bounded: a write beyond the bound, or any growth of the file, is refused with
// OverlayExhausted before anything changes, and the caller runs on a real copy instead.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include "platform/file_system.h"
#include "storage/chunk_storage.h"

namespace storage {

// What an overlay cannot hold: more written pages than its bound, a file that would grow, or a
// pack that cannot be mapped copy-on-write. Outside the pack errors on purpose: it says
// nothing about the pack.
class OverlayExhausted : public std::runtime_error {
  public:
    explicit OverlayExhausted(const std::string& why) : std::runtime_error(why) {}
};

class OverlayChunkStorage final : public ChunkStorage {
  public:
    // base is the pack's read-only storage and must outlive this one; file is the same pack
    // opened once more (for the copy-on-write view), of base's length. At most pageLimit pages
    // of pageSize bytes may be written. Throws OverlayExhausted when the pack cannot be viewed
    // copy-on-write.
    OverlayChunkStorage(std::wstring path, ChunkStorage& base,
                        std::unique_ptr<platform::OsFile> file, uint32_t pageSize,
                        uint64_t pageLimit);
    ~OverlayChunkStorage() override;
    OverlayChunkStorage(const OverlayChunkStorage&) = delete;
    OverlayChunkStorage& operator=(const OverlayChunkStorage&) = delete;

    // Refused with OverlayExhausted: the overlay never grows.
    ChunkView* AllocateSpaceForChunk(uint32_t growBy, int64_t startFromEnd,
                                     uint32_t length) override;
    ChunkView* MapRegion(int64_t offset, uint32_t size, bool forWriting) override;
    ChunkView* MapChunk(int64_t offset, bool forWriting) override;
    void ReleaseChunk(ChunkView* view) override;
    void ResizeChunk(ChunkView* view, uint32_t newLength) override;
    // Nothing to write back: the memory is all there is.
    void FlushChunk(ChunkView*, uint32_t, uint32_t) override {}
    void FlushAll() override {}
    int64_t FileSize() override { return size_; }
    ChunkView* MapEntireFile() override;
    // Shortening only changes the length; lengthening is growth (OverlayExhausted).
    void TruncateFile(uint64_t newLength) override;
    void ReadRegion(int64_t offset, uint32_t size, uint8_t* destination) override;

    // Pages written so far (each costs a page of memory) and the bound.
    uint64_t WrittenPages() const { return written_.size(); }
    uint64_t PageLimit() const { return pageLimit_; }
    // Whether a byte in [offset, offset + length) lies in a written page.
    bool Written(int64_t offset, uint64_t length) const;

  private:
    struct OverlayView;

    // Marks the pages of [offset, offset + length) written, refusing a count past the bound
    // before any is marked; views of the pack over them move to the private memory.
    void MarkWritten(int64_t offset, uint64_t length);
    // Gives the record its data: private memory, or a view of the pack.
    void Attach(OverlayView* view, uint64_t length, bool forWriting);
    OverlayView* NewRecord(int64_t offset, uint32_t size, bool forWriting);
    // Hands the memory of the unwritten pages of [offset, offset + length) in the private view
    // back to the system: a view through it has read them, and they are the pack's own.
    void ReleaseUnwritten(int64_t offset, uint64_t length);

    ChunkStorage& base_;
    std::unique_ptr<platform::OsFile> file_;
    uint8_t* private_ = nullptr;
    size_t privateLength_ = 0;
    uint32_t pageSize_;
    uint64_t pageLimit_;
    int64_t size_;
    std::set<int64_t> written_;
    std::set<OverlayView*> live_;
};

// The overlay over base, the pack at nativePath (shown as path), opened once more through
// fileSystem (the machine's own when null) beside any writer, with at most limitBytes of
// written pages. Throws OverlayExhausted when the pack cannot be viewed so (an empty pack
// among them: it would have to grow), File::FileNotFound when the second open fails.
std::unique_ptr<ChunkStorage> CreateOverlayStorage(const std::wstring& path, ChunkStorage& base,
                                                   const std::string& nativePath,
                                                   uint64_t limitBytes,
                                                   platform::FileSystem* fileSystem = nullptr);

}  // namespace storage
