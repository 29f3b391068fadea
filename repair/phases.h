// The phases of a repair run as one ordered table. Each row names a phase, the step that
// prepares its entry (what runs between phases: building the free index, resetting the size
// and the throttle, the final cut) and the phase itself. The driver runs the rows in
// order; RunPipelineUpTo lets a test stop in front of any phase with the state the pipeline
// would hand it.
//
// clang-format off
// | phase            | relies on                                 | leaves                            |
// |------------------|-------------------------------------------|-----------------------------------|
// | chunk scan       | the header                                | chunkStarts; a gapless sequence   |
// | free chain       | chunkStarts                               | a chain of accepted free chunks   |
// | content scan     | the free index, chunkStarts               | parentOf, directoryLocations      |
// | orphan freeing   | chunkStarts holding only the unreached    | every free chunk on the chain     |
// | free-chunk merge | a sound chain and index                   | no two free chunks side by side   |
// | compaction       | parentOf, directoryLocations, the index   | newPackSize                       |
// | content hashes   | the file cut to newPackSize, entriesFound | every stored hash right           |
// clang-format on
#pragma once

#include <array>
#include <functional>

#include "repair/chunk_scan.h"
#include "repair/compact_fast.h"
#include "repair/compact_full.h"
#include "repair/content_hashes.h"
#include "repair/content_scan.h"
#include "repair/free_chain_check.h"
#include "repair/free_orphans.h"
#include "repair/merge_free_chunks.h"

namespace pack {
class PackFile;
}

namespace repair {

class RepairProgress;
struct RepairState;

enum class Phase {
    ChunkScan,
    FreeChainCheck,
    ContentScan,
    FreeOrphans,
    MergeFreeChunks,
    Compaction,
    ContentHashes,
};

using PhaseStep = void (*)(pack::PackFile&, RepairState&, RepairProgress&);

struct PhaseRow {
    Phase phase;
    // Prepares the phase's entry; nullptr when there is nothing to prepare.
    PhaseStep enter;
    PhaseStep run;
};

// Every phase in pipeline order.
const std::array<PhaseRow, 7>& PipelinePhases();
const PhaseRow& PhaseRowOf(Phase phase);

// What a caller of the driver sees of each phase: a hook called after the row's entry step,
// right before the phase runs, and one called once it has run. Either may be empty.
struct PhaseHooks {
    std::function<void(Phase)> beforePhase;
    std::function<void(Phase)> afterPhase;
    // The row run in place of a table row, where a caller runs a phase its own way (a check
    // reckons the compaction instead of moving chunks); none: the table's rows.
    std::function<PhaseRow(const PhaseRow&)> rowFor;
};

// Runs every row in order: its entry step, a safe point (a cancel stops the run there), the
// phase, with the hooks around it.
void RunPhases(pack::PackFile& pack, RepairState& state, RepairProgress& progress,
               const PhaseHooks& hooks = PhaseHooks());

// Runs the rows before stop, then stop's own entry step, so that the caller can run (or
// inspect) the phase itself. Sends the progress what a run would send up to there.
void RunPipelineUpTo(pack::PackFile& pack, RepairState& state, RepairProgress& progress,
                     Phase stop);

}  // namespace repair
