// The chunk storage over the platform's file mappings, never the whole of a large pack: small
// views are served from a bounded cache of aligned windows, the rest are mapped one by one.
// Views of a writable storage are tracked, so growth and truncation can remap them; their
// records never move, only their data addresses do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "platform/file_system.h"
#include "storage/chunk_storage.h"
#include "storage/view_window_cache.h"

namespace storage {

// Whether an open keeps writers out (every open of the repair) or reads beside them (the
// read-only inspection of a pack that a running game may hold); a scratch copy keeps writers
// out too, but may be removed while open (by an interrupt).
enum class Sharing { ExcludeWriters, AlongsideWriters, RemovableScratch };

class MappedChunkStorage final : public ChunkStorage {
  public:
    // Opens (writable: creates if missing) and locks the file named by nativePath; path is
    // kept for messages. Throws File::FileNotFound with the system's code when the open fails,
    // and whatever MapFile throws for a non-empty file. AlongsideWriters takes no lock.
    // limits bounds the window cache.
    // REQUIRES: !writable when sharing is AlongsideWriters.
    MappedChunkStorage(std::wstring path, bool writable, const std::string& nativePath,
                       platform::FileSystem& fileSystem, Sharing sharing = Sharing::ExcludeWriters,
                       WindowLimits limits = {});
    ~MappedChunkStorage() override;
    MappedChunkStorage(const MappedChunkStorage&) = delete;
    MappedChunkStorage& operator=(const MappedChunkStorage&) = delete;

    ChunkView* AllocateSpaceForChunk(uint32_t growBy, int64_t startFromEnd,
                                     uint32_t length) override;
    ChunkView* MapRegion(int64_t offset, uint32_t size, bool forWriting) override;
    ChunkView* MapChunk(int64_t offset, bool forWriting) override;
    void ReleaseChunk(ChunkView* view) override;
    void ResizeChunk(ChunkView* view, uint32_t newLength) override;
    void FlushChunk(ChunkView* view, uint32_t from, uint32_t length) override;
    void FlushAll() override;
    int64_t FileSize() override;
    ChunkView* MapEntireFile() override;
    void TruncateFile(uint64_t newLength) override;
    void BeginFlushGroup() override;
    void EndFlushGroup() override;
    // A positioned read, or a copy from a window that maps the bytes already.
    void ReadRegion(int64_t offset, uint32_t size, uint8_t* destination) override;

    // Makes the mapping at requestedSize bytes (0: the file's length), growing the file with
    // real blocks first when it is shorter, then remaps every tracked view.
    void MapFile(int64_t requestedSize);
    // Unmaps every tracked view (their data becomes empty), drops the idle windows and the
    // mapping.
    void UnmapFile();
    // Unmaps one view; with freeRecord the record is freed too. An empty pointer is ignored.
    void UnmapChunk(ChunkView* view, bool freeRecord);

    // For tests and measurements.
    bool HasMapping() const { return hasMapping_; }
    size_t LiveViewCount() const { return liveViews_.size(); }
    // Views that show memory now, alone or from a window, and the most there ever were at once.
    size_t MappedViewCount() const { return mappedViewCount_; }
    size_t PeakMappedViewCount() const { return peakMappedViewCount_; }
    // The window cache: windows mapped now (held or idle), their bytes, the most bytes ever.
    size_t WindowCount() const { return windows_.WindowCount(); }
    uint64_t WindowBytes() const { return windows_.MappedBytes(); }
    uint64_t PeakWindowBytes() const { return windows_.PeakMappedBytes(); }
    uint64_t WindowLength() const { return windows_.WindowLength(); }
    int64_t WindowReach() const { return windows_.Reach(); }

  private:
    struct MappedView;

    // The alignment rule: maps length bytes at offset into the record, from a window of the
    // cache or on its own, which gives it data and its extent. A failure throws
    // File::CannotMapFile with step and the view's own aligned start and extent.
    void MapView(MappedView* view, int64_t offset, uint64_t length, bool forWriting,
                 const char* step);
    // Gives the pages that a writable view of length bytes at offset spans, within the file,
    // their blocks before the view is made, so that no write through it can fault for want of
    // space. A full disk throws File::OutOfDiskSpace; any other refusal File::CannotMapFile
    // with step. The file is unchanged either way.
    void ReserveForWriting(int64_t offset, uint64_t length, const char* step);
    // Puts a platform view of length bytes at base into the record, whose data starts
    // remainder bytes into it, and counts it.
    void AttachView(MappedView* view, void* base, size_t length, size_t remainder);
    // Serves the record's extent bytes at its offset from window, and counts it.
    void AttachWindow(MappedView* view, ViewWindowCache::Window* window, size_t extent);
    void UnmapView(MappedView* view);
    MappedView* NewRecord(int64_t offset, uint32_t size, bool forWriting);
    void Track(ChunkView* view);
    // After a failed growth: the file is put back at fileSize and the tracked views remapped,
    // so that holders of earlier views keep valid memory.
    void RestoreMapping() noexcept;
    // Every slot that writes or flushes starts here: once a write-back or a wait has failed,
    // it throws File::CannotWriteToDisk with that failure's code.
    void RefuseWritesAfterFailure() const;
    // Records the first failure of a write-back or a wait and throws it.
    [[noreturn]] void StopWrites(uint32_t error);

    bool writable_;
    std::unique_ptr<platform::OsFile> file_;
    // POSIX has no mapping object: the mapping is the file's extent that views may cover.
    bool hasMapping_ = false;
    int64_t mappedLength_ = 0;
    std::set<ChunkView*> liveViews_;
    uint32_t granularity_;
    int64_t fileSize_ = 0;
    size_t mappedViewCount_ = 0;
    size_t peakMappedViewCount_ = 0;
    // Open flush groups, and whether the outermost has started a flush to wait for.
    uint32_t flushGroupDepth_ = 0;
    bool groupFlushesStarted_ = false;
    // The system's code for the first write-back or wait that failed; 0 while none has.
    uint32_t writeFailure_ = 0;
    ViewWindowCache windows_;
};

}  // namespace storage
