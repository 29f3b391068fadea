// The working state one repair run hands from phase to phase, and the throttle of status
// output that every long loop shares.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>

namespace platform {
class Clock;
class Console;
}  // namespace platform

namespace repair {

// now - last on a wrapping 32-bit millisecond counter.
uint32_t ElapsedTicks(uint32_t now, uint32_t last);

struct RepairState {
    RepairState(platform::Clock& runClock, platform::Console& runConsole)
        : clock(runClock), console(runConsole) {}

    platform::Clock& clock;
    // Where the line end before a fatal error goes: the console the run's reporter writes to.
    platform::Console& console;
    bool fullCompaction = false;
    // Worker threads the content-hash check may start; 0 or 1: none, it runs on this thread.
    unsigned hashThreads = 0;
    // With workers: files with less data are hashed on this thread.
    uint32_t smallestHashJob = 32u << 10;
    uint32_t startTick = 0;
    uint32_t lastStatusTick = 0;
    // Every chunk start the chunk scan accepted (and every region it made a free chunk);
    // later phases remove what they account for, leaving the orphans.
    std::set<uint64_t> chunkStarts;
    // A directory's location: one cell, shared by everything that refers to that directory,
    // holding its current offset. The header's cell holds 0.
    using Location = std::shared_ptr<uint64_t>;
    // Reachable chunk -> the location of the directory naming it (the header's for the root).
    // A child holds its parent's cell itself, never an offset: a compaction may move another
    // directory onto the parent's old place, and an old offset would then name the newcomer.
    std::map<uint64_t, Location> parentOf;
    // Every offset a directory has had -> its location. Only the key of a directory's current
    // offset is sure to be its own; an old key may since name another directory.
    std::unordered_map<uint64_t, Location> directoryLocations;
    uint64_t entriesFound = 0;
    uint64_t brokenDirectories = 0;
    uint64_t brokenEntries = 0;
    uint64_t newPackSize = 0;

    // The location of the directory at offset now; a directory that never had one has not
    // moved since it was found, so a fresh cell holding the offset tells the same truth.
    const Location& LocationAt(uint64_t offset);

    // Throttle: true (and lastStatusTick renewed) when at least 500 ms have passed.
    bool StatusDue();
    // The content-hash check's variant: strictly more than 500 ms. It leaves lastStatusTick
    // alone: that check renews it only once its update has been sent.
    bool StatusDueStrict() const;
};

}  // namespace repair
