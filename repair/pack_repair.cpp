// The pipeline driver: the phases in their fixed order, the one question about the
// compaction mode, the final cut of the file and the guaranteed OnRepairEnd.
#include "repair/pack_repair.h"

#include <cstdint>

#include "messages/messages.h"
#include "pack/pack_file.h"
#include "platform/clock.h"
#include "repair/phases.h"
#include "repair/repair_state.h"
#include "storage/errors.h"

namespace {

// A reporter that asks for another compaction mode gets its answer no earlier than this long
// after the start of the run, so a user has time to make up their mind.
constexpr uint32_t kRequestGrace = 5000;
// Subtracted from the clock so that the first throttled update of a phase comes at once.
constexpr uint32_t kImmediateStatus = 500;

// Calls OnRepairEnd however the run leaves, and never lets it throw out of the driver.
class RepairEndGuard {
  public:
    explicit RepairEndGuard(RepairProgress& progress) : progress_(progress) {}
    ~RepairEndGuard() {
        try {
            progress_.OnRepairEnd();
        } catch (...) {
            // The reporter broke its promise; an error already on its way out wins.
        }
    }
    RepairEndGuard(const RepairEndGuard&) = delete;
    RepairEndGuard& operator=(const RepairEndGuard&) = delete;

  private:
    RepairProgress& progress_;
};

// Asks the reporter once whether the compaction mode is to change; a non-zero answer is
// confirmed by a second question, asked no earlier than kRequestGrace after the start.
void SettleCompactionMode(RepairState& state, RepairProgress& progress) {
    if (progress.PendingRequest() != 0) {
        const uint32_t now = state.clock.TickCount();
        if (now - state.startTick < kRequestGrace) {
            state.clock.SleepFor(state.startTick + kRequestGrace - now);
        }
        state.fullCompaction = progress.PendingRequest() == 2;
    }
    progress.AcknowledgeRequest();
}

void RunPhases(PackFile& pack, RepairState& state, RepairProgress& progress) {
    ChunkStorage& storage = *pack.storage;
    progress.WriteLine(Format(Messages::RepairingPackFile, storage.path), false);
    state.startTick = state.clock.TickCount();
    state.lastStatusTick = state.startTick - kImmediateStatus;
    progress.WriteLine(Messages::ScanSpeedNote, false);

    ScanChunks(pack, state, progress);
    CheckFreeChain(pack, state, progress);
    SettleCompactionMode(state, progress);

    progress.WriteStatus(Messages::ScanningContents);
    pack.keepFreeOffsetsOrdered = state.fullCompaction;
    pack.BuildFreeIndex();
    ScanContents(pack, state, progress);
    FreeOrphans(pack, state, progress);
    MergeAllFreeChunks(pack, state, progress);

    state.newPackSize = static_cast<uint64_t>(storage.FileSize());
    state.lastStatusTick = state.clock.TickCount() - kImmediateStatus;
    if (state.fullCompaction) {
        CompactFull(pack, state, progress);
    } else {
        CompactFast(pack, state, progress);
    }
    progress.SetStage(false);
    progress.WriteLine(
        Format(Messages::CompactionFinished, static_cast<int64_t>(state.newPackSize)), false);
    storage.TruncateFile(state.newPackSize);

    CheckContentHashes(pack, state, progress);
    progress.WriteLine(Messages::FinishedRepairing, false);
}

}  // namespace

void PackRepair(PackFile& pack, bool fullCompaction, RepairProgress& progress) {
    PackRepair(pack, fullCompaction, progress, platform::DefaultClock());
}

void PackRepair(PackFile& pack, bool fullCompaction, RepairProgress& progress,
                platform::Clock& clock) {
    progress.OnRepairStart();
    RepairEndGuard endGuard(progress);
    if (!pack.writable) throw File::TriedToWriteReadOnly();
    // Declared after the guard, so the working state is gone before OnRepairEnd.
    RepairState state(clock);
    state.fullCompaction = fullCompaction;
    RunPhases(pack, state, progress);
}
