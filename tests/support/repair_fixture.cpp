/*
 * Opens a pack file with a recording layer around its real storage, so tests can ask which ranges
 * were flushed, where the file was cut and how many views were alive at once. Each recording
 * override updates its notes first and then forwards the call. OpenPack keeps a bare pointer to
 * the recorder, whose ownership goes to the pack.
 */
#include "tests/support/repair_fixture.h"

#include <algorithm>
#include <utility>

#include "storage/text.h"

namespace fixtures {

storage::ChunkView* RecordingStorage::Adopt(storage::ChunkView* view) {
    ++liveViews;
    mostLiveViews = std::max(mostLiveViews, liveViews);
    return ForwardingStorage::Adopt(view);
}

storage::ChunkView* RecordingStorage::MapRegion(int64_t offset, uint32_t size, bool forWriting) {
    largestRegion = std::max(largestRegion, size);
    return ForwardingStorage::MapRegion(offset, size, forWriting);
}

void RecordingStorage::ReleaseChunk(storage::ChunkView* view) {
    --liveViews;
    ForwardingStorage::ReleaseChunk(view);
}

void RecordingStorage::FlushChunk(storage::ChunkView* view, uint32_t from, uint32_t length) {
    flushes.push_back({view->offset, from, length});
    ForwardingStorage::FlushChunk(view, from, length);
}

void RecordingStorage::TruncateFile(uint64_t newLength) {
    truncations.push_back(newLength);
    ForwardingStorage::TruncateFile(newLength);
}

bool RecordingStorage::Flushed(uint64_t offset, uint32_t length) const {
    for (const Flush& flush : flushes) {
        // A view at 4096 flushed from 16 for 8 bytes covers 4112 up to 4120. One flush must cover
        // the whole range; two adjoining ones do not add up.
        const uint64_t begin = static_cast<uint64_t>(flush.offset) + flush.from;
        if (begin <= offset && offset + length <= begin + flush.length) return true;
    }
    return false;
}

OpenPack::OpenPack(const Bytes& image) : path_(dir_.File("Content.vrac")) {
    WriteFile(path_, image);
    Open();
}

OpenPack::OpenPack(const std::string& existingPath) : path_(existingPath) { Open(); }

OpenPack::~OpenPack() { Close(); }

void OpenPack::Open() {
    pack_ = std::make_unique<pack::PackFile>(storage::Utf8ToWide(path_), false);
    pack_->WrapStorage([this](std::unique_ptr<storage::ChunkStorage> inner) {
        auto recording = std::make_unique<RecordingStorage>(std::move(inner));
        storage_ = recording.get();
        return recording;
    });
    // The header was mapped before the wrap; its flushes are to be seen too.
    storage_->Adopt(pack_->Header().get());
}

void OpenPack::Close() {
    // A second call finds nothing to destroy, so the destructor may follow an explicit Close.
    // After it, pack() and storage() must not be used.
    pack_.reset();
    storage_ = nullptr;
}

}  // namespace fixtures
