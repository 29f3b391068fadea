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
}

// now - last on a wrapping 32-bit millisecond counter.
uint32_t ElapsedTicks(uint32_t now, uint32_t last);

struct RepairState {
    explicit RepairState(platform::Clock& clock_) : clock(clock_) {}

    platform::Clock& clock;
    bool fullCompaction = false;
    uint32_t startTick = 0;
    uint32_t lastStatusTick = 0;
    // Every chunk start the chunk scan accepted (and every region it made a free chunk);
    // later phases remove what they account for, leaving the orphans.
    std::set<int64_t> chunkStarts;
    // Reachable chunk -> offset of the directory naming it, as it stood then; 0 for the root.
    std::map<int64_t, uint64_t> parentOf;
    // Every offset a directory has had -> one shared cell with its current offset.
    std::unordered_map<uint64_t, std::shared_ptr<uint64_t>> directoryLocations;
    uint64_t entriesFound = 0;
    uint64_t brokenDirectories = 0;
    uint64_t brokenEntries = 0;
    uint64_t newPackSize = 0;

    // Throttle: true (and lastStatusTick renewed) when at least 500 ms have passed.
    bool StatusDue();
    // The content-hash check's variant: strictly more than 500 ms. It leaves lastStatusTick
    // alone: that check renews it only once its update has been sent.
    bool StatusDueStrict() const;
};
