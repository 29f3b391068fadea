// The pipeline driver: runs the table of phases in order and guarantees OnRepairEnd.
#include "repair/pack_repair.h"

#include "messages/messages.h"
#include "pack/pack_file.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "repair/phase_support.h"
#include "repair/phases.h"
#include "repair/repair_state.h"
#include "repair/testing_hooks.h"
#include "storage/errors.h"
#include "storage/log.h"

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

void Run(pack::PackFile& pack, RepairProgress& progress, const RepairOptions& options,
         const testing::RunHooks& hooks) {
    // Every diagnostic line of the run, the pack model's included, goes to the caller's sink.
    const storage::ScopedLogSink logSink(options.logSink);
    progress.OnRepairStart();
    RepairEndGuard endGuard(progress);
    if (!pack.Writable()) throw File::TriedToWriteReadOnly();
    platform::Clock& clock = options.clock != nullptr ? *options.clock : platform::DefaultClock();
    platform::Console& console = options.console != nullptr ? *options.console : NoConsole();
    // Declared after the guard, so the working state is gone before OnRepairEnd.
    RepairState state(clock, console);
    state.fullCompaction = options.fullCompaction;
    state.hashThreads = options.hashThreads;
    state.smallestHashJob = options.smallestHashJob;
    state.cancel = options.cancel;
    state.hooks = hooks;
    RunPhases(pack, state, progress);
    progress.WriteLine(Messages::Problem(Messages::ProblemCode::FinishedRepairing),
                       LineKind::Phase);
}

}  // namespace

void PackRepair(pack::PackFile& pack, RepairProgress& progress, const RepairOptions& options) {
    Run(pack, progress, options, testing::RunHooks());
}

namespace testing {

void PackRepair(pack::PackFile& pack, RepairProgress& progress, const RepairOptions& options,
                const RunHooks& hooks) {
    Run(pack, progress, options, hooks);
}

}  // namespace testing

}  // namespace repair
