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
#include "tests/support/forwarding_storage.h"
#include "tests/support/pack_builder.h"
#include "tests/support/recording_console.h"
#include "tests/support/temp_dir.h"

namespace fixtures {

// Delegates to a real storage and records what was written back and cut, the regions asked
// for and the views alive at once; every other slot is the forwarding base's.
class RecordingStorage : public ForwardingStorage {
  public:
    struct Flush {
        int64_t offset;  // file offset of the view
        uint32_t from;
        uint32_t length;
    };

    using ForwardingStorage::ForwardingStorage;

    storage::ChunkView* MapRegion(int64_t offset, uint32_t size, bool forWriting) override;
    void ReleaseChunk(storage::ChunkView* view) override;
    void FlushChunk(storage::ChunkView* view, uint32_t from, uint32_t length) override;
    void TruncateFile(uint64_t newLength) override;
    storage::ChunkView* Adopt(storage::ChunkView* view) override;

    // Whether a flush covered [offset, offset + length) of the file.
    bool Flushed(uint64_t offset, uint32_t length) const;

    std::vector<Flush> flushes;
    std::vector<uint64_t> truncations;
    uint32_t largestRegion = 0;  // the largest MapRegion asked for
    int liveViews = 0;
    int mostLiveViews = 0;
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
    RecordingConsole console;
    repair::RepairState state{clock, console};
};

}  // namespace fixtures
