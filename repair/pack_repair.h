// One call checks and repairs an open pack in place, phase by phase, reporting through
// RepairProgress. It returns normally when the repair completed, throws RepairCancelled when
// the caller's token stopped it, and otherwise lets the error through, with OnRepairEnd
// called either way.
#pragma once

#include <cstdint>

#include "repair/cancel.h"
#include "repair/repair_progress.h"

namespace pack {
class PackFile;
}
namespace platform {
class Clock;
class Console;
}  // namespace platform
namespace storage {
class LogSink;
}

namespace repair {

// Everything a run takes besides the pack and its reporter. The defaults make a run that
// touches nothing of the process: no thread, no console, no diagnostic line anywhere.
struct RepairOptions {
    // Full compaction (every gap closed, slower) instead of fast; a reporter's request may
    // still change it.
    bool fullCompaction = false;
    // Worker threads for hashing file contents. 0 or 1: none; the run starts no thread and
    // does all its work on the calling thread. Lines, progress calls and the repaired bytes
    // are the same for every count.
    unsigned hashThreads = 0;
    // With workers: a batch of files with less data than this is hashed on the calling
    // thread, where that is cheaper. 0 hands every batch over (tests use it to put each file
    // through them).
    uint32_t smallestHashJob = 32u << 10;
    // The time the run throttles its status by and waits on; nullptr: the system's.
    platform::Clock* clock = nullptr;
    // The console the reporter writes to: the line end that closes an open status line before
    // a fatal error goes there. nullptr: there is no such line to close.
    platform::Console* console = nullptr;
    // Where the run's diagnostic lines go (and those of its worker threads); nullptr: nowhere.
    storage::LogSink* logSink = nullptr;
    // Read at every safe point; nullptr: the run is never cancelled.
    const CancelToken* cancel = nullptr;
};

void PackRepair(pack::PackFile& pack, RepairProgress& progress,
                const RepairOptions& options = RepairOptions());

}  // namespace repair
