#include "storage/mapped_chunk_storage.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <system_error>

#include "storage/bytes.h"
#include "storage/errors.h"
#include "storage/text.h"

namespace storage {

namespace {

// The failing steps are named after the Windows calls on every system, POSIX included: these
// texts reach the fatal-error line and the log, where users, their scripts and the launcher
// know them, and a failure reads the same whichever system met it.
constexpr char kCreateMapping[] = "Unable to CreateFileMapping in MapFile.";
constexpr char kRemapView[] = "Unable to MapViewOfFile in MapFile.";
// The step of every region map or read and of a chunk resize, not only the header's: the
// text keeps the header's name because it is what the error line has always shown.
constexpr char kRegionMapStep[] = "Unable to MapViewOfFile for chunk header.";
constexpr char kChunkView[] = "Unable to MapViewOfFile in MapChunk";
constexpr char kAllocateView[] = "Unable to MapViewOfFile in AllocateSpaceForChunk";
constexpr char kNoMapping[] = "INVALID_HANDLE_VALUE in MapEntireFile";
constexpr char kEntireView[] = "MapViewOfFile failed in MapEntireFile";
constexpr char kSeek[] = "Unable to SetFilePointer in TruncateFile";
constexpr char kSetEnd[] = "Unable to SetEndOfFile in TruncateFile";

// Codes for the refusals the storage makes itself, before any system call: a view of no bytes
// (the system refuses an empty mapping with the same code) and a whole-file view whose extent
// does not fit the 32-bit size of a record.
const auto kEmptyView = static_cast<uint32_t>(std::errc::invalid_argument);
const auto kViewTooLarge = static_cast<uint32_t>(std::errc::value_too_large);

constexpr uint32_t kHeaderBytes = 8;
constexpr uint32_t kFreePrefixBytes = 16;
constexpr char kFreeTag[4] = {'F', 'R', 'E', 'E'};

}  // namespace

// The record handed out, with what it takes to unmap it: a view mapped on its own keeps the
// platform view's true start and length, a view served from a window keeps the window. extent
// is the bytes from data on that are the view's own, which differ from size (a shrunk chunk,
// the read-only +4 bytes); a flush never writes back more.
struct MappedChunkStorage::MappedView : ChunkView {
    void* base = nullptr;
    size_t mappedLength = 0;
    ViewWindowCache::Window* window = nullptr;
    size_t extent = 0;
};

MappedChunkStorage::MappedChunkStorage(std::wstring shownPath, bool writable,
                                       const std::string& nativePath,
                                       platform::FileSystem& fileSystem, Sharing sharing,
                                       WindowLimits limits)
    : ChunkStorage(std::move(shownPath)),
      writable_(writable),
      granularity_(fileSystem.PageSize()),
      windows_(granularity_, limits) {
    // Paths go to the system as given: '/' is the separator here and '\' an ordinary byte.
    const std::string systemPath = nativePath.empty() ? WideToUtf8(path) : nativePath;
    // A writer always locks: only a reader may open beside others.
    uint32_t error = 0;
    if (sharing == Sharing::AlongsideWriters && !writable_) {
        error = fileSystem.OpenAlongsideWriters(systemPath, &file_);
    } else if (sharing == Sharing::RemovableScratch) {
        error = fileSystem.OpenRemovable(systemPath, writable_, &file_);
    } else {
        error = fileSystem.Open(systemPath, writable_, &file_);
    }
    if (error != 0) {
        throw File::FileNotFound(WideToNarrow(path), error);
    }
    if (uint32_t error = file_->Size(&fileSize_); error != 0) {
        throw File::FileNotFound(WideToNarrow(path), error);
    }
    // An empty file gets no mapping now; the first AllocateSpaceForChunk makes one. If MapFile
    // throws, the file member closes the file as the exception leaves.
    if (fileSize_ != 0) MapFile(0);
}

MappedChunkStorage::~MappedChunkStorage() {
    UnmapFile();
    if (file_ != nullptr) windows_.DropIdle(*file_);
    file_.reset();
    // Records still held are the holders' problem; they must all be gone by now.
    liveViews_.clear();
}

void MappedChunkStorage::MapView(MappedView* view, int64_t offset, uint64_t length, bool forWriting,
                                 const char* step) {
    const int64_t remainder = offset % static_cast<int64_t>(granularity_);
    const int64_t alignedStart = offset - remainder;
    const uint64_t viewLength = static_cast<uint64_t>(remainder) + length;
    const auto reportedStart = static_cast<uint64_t>(alignedStart);
    if (length == 0) throw File::CannotMapFile(step, kEmptyView, reportedStart, viewLength);
    // The view's extent is held in the system's own width for mapping sizes: a chunk of any
    // 32-bit length maps at any offset, although its extent may pass 32 bits.
    static_assert(sizeof(size_t) >= sizeof(uint64_t), "a view's extent needs 64 bits");
    ViewWindowCache::Window* window = nullptr;
    if (uint32_t error = windows_.Acquire(*file_, offset, offset + static_cast<int64_t>(length),
                                          forWriting, mappedLength_, &window);
        error != 0) {
        throw File::CannotMapFile(step, error, reportedStart, viewLength);
    }
    if (window != nullptr) {
        AttachWindow(view, window, static_cast<size_t>(length));
        return;
    }
    void* base = nullptr;
    if (uint32_t error =
            file_->Map(alignedStart, static_cast<size_t>(viewLength), forWriting, &base);
        error != 0) {
        throw File::CannotMapFile(step, error, reportedStart, viewLength);
    }
    AttachView(view, base, static_cast<size_t>(viewLength), static_cast<size_t>(remainder));
}

void MappedChunkStorage::ReserveForWriting(int64_t offset, uint64_t length, const char* step) {
    const int64_t page = static_cast<int64_t>(granularity_);
    const int64_t remainder = offset % page;
    const int64_t alignedStart = offset - remainder;
    // The pages the view spans, as far as the file reaches: a write dirties a whole page.
    const int64_t last = offset + static_cast<int64_t>(length);
    const int64_t alignedEnd = std::min(fileSize_, (last + page - 1) / page * page);
    if (alignedEnd <= alignedStart) return;
    if (uint32_t error = file_->Reserve(alignedStart, alignedEnd - alignedStart); error != 0) {
        if (platform::IsDiskFull(error)) throw File::OutOfDiskSpace();
        throw File::CannotMapFile(step, error, static_cast<uint64_t>(alignedStart),
                                  static_cast<uint64_t>(remainder) + length);
    }
}

void MappedChunkStorage::AttachView(MappedView* view, void* base, size_t length, size_t remainder) {
    view->base = base;
    view->mappedLength = length;
    view->data = static_cast<uint8_t*>(base) + remainder;
    view->extent = length - remainder;
    peakMappedViewCount_ = std::max(peakMappedViewCount_, ++mappedViewCount_);
}

void MappedChunkStorage::AttachWindow(MappedView* view, ViewWindowCache::Window* window,
                                      size_t extent) {
    view->window = window;
    view->data = window->base + (view->offset - window->start);
    view->extent = extent;
    peakMappedViewCount_ = std::max(peakMappedViewCount_, ++mappedViewCount_);
}

void MappedChunkStorage::UnmapView(MappedView* view) {
    if (view->data == nullptr) return;
    if (view->window != nullptr) {
        windows_.Release(view->window);
    } else {
        file_->Unmap(view->base, view->mappedLength);
    }
    --mappedViewCount_;
    view->base = nullptr;
    view->mappedLength = 0;
    view->window = nullptr;
    view->extent = 0;
    view->data = nullptr;
}

MappedChunkStorage::MappedView* MappedChunkStorage::NewRecord(int64_t offset, uint32_t size,
                                                              bool forWriting) {
    auto* view = new MappedView;
    view->storage = this;
    view->offset = offset;
    view->size = size;
    view->refCount = 0;
    view->writable = forWriting;
    return view;
}

void MappedChunkStorage::Track(ChunkView* view) {
    if (writable_) liveViews_.insert(view);
}

void MappedChunkStorage::MapFile(int64_t requestedSize) {
    const auto reportedSize = static_cast<uint64_t>(requestedSize);
    int64_t length = 0;
    if (uint32_t error = file_->Size(&length); error != 0) {
        throw File::CannotMapFile(kCreateMapping, error, 0, reportedSize);
    }
    // The platform's mappings do not extend the file: grow it first, with real blocks, so a
    // full disk is reported now and not as a fault when a page is first written.
    if (requestedSize > length) {
        if (uint32_t error = file_->Grow(requestedSize); error != 0) {
            if (platform::IsDiskFull(error)) throw File::OutOfDiskSpace();
            throw File::CannotMapFile(kCreateMapping, error, 0, reportedSize);
        }
        length = requestedSize;
    }
    const int64_t extent = requestedSize == 0 ? length : requestedSize;
    // An empty file cannot be mapped.
    if (extent == 0) throw File::CannotMapFile(kCreateMapping, kEmptyView, 0, reportedSize);
    hasMapping_ = true;
    mappedLength_ = extent;
    if (!writable_) return;
    for (ChunkView* tracked : liveViews_) {
        auto* view = static_cast<MappedView*>(tracked);
        if (view->data != nullptr) continue;
        MapView(view, view->offset, view->size, view->writable, kRemapView);
    }
}

void MappedChunkStorage::UnmapFile() {
    if (!hasMapping_ && liveViews_.empty()) return;
    if (writable_) {
        for (ChunkView* tracked : liveViews_) UnmapView(static_cast<MappedView*>(tracked));
        // Every window is idle now: none may outlive the mapping it was cut from.
        windows_.DropIdle(*file_);
    }
    hasMapping_ = false;
    mappedLength_ = 0;
}

void MappedChunkStorage::UnmapChunk(ChunkView* view, bool freeRecord) {
    if (view == nullptr) return;
    if (writable_) liveViews_.erase(view);
    auto* mapped = static_cast<MappedView*>(view);
    UnmapView(mapped);
    if (freeRecord) delete mapped;
}

void MappedChunkStorage::RefuseWritesAfterFailure() const {
    if (writeFailure_ != 0) throw File::CannotWriteToDisk(writeFailure_);
}

void MappedChunkStorage::StopWrites(uint32_t error) {
    if (writeFailure_ == 0) writeFailure_ = error;
    throw File::CannotWriteToDisk(writeFailure_);
}

void MappedChunkStorage::RestoreMapping() noexcept {
    UnmapFile();
    int64_t length = 0;
    if (file_->Size(&length) == 0 && length > fileSize_) file_->Truncate(fileSize_);
    try {
        MapFile(0);
    } catch (const std::exception&) {
        // The growth's own error is what the caller hears about; views left unmapped keep an
        // empty data and can still be released.
    }
}

ChunkView* MappedChunkStorage::MapChunk(int64_t offset, bool forWriting) {
    if (forWriting && !writable_) throw File::TriedToWriteReadOnly();
    if (forWriting) RefuseWritesAfterFailure();
    if (offset < 0 || offset > fileSize_ - kHeaderBytes) {
        throw File::RunReclamation(static_cast<uint64_t>(offset));
    }
    // The header is probed by a positioned read, or straight from a window that maps it or is
    // about to serve this view for reading: either sees the same bytes a view would, at a
    // fraction of a map and unmap. A view for writing opens no window before its blocks are
    // reserved, so a full disk leaves nothing mapped.
    const int64_t remainder = offset % static_cast<int64_t>(granularity_);
    auto probeFailed = [&](uint32_t error) {
        return File::CannotMapFile(kRegionMapStep, error, static_cast<uint64_t>(offset - remainder),
                                   static_cast<uint64_t>(remainder) + kHeaderBytes);
    };
    uint8_t header[kHeaderBytes];
    const uint8_t* cached = nullptr;
    if (uint32_t error =
            windows_.Probe(*file_, offset, kHeaderBytes, mappedLength_, !forWriting, &cached);
        error != 0) {
        throw probeFailed(error);
    }
    if (cached != nullptr) {
        std::memcpy(header, cached, kHeaderBytes);
    } else if (uint32_t error = file_->ReadAt(offset, header, sizeof header); error != 0) {
        throw probeFailed(error);
    }
    uint32_t length = bytes::Load32(header);
    if (offset + static_cast<int64_t>(length) > fileSize_) {
        throw File::RunReclamation(static_cast<uint64_t>(offset));
    }
    const bool isFree = std::memcmp(header + 4, kFreeTag, sizeof kFreeTag) == 0;
    if (isFree) length = kFreePrefixBytes;
    uint64_t viewLength = length;
    // A read-only view of a chunk also covers the 4 bytes after it when the file has them.
    // Nothing reads them; they are kept because the mapped length is what a failed view's
    // line reports ("Size: ..."), and that line must read as it always has.
    if (!writable_ && !isFree && length != 0 &&
        offset + static_cast<int64_t>(length) + 4 <= fileSize_) {
        viewLength += 4;
    }
    std::unique_ptr<MappedView> view(NewRecord(offset, length, forWriting));
    if (forWriting) ReserveForWriting(offset, viewLength, kChunkView);
    MapView(view.get(), offset, viewLength, forWriting, kChunkView);
    Track(view.get());
    return view.release();
}

ChunkView* MappedChunkStorage::MapRegion(int64_t offset, uint32_t size, bool forWriting) {
    if (forWriting && !writable_) throw File::TriedToWriteReadOnly();
    if (forWriting) RefuseWritesAfterFailure();
    if (offset < 0 || offset > fileSize_ - static_cast<int64_t>(size)) {
        throw File::RunReclamation(static_cast<uint64_t>(offset));
    }
    std::unique_ptr<MappedView> view(NewRecord(offset, size, forWriting));
    if (forWriting) ReserveForWriting(offset, size, kRegionMapStep);
    MapView(view.get(), offset, size, forWriting, kRegionMapStep);
    Track(view.get());
    return view.release();
}

void MappedChunkStorage::ReadRegion(int64_t offset, uint32_t size, uint8_t* destination) {
    if (offset < 0 || offset > fileSize_ - static_cast<int64_t>(size)) {
        throw File::RunReclamation(static_cast<uint64_t>(offset));
    }
    if (size == 0) return;
    // A refused read is reported as a refused view of the same bytes would be.
    const int64_t remainder = offset % static_cast<int64_t>(granularity_);
    auto readFailed = [&](uint32_t error) {
        return File::CannotMapFile(kRegionMapStep, error, static_cast<uint64_t>(offset - remainder),
                                   static_cast<uint64_t>(remainder) + size);
    };
    const uint8_t* cached = nullptr;
    if (uint32_t error = windows_.Probe(*file_, offset, size, mappedLength_, false, &cached);
        error != 0) {
        throw readFailed(error);
    }
    if (cached != nullptr) {
        std::memcpy(destination, cached, size);
    } else if (uint32_t error = file_->ReadAt(offset, destination, size); error != 0) {
        throw readFailed(error);
    }
}

void MappedChunkStorage::ReleaseChunk(ChunkView* view) { UnmapChunk(view, true); }

void MappedChunkStorage::ResizeChunk(ChunkView* view, uint32_t newLength) {
    if (!writable_ || !view->writable) throw File::TriedToWriteReadOnly();
    RefuseWritesAfterFailure();
    if (newLength < kHeaderBytes || view->offset > fileSize_ - static_cast<int64_t>(newLength)) {
        throw File::RunReclamation(static_cast<uint64_t>(view->offset));
    }
    auto* mapped = static_cast<MappedView*>(view);
    const uint32_t oldSize = view->size;
    auto remap = [&] {
        UnmapChunk(view, false);
        MapView(mapped, view->offset, newLength, true, kRegionMapStep);
        Track(view);
    };
    const bool holdsLengthField = mapped->data != nullptr && mapped->extent >= sizeof(uint32_t);
    // The pages a remap will cover get their blocks before anything changes, so a full disk
    // leaves the length field as it was.
    if (!holdsLengthField || newLength > oldSize) {
        ReserveForWriting(view->offset, newLength, kRegionMapStep);
    }
    // A view too short to hold the length field is remapped at its new length first.
    if (!holdsLengthField) remap();
    view->size = newLength;
    bytes::Store32(view->data, newLength);
    FlushChunk(view, 0, sizeof(uint32_t));
    if (holdsLengthField && newLength > oldSize) remap();
}

void MappedChunkStorage::FlushChunk(ChunkView* view, uint32_t from, uint32_t length) {
    RefuseWritesAfterFailure();
    auto* mapped = static_cast<MappedView*>(view);
    if (mapped->data == nullptr) return;
    // Only the view's own memory is written back, however far the request reaches, even when
    // its window maps more.
    const size_t extent = mapped->extent;
    if (from >= extent) return;
    const size_t count = std::min<size_t>(length, extent - from);
    if (count == 0) return;
    if (flushGroupDepth_ == 0) {
        if (uint32_t error = file_->Flush(view->data + from, count); error != 0) StopWrites(error);
        return;
    }
    // A start that fails may have handed over part of the range already: the group's wait
    // could not tell what reached the disk, so it stops the storage as a failed wait does.
    groupFlushesStarted_ = true;
    if (uint32_t error = file_->StartFlush(view->data + from, count); error != 0) {
        StopWrites(error);
    }
}

void MappedChunkStorage::BeginFlushGroup() { ++flushGroupDepth_; }

void MappedChunkStorage::EndFlushGroup() {
    if (flushGroupDepth_ == 0 || --flushGroupDepth_ != 0) return;
    const bool started = groupFlushesStarted_;
    groupFlushesStarted_ = false;
    // A group that started nothing has nothing to wait for, but after a failure it must not
    // let the code behind it, which relies on its writes, go on either.
    RefuseWritesAfterFailure();
    if (!started) return;
    if (uint32_t error = file_->FinishFlushes(); error != 0) StopWrites(error);
}

void MappedChunkStorage::FlushAll() {
    if (!writable_) throw File::TriedToWriteReadOnly();
    RefuseWritesAfterFailure();
    for (ChunkView* view : liveViews_) FlushChunk(view, 0, view->size);
}

int64_t MappedChunkStorage::FileSize() { return fileSize_; }

ChunkView* MappedChunkStorage::AllocateSpaceForChunk(uint32_t growBy, int64_t startFromEnd,
                                                     uint32_t length) {
    if (!writable_) throw File::TriedToWriteReadOnly();
    RefuseWritesAfterFailure();
    const int64_t newSize = fileSize_ + static_cast<int64_t>(growBy);
    // start = fileSize + startFromEnd, checked without overflowing.
    const bool startInside = startFromEnd >= -fileSize_ && startFromEnd < newSize - fileSize_;
    const int64_t start = startInside ? fileSize_ + startFromEnd : 0;
    if (!startInside || start > newSize - static_cast<int64_t>(length)) {
        throw File::RunReclamation(static_cast<uint64_t>(fileSize_));
    }
    // The part of the view inside the old file (a trailing free chunk, which may be sparse)
    // gets its blocks now; the growth brings its own.
    ReserveForWriting(start, length, kAllocateView);
    const int64_t oldSize = fileSize_;
    UnmapFile();
    try {
        MapFile(newSize);
    } catch (const std::exception&) {
        RestoreMapping();
        throw;
    }
    fileSize_ = newSize;
    std::unique_ptr<MappedView> view(NewRecord(start, length, true));
    try {
        MapView(view.get(), start, length, true, kAllocateView);
    } catch (const std::exception&) {
        // A growth that cannot hand out its view did not happen: nothing has been written to
        // the grown part yet, so the file is cut back to its old length and the views remapped.
        fileSize_ = oldSize;
        RestoreMapping();
        throw;
    }
    Track(view.get());
    return view.release();
}

ChunkView* MappedChunkStorage::MapEntireFile() {
    if (!hasMapping_) {
        if (fileSize_ != 0) throw File::CannotMapFile(kNoMapping, 0, 0, 0);
        throw File::ZeroByteFileMap();
    }
    // A record's size is 32 bits: a file it cannot describe is not mapped at all.
    if (mappedLength_ > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) {
        throw File::CannotMapFile(kEntireView, kViewTooLarge, 0, 0);
    }
    if (writable_) RefuseWritesAfterFailure();
    std::unique_ptr<MappedView> view(NewRecord(0, static_cast<uint32_t>(fileSize_), writable_));
    if (writable_) {
        if (uint32_t error = file_->Reserve(0, mappedLength_); error != 0) {
            if (platform::IsDiskFull(error)) throw File::OutOfDiskSpace();
            throw File::CannotMapFile(kEntireView, error, 0, 0);
        }
    }
    void* base = nullptr;
    if (uint32_t error = file_->Map(0, static_cast<size_t>(mappedLength_), writable_, &base);
        error != 0) {
        throw File::CannotMapFile(kEntireView, error, 0, 0);
    }
    AttachView(view.get(), base, static_cast<size_t>(mappedLength_), 0);
    Track(view.get());
    return view.release();
}

void MappedChunkStorage::TruncateFile(uint64_t newLength) {
    if (!writable_) throw File::TriedToWriteReadOnly();
    RefuseWritesAfterFailure();
    // Setting the length a file has would still stamp a new modification time, and a program
    // watching the pack would take it for changed.
    if (newLength == static_cast<uint64_t>(fileSize_)) {
        int64_t current = 0;
        if (file_->Size(&current) == 0 && current == fileSize_) return;
    }
    UnmapFile();
    // A length beyond any file offset cannot even be positioned at.
    if (newLength > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        MapFile(0);
        throw File::CannotMapFile(kSeek, static_cast<uint32_t>(std::errc::invalid_argument),
                                  newLength, 0);
    }
    const auto target = static_cast<int64_t>(newLength);
    int64_t current = 0;
    uint32_t error = file_->Size(&current);
    // Lengthening takes real blocks, like any other growth of the pack.
    if (error == 0) error = target > current ? file_->Grow(target) : file_->Truncate(target);
    if (error != 0) {
        MapFile(0);
        throw File::CannotMapFile(kSetEnd, error, 0, newLength);
    }
    fileSize_ = target;
    MapFile(0);
}

std::unique_ptr<ChunkStorage> CreateChunkStorage(const std::wstring& path, bool writable,
                                                 const std::string& nativePath,
                                                 platform::FileSystem* fileSystem) {
    platform::FileSystem& system =
        fileSystem != nullptr ? *fileSystem : platform::DefaultFileSystem();
    return std::make_unique<MappedChunkStorage>(path, writable, nativePath, system);
}

std::unique_ptr<ChunkStorage> CreateScratchStorage(const std::wstring& path, bool writable,
                                                   const std::string& nativePath,
                                                   platform::FileSystem* fileSystem) {
    platform::FileSystem& system =
        fileSystem != nullptr ? *fileSystem : platform::DefaultFileSystem();
    return std::make_unique<MappedChunkStorage>(path, writable, nativePath, system,
                                                Sharing::RemovableScratch);
}

std::unique_ptr<ChunkStorage> CreateStorageAlongsideWriters(const std::wstring& path,
                                                            const std::string& nativePath,
                                                            platform::FileSystem* fileSystem) {
    platform::FileSystem& system =
        fileSystem != nullptr ? *fileSystem : platform::DefaultFileSystem();
    return std::make_unique<MappedChunkStorage>(path, false, nativePath, system,
                                                Sharing::AlongsideWriters);
}

}  // namespace storage
