// The pipeline driver: runs the table of phases in order and guarantees OnRepairEnd.
#include "repair/pack_repair.h"

#include "messages/messages.h"
#include "pack/pack_file.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "repair/phases.h"
#include "repair/repair_state.h"
#include "storage/errors.h"

namespace repair {

namespace {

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

void RunPhases(pack::PackFile& pack, RepairState& state, RepairProgress& progress) {
    for (const PhaseRow& row : PipelinePhases()) {
        if (row.enter != nullptr) row.enter(pack, state, progress);
        row.run(pack, state, progress);
    }
    progress.WriteLine(Messages::Problem(Messages::ProblemCode::FinishedRepairing), false);
}

}  // namespace

void PackRepair(pack::PackFile& pack, bool fullCompaction, RepairProgress& progress) {
    PackRepair(pack, fullCompaction, progress, platform::DefaultClock());
}

void PackRepair(pack::PackFile& pack, bool fullCompaction, RepairProgress& progress,
                platform::Clock& clock) {
    PackRepair(pack, fullCompaction, progress, clock, platform::DefaultConsole());
}

void PackRepair(pack::PackFile& pack, bool fullCompaction, RepairProgress& progress,
                platform::Clock& clock, platform::Console& console) {
    PackRepair(pack, fullCompaction, progress, clock, console, RepairOptions());
}

void PackRepair(pack::PackFile& pack, bool fullCompaction, RepairProgress& progress,
                platform::Clock& clock, platform::Console& console, const RepairOptions& options) {
    progress.OnRepairStart();
    RepairEndGuard endGuard(progress);
    if (!pack.Writable()) throw File::TriedToWriteReadOnly();
    // Declared after the guard, so the working state is gone before OnRepairEnd.
    RepairState state(clock, console);
    state.fullCompaction = fullCompaction;
    state.hashThreads = options.hashThreads;
    state.smallestHashJob = options.smallestHashJob;
    state.slideInBatches = options.slideInBatches;
    RunPhases(pack, state, progress);
}

}  // namespace repair
