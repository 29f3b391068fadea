// One call checks and repairs an open pack in place, phase by phase, reporting through
// RepairProgress. It returns normally when the repair completed and otherwise lets the
// error through, with OnRepairEnd called either way.
#pragma once

#include <cstdint>

#include "repair/repair_progress.h"

namespace pack {
class PackFile;
}
namespace platform {
class Clock;
class Console;
}  // namespace platform

namespace repair {

// What a caller may ask of a run beyond the compaction mode.
struct RepairOptions {
    // Worker threads for hashing file contents. 0 or 1: none; the run starts no thread and
    // does all its work on the calling thread. Lines, progress calls and the repaired bytes
    // are the same for every count.
    unsigned hashThreads = 0;
    // With workers: a batch of files with less data than this is hashed on the calling
    // thread, where that is cheaper. 0 hands every batch over (tests use it to put each file
    // through them).
    uint32_t smallestHashJob = 32u << 10;
    // Full compaction moves runs of chunks in batches whose writes share their flushes. False
    // moves one chunk at a time, flushing each step of each move; the lines, the progress
    // calls and the repaired bytes are the same, only slower.
    bool slideInBatches = true;
};

void PackRepair(pack::PackFile& pack, bool fullCompaction, RepairProgress& progress);
// The same with an injected clock (tests simulate time with it).
void PackRepair(pack::PackFile& pack, bool fullCompaction, RepairProgress& progress,
                platform::Clock& clock);
// The same with the console that the reporter writes to: the line end that closes an open
// status line before a fatal error goes there.
void PackRepair(pack::PackFile& pack, bool fullCompaction, RepairProgress& progress,
                platform::Clock& clock, platform::Console& console);
// The same with options.
void PackRepair(pack::PackFile& pack, bool fullCompaction, RepairProgress& progress,
                platform::Clock& clock, platform::Console& console, const RepairOptions& options);

}  // namespace repair
