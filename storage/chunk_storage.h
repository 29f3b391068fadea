// The pack file reached only through mapped views of single chunks or regions. The storage
// knows two facts of the pack format: a chunk starts with its u32 length and a 4-byte tag,
// and a "FREE" chunk is only ever mapped by its 16-byte prefix.
#pragma once

#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

namespace platform {
class FileSystem;
}

namespace storage {

class ChunkStorage;

// One mapped view, made by the storage and freed by ReleaseChunk. While the storage is being
// remapped (growth, truncation) data is empty; afterwards it generally points elsewhere, so
// never keep a raw data address across a call that can grow or truncate the file.
struct ChunkView {
    uint8_t* data = nullptr;
    ChunkStorage* storage = nullptr;
    int64_t offset = 0;
    uint32_t size = 0;
    uint32_t refCount = 0;
    bool writable = false;
};

// The abstract interface of the storage; slot order is part of the contract.
//
// Failures common to every slot: a write (a writable view, growth, truncation, a flush) on a
// storage opened for reading throws File::TriedToWriteReadOnly before anything changes; a view
// the system refuses throws File::CannotMapFile naming the step, the system's code and the
// range; a full disk throws File::OutOfDiskSpace with the file unchanged. A writable view
// gets real blocks for every byte it spans before it is handed out.
//
// A failed write-back or wait throws File::CannotWriteToDisk and stops the storage for good:
// the system may have dropped the pages it covered, so no later wait could prove them on
// disk, and every write that relied on them would build on bytes that may not be there. From
// then on every slot that writes or flushes (a writable view, growth, a resize, truncation, a
// flush, a group's end) throws File::CannotWriteToDisk with the first failure's code before it
// changes anything; reads still work. A caller that holds a writable view from before the
// failure must not store into it: the exception that reports the failure is its signal to stop.
class ChunkStorage {
  public:
    explicit ChunkStorage(std::wstring shownPath) : path(std::move(shownPath)) {}
    virtual ~ChunkStorage() = default;

    // Grows the file by growBy bytes and maps length writable bytes starting at
    // (old length + startFromEnd). The grown bytes read as zero.
    // On failure the file, its size and every view are as they were; a view that would not
    // lie inside the grown file throws File::RunReclamation (the old size).
    virtual ChunkView* AllocateSpaceForChunk(uint32_t growBy, int64_t startFromEnd,
                                             uint32_t length) = 0;
    // Maps size bytes at offset without looking at them.
    // A range outside the file throws File::RunReclamation (offset).
    virtual ChunkView* MapRegion(int64_t offset, uint32_t size, bool forWriting) = 0;
    // Maps the whole chunk at offset (a "FREE" chunk by its 16-byte prefix).
    // A chunk whose prefix or length runs past the end of the file throws
    // File::RunReclamation (offset).
    virtual ChunkView* MapChunk(int64_t offset, bool forWriting) = 0;
    // REQUIRES: view was made by this storage and no holder refers to it any more.
    virtual void ReleaseChunk(ChunkView* view) = 0;
    // Rewrites the chunk's length field to newLength, flushes it, and remaps when it grows.
    // A read-only view, or a length running past the end of the file (File::RunReclamation),
    // is refused before the length changes.
    virtual void ResizeChunk(ChunkView* view, uint32_t newLength) = 0;
    // Writes bytes [from, from + length) of the view back to the file; on return they have
    // reached it. The range is clamped to the view. A failure throws File::CannotWriteToDisk
    // and stops the storage (see above).
    virtual void FlushChunk(ChunkView* view, uint32_t from, uint32_t length) = 0;
    virtual void FlushAll() = 0;
    virtual int64_t FileSize() = 0;
    // A view of the whole file; an empty file throws File::ZeroByteFileMap, one of 4 GiB or
    // more File::CannotMapFile.
    virtual ChunkView* MapEntireFile() = 0;
    // Cuts (or lengthens) the file to newLength; every view stays valid, remapped. On failure
    // the length is as it was. The length the file already has changes nothing, not even its
    // modification time.
    virtual void TruncateFile(uint64_t newLength) = 0;

    // A group of flushes that one wait covers: between BeginFlushGroup and the matching
    // EndFlushGroup, FlushChunk starts writing its range back but returns before it has
    // reached the file; EndFlushGroup returns once every range of the group has. Groups nest,
    // and only the outermost end waits. Only writes of which any subset reaching the file
    // leaves it sound belong in one group; a write that needs another on disk first comes
    // after the group's end. A storage that cannot group flushes each range at once. A start
    // or the end that fails throws File::CannotWriteToDisk and stops the storage, as a failed
    // flush does; the depth is counted down first, so the group is closed either way.
    virtual void BeginFlushGroup() {}
    virtual void EndFlushGroup() {}
    // Copies size bytes at offset into destination: the bytes a view of them would show now.
    // For a walk that only reads many small chunks, out of the file's order, a copy costs far
    // less than a view of its own. Fails as MapRegion for reading does: a range outside the
    // file throws File::RunReclamation (offset), a refused read File::CannotMapFile. The
    // default copies from a view.
    virtual void ReadRegion(int64_t offset, uint32_t size, uint8_t* destination);

    std::wstring path;
};

// Holds a flush group open for its lifetime; End closes it earlier. A group left by an
// exception still waits for what it started, so the caller's error finds its writes on disk;
// should that wait fail, the caller's error goes on and the stopped storage refuses whatever
// comes next. A group that ends at the close of its scope throws a failed wait from there, so
// that the code after the scope, which relies on the wait, never runs.
class FlushGroup {
  public:
    explicit FlushGroup(ChunkStorage& storage)
        : storage_(&storage), uncaught_(std::uncaught_exceptions()) {
        storage_->BeginFlushGroup();
    }
    ~FlushGroup() noexcept(false) {
        if (std::uncaught_exceptions() == uncaught_) {
            End();
            return;
        }
        try {
            End();
        } catch (const std::exception&) {
            // The error already on its way out is the one the caller hears about.
        }
    }
    FlushGroup(const FlushGroup&) = delete;
    FlushGroup& operator=(const FlushGroup&) = delete;

    void End() {
        ChunkStorage* storage = storage_;
        storage_ = nullptr;
        if (storage != nullptr) storage->EndFlushGroup();
    }

  private:
    ChunkStorage* storage_;
    int uncaught_;
};

// A counted holder of a view. The last holder to go releases the view through its storage.
class ChunkViewRef {
  public:
    ChunkViewRef() = default;
    explicit ChunkViewRef(ChunkView* view) : view_(view) {
        if (view_ != nullptr) ++view_->refCount;
    }
    ChunkViewRef(const ChunkViewRef& other) : ChunkViewRef(other.view_) {}
    ChunkViewRef(ChunkViewRef&& other) noexcept : view_(other.view_) { other.view_ = nullptr; }
    ChunkViewRef& operator=(ChunkViewRef other) noexcept {
        std::swap(view_, other.view_);
        return *this;
    }
    ~ChunkViewRef() { Reset(); }

    void Reset() {
        ChunkView* view = view_;
        view_ = nullptr;
        if (view != nullptr && --view->refCount == 0) view->storage->ReleaseChunk(view);
    }

    explicit operator bool() const { return view_ != nullptr; }
    ChunkView* get() const { return view_; }
    ChunkView* operator->() const { return view_; }

    // Read afresh on every call: a remap may have moved the bytes.
    uint8_t* data() const { return view_->data; }
    int64_t offset() const { return view_->offset; }
    uint32_t size() const { return view_->size; }

    void Flush() const { view_->storage->FlushChunk(view_, 0, view_->size); }
    void Flush(uint32_t from, uint32_t length) const {
        view_->storage->FlushChunk(view_, from, length);
    }

  private:
    ChunkView* view_ = nullptr;
};

inline void ChunkStorage::ReadRegion(int64_t offset, uint32_t size, uint8_t* destination) {
    if (size == 0) return;
    const ChunkViewRef view(MapRegion(offset, size, false));
    std::memcpy(destination, view.data(), size);
}

// Opens the pack file for mapping. The path is shown in messages as passed; nativePath, when
// not empty, is what is handed to the system (the exact bytes the user gave); otherwise the
// UTF-8 form of path. fileSystem defaults to the machine's own.
std::unique_ptr<ChunkStorage> CreateChunkStorage(const std::wstring& path, bool writable,
                                                 const std::string& nativePath = {},
                                                 platform::FileSystem* fileSystem = nullptr);

// Opens, as CreateChunkStorage does, a scratch file of the program's own (the inspection's copy
// of a pack) that an interrupt may remove while it is open. Never for a pack of the user's.
std::unique_ptr<ChunkStorage> CreateScratchStorage(const std::wstring& path, bool writable,
                                                   const std::string& nativePath,
                                                   platform::FileSystem* fileSystem = nullptr);

// Opens the pack for reading only and takes no lock, so that a pack another program holds
// open for writing can still be read. Only inspection reads this way: whatever it reads may
// be changing under it, so it must treat every byte as untrusted.
std::unique_ptr<ChunkStorage> CreateStorageAlongsideWriters(
    const std::wstring& path, const std::string& nativePath = {},
    platform::FileSystem* fileSystem = nullptr);

}  // namespace storage
