// Runs a repair phase by phase, as the pipeline does, with a fast compaction the test chooses,
// so that the batched moves can be held against the one-at-a-time loop: the file each leaves,
// every progress call, the error that ended the run and the waits the compaction made.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include "pack/pack_file.h"
#include "repair/compact_fast.h"
#include "repair/phases.h"
#include "repair/repair_state.h"
#include "storage/storage_factory.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fault_file_system.h"
#include "tests/support/files.h"
#include "tests/support/recording_console.h"
#include "tests/support/recording_progress.h"
#include "tests/support/temp_dir.h"

namespace fixtures {

using FastCompaction =
    std::function<void(pack::PackFile&, repair::RepairState&, repair::RepairProgress&)>;

struct FastCompactionRun {
    Bytes image;        // the file afterwards
    std::string calls;  // every progress call, one a line, the pack's path as PACK
    std::string error;  // what ended the run early; empty when it finished
    uint64_t compactionWaits = 0;
    uint64_t sizeBefore = 0;  // the file when compaction began
    uint64_t newPackSize = 0;
};

// The reference path: one move at a time, every write waited for before the next.
inline FastCompaction OneAtATime() {
    return [](pack::PackFile& pack, repair::RepairState& state, repair::RepairProgress& progress) {
        state.hooks.referencePaths = true;
        repair::CompactFast(pack, state, progress);
    };
}

inline FastCompaction Batched(repair::FastCompactionBatch bounds = {}) {
    return [bounds](pack::PackFile& pack, repair::RepairState& state,
                    repair::RepairProgress& progress) {
        repair::CompactFast(pack, state, progress, bounds);
    };
}

// The clock moves on 97 ms at every read, so that throttled status lines come and go.
inline FastCompactionRun RepairWithFastCompaction(const Bytes& image,
                                                  const FastCompaction& compact) {
    FastCompactionRun result;
    TempDir dir;
    const std::string path = dir.File("pack.vrac");
    WriteFile(path, image);
    FaultFileSystem faults;
    FakeClock clock;
    clock.SetStepPerRead(97);
    RecordingConsole console;
    RecordingProgress progress;
    try {
        pack::PackFileOptions options;
        options.nativePath = path;
        options.openStorage = storage::ChunkStorageOver(&faults);
        pack::PackFile pack(std::wstring(path.begin(), path.end()), false, options);
        repair::RepairState state(clock, console);
        repair::RunPipelineUpTo(pack, state, progress, repair::Phase::Compaction);
        result.sizeBefore = state.newPackSize;
        const uint64_t waitsBefore = faults.counters().flushes;
        try {
            compact(pack, state, progress);
        } catch (...) {
            result.compactionWaits = faults.counters().flushes - waitsBefore;
            throw;
        }
        result.compactionWaits = faults.counters().flushes - waitsBefore;
        result.newPackSize = state.newPackSize;
        const repair::PhaseRow& hashes = repair::PhaseRowOf(repair::Phase::ContentHashes);
        hashes.enter(pack, state, progress);
        hashes.run(pack, state, progress);
    } catch (const std::exception& error) {
        result.error = error.what();
    }
    // The scratch path differs from run to run; the calls are compared without it.
    result.calls = progress.Describe();
    for (size_t at = result.calls.find(path); at != std::string::npos;
         at = result.calls.find(path, at))
        result.calls.replace(at, path.size(), "PACK");
    result.image = ReadFile(path);
    return result;
}

}  // namespace fixtures
