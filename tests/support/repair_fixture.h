// What the repair-phase tests share: a pack image written to a scratch file and opened as a
// run opens it, with its storage wrapped so that the flushes and truncations a phase makes
// can be read back, and the working state of a run on a fake clock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pack/pack_file.h"
#include "repair/repair_state.h"
#include "storage/chunk_storage.h"
#include "tests/support/fake_clock.h"
#include "tests/support/pack_builder.h"
#include "tests/support/temp_dir.h"

namespace fixtures {

// Delegates to a real storage and records what was written back and cut. Views it hands
// out name it as their storage, so flushes through a ChunkViewRef are seen too.
class RecordingStorage : public ChunkStorage {
  public:
    struct Flush {
        int64_t offset;  // file offset of the view
        uint32_t from;
        uint32_t length;
    };

    explicit RecordingStorage(std::unique_ptr<ChunkStorage> inner);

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

    // Makes a view the inner storage handed out before the wrap go through this one.
    ChunkView* Adopt(ChunkView* view);

    // Whether a flush covered [offset, offset + length) of the file.
    bool Flushed(uint64_t offset, uint32_t length) const;

    std::vector<Flush> flushes;
    std::vector<uint64_t> truncations;
    uint32_t largestRegion = 0;  // the largest MapRegion asked for
    int liveViews = 0;
    int mostLiveViews = 0;

  private:
    std::unique_ptr<ChunkStorage> inner_;
};

class OpenPack {
  public:
    explicit OpenPack(const Bytes& image);
    // A pack already on disk (for instance a sparse file made by the test).
    explicit OpenPack(const std::string& existingPath);
    ~OpenPack();

    pack::PackFile& pack() { return *pack_; }
    RecordingStorage& storage() { return *storage_; }
    const std::string& path() const { return path_; }
    // The file's bytes as they are now.
    Bytes Image() const { return ReadFile(path_); }
    void Close();

  private:
    void Open();

    TempDir dir_;
    std::string path_;
    std::unique_ptr<pack::PackFile> pack_;
    RecordingStorage* storage_ = nullptr;
};

// A run's working state on its own fake clock.
struct RunState {
    FakeClock clock;
    RepairState state{clock};
};

}  // namespace fixtures
