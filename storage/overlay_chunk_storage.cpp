/*
 * Gives callers a writable storage over a pack whose changes stay in memory: the file is mapped
 * copy-on-write as a whole, and writes land in that private mapping. An ordered set of written
 * page numbers decides where bytes come from: a range touching a written page is served from the
 * private mapping, any other from the base storage. Pages must be marked before a writable view
 * gets its address, which also moves overlapping pack views to the private memory. Marking
 * enforces the page limit, and requests to grow the pack are refused. The base is held by
 * reference and must outlive this storage.
 */
#include "storage/overlay_chunk_storage.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <system_error>

#include "storage/bytes.h"
#include "storage/errors.h"
#include "storage/text.h"

namespace storage {

namespace {

// The step of every MapRegion, not only the header's: the text keeps the header's name
// because it is what the error line has always shown.
constexpr char kRegionMapStep[] = "Unable to MapViewOfFile for chunk header.";
constexpr char kChunkView[] = "Unable to MapViewOfFile in MapChunk";
constexpr char kEntireView[] = "MapViewOfFile failed in MapEntireFile";

// Refusals the mapped storage makes before any system call, with the same codes.
const auto kEmptyView = static_cast<uint32_t>(std::errc::invalid_argument);
const auto kViewTooLarge = static_cast<uint32_t>(std::errc::value_too_large);

// The length in the first four bytes and the tag in the next four, as MapChunk reads them.
constexpr uint32_t kHeaderBytes = 8;
// A free chunk is viewed through this prefix only, however long its header says it is.
constexpr uint32_t kFreePrefixBytes = 16;
constexpr char kFreeTag[4] = {'F', 'R', 'E', 'E'};

// The unit a copy-on-write view copies on a first write, on every system this runs on.
constexpr uint32_t kCopiedPage = 4096;

}  // namespace

// A record handed out. A view of the pack keeps that view for its life, even once the record
// has moved to the private memory (a write over its bytes): a holder that kept the old
// address reads stale bytes then, never unmapped memory.
struct OverlayChunkStorage::OverlayView : ChunkView {
    ChunkViewRef packView;
};

OverlayChunkStorage::OverlayChunkStorage(std::wstring shownPath, ChunkStorage& base,
                                         std::unique_ptr<platform::OsFile> file, uint32_t pageSize,
                                         uint64_t pageLimit)
    : ChunkStorage(std::move(shownPath)),
      base_(base),
      file_(std::move(file)),
      pageSize_(pageSize),
      pageLimit_(pageLimit),
      size_(base.FileSize()) {
    if (size_ <= 0) throw OverlayExhausted("an empty pack can only grow");
    void* address = nullptr;
    // Kept apart from size_, which truncation lowers: the unmapping needs the length that was
    // mapped.
    privateLength_ = static_cast<size_t>(size_);
    if (uint32_t error = file_->MapPrivate(privateLength_, &address); error != 0) {
        throw OverlayExhausted("the pack cannot be viewed copy-on-write (system code " +
                               std::to_string(error) + ")");
    }
    private_ = static_cast<uint8_t*>(address);
}

OverlayChunkStorage::~OverlayChunkStorage() {
    // Records still held are the holders' problem; they must all be gone by now.
    for (OverlayView* view : live_) view->packView.Reset();
    live_.clear();
    if (private_ != nullptr) file_->Unmap(private_, privateLength_);
}

// Tests by whole pages with one ordered lookup: the first written page at or after the range's
// first must not lie past its last. With 4096-byte pages, 200 bytes at offset 4000 span pages 0
// and 1, so a write anywhere in page 1 gives true.
bool OverlayChunkStorage::Written(int64_t offset, uint64_t length) const {
    if (length == 0 || written_.empty()) return false;
    const int64_t first = offset / pageSize_;
    const int64_t last = (offset + static_cast<int64_t>(length) - 1) / pageSize_;
    const auto at = written_.lower_bound(first);
    return at != written_.end() && *at <= last;
}

// Counts the pages that would be new before it changes anything, so a refusal leaves the set and
// all views as they were. Callers must run it before they write through the private memory.
void OverlayChunkStorage::MarkWritten(int64_t offset, uint64_t length) {
    if (length == 0) return;
    const int64_t first = offset / pageSize_;
    const int64_t last = (offset + static_cast<int64_t>(length) - 1) / pageSize_;
    const auto span = static_cast<uint64_t>(last - first + 1);
    uint64_t known = 0;
    for (auto at = written_.lower_bound(first); at != written_.end() && *at <= last; ++at) ++known;
    // The set never outgrows the limit, so the unsigned subtraction cannot wrap. With a limit of
    // 10 and 8 pages taken, a write over 4 pages of which 1 is known needs 3 with 2 left, and is
    // refused.
    if (span - known > pageLimit_ - written_.size()) {
        throw OverlayExhausted("a write of " + std::to_string(length) + " bytes at " +
                               std::to_string(offset) + " would take more than " +
                               std::to_string(pageLimit_) + " pages of memory");
    }
    // Views over known pages were moved when those pages were first marked, or were attached to
    // the private memory later.
    if (span == known) return;
    for (int64_t page = first; page <= last; ++page) written_.insert(page);
    // A view of the pack over these pages would no longer show what the others see.
    const int64_t begin = first * pageSize_;
    const int64_t end = (last + 1) * pageSize_;
    for (OverlayView* view : live_) {
        // Skips records that started in the private memory and those already moved there.
        if (!view->packView || view->data != view->packView.data()) continue;
        // Both ranges are half-open: for page 1, bytes 4096 to 8191, a view starting at 8192 or
        // ending at 4096 stays where it is.
        if (view->offset >= end || view->offset + static_cast<int64_t>(view->size) <= begin) {
            continue;
        }
        // The whole view moves even if one page overlaps; its other pages show the file's bytes
        // through the private mapping.
        view->data = private_ + view->offset;
    }
}

// The record is not in live_ until Attach has succeeded, so callers hold it in a unique_ptr that
// frees it if Attach throws.
OverlayChunkStorage::OverlayView* OverlayChunkStorage::NewRecord(int64_t offset, uint32_t size,
                                                                 bool forWriting) {
    auto* view = new OverlayView;
    view->storage = this;
    view->offset = offset;
    view->size = size;
    view->refCount = 0;
    view->writable = forWriting;
    return view;
}

void OverlayChunkStorage::Attach(OverlayView* view, uint64_t length, bool forWriting) {
    // Marking comes first, so that exceeding the limit throws before the caller holds an address
    // to write through.
    if (forWriting) MarkWritten(view->offset, length);
    if (forWriting || Written(view->offset, length)) {
        view->data = private_ + view->offset;
    } else {
        view->packView =
            ChunkViewRef(base_.MapRegion(view->offset, static_cast<uint32_t>(length), false));
        view->data = view->packView.data();
    }
    live_.insert(view);
}

ChunkView* OverlayChunkStorage::AllocateSpaceForChunk(uint32_t growBy, int64_t, uint32_t) {
    throw OverlayExhausted("the repair would grow the pack by " + std::to_string(growBy) +
                           " bytes");
}

ChunkView* OverlayChunkStorage::MapRegion(int64_t offset, uint32_t size, bool forWriting) {
    // Subtracting the size avoids overflow in offset + size; a size beyond the pack makes the
    // right side negative, which refuses every offset.
    if (offset < 0 || offset > size_ - static_cast<int64_t>(size)) {
        throw File::RunReclamation(static_cast<uint64_t>(offset));
    }
    if (size == 0) {
        // The error carries a page-aligned start and the extent from there: offset 5000 is
        // reported as start 4096 and extent 904.
        const int64_t remainder = offset % pageSize_;
        throw File::CannotMapFile(kRegionMapStep, kEmptyView,
                                  static_cast<uint64_t>(offset - remainder),
                                  static_cast<uint64_t>(remainder));
    }
    std::unique_ptr<OverlayView> view(NewRecord(offset, size, forWriting));
    Attach(view.get(), size, forWriting);
    return view.release();
}

ChunkView* OverlayChunkStorage::MapChunk(int64_t offset, bool forWriting) {
    if (offset < 0 || offset > size_ - kHeaderBytes) {
        throw File::RunReclamation(static_cast<uint64_t>(offset));
    }
    uint8_t header[kHeaderBytes];
    // Read through the overlay, so a header changed by an earlier write is the one that counts.
    ReadRegion(offset, kHeaderBytes, header);
    uint32_t length = bytes::Load32(header);
    if (offset + static_cast<int64_t>(length) > size_) {
        throw File::RunReclamation(static_cast<uint64_t>(offset));
    }
    const bool isFree = std::memcmp(header + 4, kFreeTag, sizeof kFreeTag) == 0;
    // The recorded length has been checked against the pack's end by now, but the prefix may be
    // longer: a free chunk of 8 bytes at the very end passes that check and fails the next one.
    if (isFree) length = kFreePrefixBytes;
    const int64_t remainder = offset % pageSize_;
    // A view the file cannot hold is refused as a view of no bytes is.
    if (length == 0 || offset + static_cast<int64_t>(length) > size_) {
        throw File::CannotMapFile(kChunkView, kEmptyView, static_cast<uint64_t>(offset - remainder),
                                  static_cast<uint64_t>(remainder) + length);
    }
    std::unique_ptr<OverlayView> view(NewRecord(offset, length, forWriting));
    Attach(view.get(), length, forWriting);
    return view.release();
}

void OverlayChunkStorage::ReadRegion(int64_t offset, uint32_t size, uint8_t* destination) {
    if (offset < 0 || offset > size_ - static_cast<int64_t>(size)) {
        throw File::RunReclamation(static_cast<uint64_t>(offset));
    }
    if (size == 0) return;
    if (Written(offset, size)) {
        std::memcpy(destination, private_ + offset, size);
        return;
    }
    base_.ReadRegion(offset, size, destination);
}

// The view must be a record of this storage. Deleting it also drops its hold on the pack view, if
// it has one.
void OverlayChunkStorage::ReleaseChunk(ChunkView* view) {
    auto* record = static_cast<OverlayView*>(view);
    live_.erase(record);
    if (record->data == private_ + record->offset) ReleaseUnwritten(record->offset, record->size);
    delete record;
}

// Walks the gaps between written pages: for pages 2 to 6 with page 4 written, it releases 2 and 3,
// then 5 and 6. Releasing a written page would lose its changes.
void OverlayChunkStorage::ReleaseUnwritten(int64_t offset, uint64_t length) {
    if (length == 0) return;
    // Only whole pages, and only those no write has taken: the private view would otherwise
    // keep every page a read through it touched, as much as the pack in the end.
    const int64_t first = offset / pageSize_;
    const int64_t end = (offset + static_cast<int64_t>(length) - 1) / pageSize_ + 1;
    int64_t run = first;
    auto written = written_.lower_bound(first);
    while (run < end) {
        const int64_t stop = written == written_.end() ? end : std::min(*written, end);
        if (stop > run) {
            file_->ReleaseUnwrittenPages(private_ + run * pageSize_,
                                         static_cast<size_t>(stop - run) * pageSize_);
        }
        if (written == written_.end() || *written >= end) break;
        run = *written + 1;
        ++written;
    }
}

// The data address stays, since the private mapping already covers the pack. The new length must
// leave room for the header and is also stored in the chunk's first four bytes.
void OverlayChunkStorage::ResizeChunk(ChunkView* view, uint32_t newLength) {
    if (!view->writable) throw File::TriedToWriteReadOnly();
    if (newLength < kHeaderBytes || view->offset > size_ - static_cast<int64_t>(newLength)) {
        throw File::RunReclamation(static_cast<uint64_t>(view->offset));
    }
    // Only growth can reach unmarked pages. Marking precedes the size change, so a refusal leaves
    // the view intact.
    if (newLength > view->size) MarkWritten(view->offset, newLength);
    view->size = newLength;
    bytes::Store32(view->data, newLength);
}

ChunkView* OverlayChunkStorage::MapEntireFile() {
    if (size_ > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) {
        throw File::CannotMapFile(kEntireView, kViewTooLarge, 0, 0);
    }
    // The view is writable, so every page counts against the limit: a pack of 10000 bytes takes 3
    // pages.
    std::unique_ptr<OverlayView> view(NewRecord(0, static_cast<uint32_t>(size_), true));
    Attach(view.get(), static_cast<uint64_t>(size_), true);
    return view.release();
}

// Only the bound for later requests moves; the mapping and the written pages stay, and those pages
// still count against the limit. A length once given up cannot be regained.
void OverlayChunkStorage::TruncateFile(uint64_t newLength) {
    if (newLength > static_cast<uint64_t>(size_)) {
        throw OverlayExhausted("the repair would lengthen the pack to " +
                               std::to_string(newLength) + " bytes");
    }
    // The bytes behind the new end are kept: every view stays valid, and nothing reads them.
    size_ = static_cast<int64_t>(newLength);
}

std::unique_ptr<ChunkStorage> CreateOverlayStorage(const std::wstring& path, ChunkStorage& base,
                                                   const std::string& nativePath,
                                                   uint64_t limitBytes,
                                                   platform::FileSystem* fileSystem) {
    platform::FileSystem& system =
        fileSystem != nullptr ? *fileSystem : platform::DefaultFileSystem();
    const std::string systemPath = nativePath.empty() ? WideToUtf8(path) : nativePath;
    std::unique_ptr<platform::OsFile> file;
    if (uint32_t error = system.OpenAlongsideWriters(systemPath, &file); error != 0) {
        throw File::FileNotFound(WideToNarrow(path), error);
    }
    int64_t length = 0;
    if (uint32_t error = file->Size(&length); error != 0) {
        throw File::FileNotFound(WideToNarrow(path), error);
    }
    // Offsets must mean the same in both, because one range may come from the base and the next
    // from this second handle's mapping.
    if (length != base.FileSize()) {
        throw OverlayExhausted("the pack changed its length while it was opened");
    }
    // The limit rounds down to whole pages: 10000 bytes allow 2, and fewer than 4096 allow no
    // write at all.
    return std::make_unique<OverlayChunkStorage>(path, base, std::move(file), kCopiedPage,
                                                 limitBytes / kCopiedPage);
}

}  // namespace storage
