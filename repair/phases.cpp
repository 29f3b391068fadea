// The pipeline's table: each phase with the step that prepares it.
#include "repair/phases.h"

#include <cstdint>

#include "messages/messages.h"
#include "pack/chunk_views.h"
#include "pack/pack_file.h"
#include "platform/clock.h"
#include "repair/repair_progress.h"
#include "repair/repair_state.h"

namespace repair {

namespace {

// A reporter that asks for another compaction mode gets its answer no earlier than this long
// after the start of the run, so a user has time to make up their mind.
constexpr uint32_t kRequestGrace = 5000;
// Subtracted from the clock so that the first throttled update of a phase comes at once.
constexpr uint32_t kImmediateStatus = 500;

void StartRun(pack::PackFile& pack, RepairState& state, RepairProgress& progress) {
    progress.WriteLine(
        Messages::Problem(Messages::ProblemCode::RepairingPackFile).WithPath(pack.Storage().path),
        LineKind::Phase);
    state.startTick = state.clock.TickCount();
    state.lastStatusTick = state.startTick - kImmediateStatus;
    progress.WriteLine(Messages::Problem(Messages::ProblemCode::ScanSpeedNote), LineKind::Phase);
}

// Asks the reporter once whether the compaction mode is to change; a non-zero answer is
// confirmed by a second question, asked no earlier than kRequestGrace after the start.
void SettleCompactionMode(RepairState& state, RepairProgress& progress) {
    if (progress.PendingRequest() != 0) {
        const uint32_t now = state.clock.TickCount();
        if (now - state.startTick < kRequestGrace) {
            state.clock.SleepFor(state.startTick + kRequestGrace - now);
        }
        state.fullCompaction = progress.PendingRequest() == kRequestFullCompaction;
    }
    progress.AcknowledgeRequest();
}

// The mode is settled once the chain is known; the index is then built the way the chosen
// compaction wants it.
void EnterContentScan(pack::PackFile& pack, RepairState& state, RepairProgress& progress) {
    SettleCompactionMode(state, progress);
    progress.WriteStatus(Messages::ScanningContents);
    pack.FreeSpace().KeepOffsetsOrdered(state.fullCompaction);
    pack.BuildFreeIndex();
}

void EnterCompaction(pack::PackFile& pack, RepairState& state, RepairProgress&) {
    state.newPackSize = pack::FileSizeOf(pack.Storage());
    state.lastStatusTick = state.clock.TickCount() - kImmediateStatus;
}

void Compact(pack::PackFile& pack, RepairState& state, RepairProgress& progress) {
    if (state.fullCompaction) {
        CompactFull(pack, state, progress);
    } else {
        CompactFast(pack, state, progress);
    }
}

// The hashes are checked on the file as compaction left it, cut to its new length. The maps
// of every chunk are let go first: the check needs room of its own for an entry of every
// directory, and nothing after compaction reads them.
void EnterContentHashes(pack::PackFile& pack, RepairState& state, RepairProgress& progress) {
    progress.SetStage(false);
    progress.WriteLine(
        Messages::Problem(Messages::ProblemCode::CompactionFinished).WithLength(state.newPackSize),
        LineKind::Phase);
    pack.Storage().TruncateFile(state.newPackSize);
    state.chunkStarts = ChunkStartSet();
    state.parentOf = OffsetTable();
}

constexpr std::array<PhaseRow, 7> kPhases = {{
    {Phase::ChunkScan, StartRun, ScanChunks},
    {Phase::FreeChainCheck, nullptr, CheckFreeChain},
    {Phase::ContentScan, EnterContentScan, ScanContents},
    {Phase::FreeOrphans, nullptr, FreeOrphans},
    {Phase::MergeFreeChunks, nullptr, MergeAllFreeChunks},
    {Phase::Compaction, EnterCompaction, Compact},
    {Phase::ContentHashes, EnterContentHashes, CheckContentHashes},
}};

// PhaseRowOf finds a row by its phase's place in the enumeration.
constexpr bool RowsInEnumerationOrder() {
    for (size_t i = 0; i < kPhases.size(); ++i) {
        if (static_cast<size_t>(kPhases[i].phase) != i) return false;
    }
    return true;
}
static_assert(RowsInEnumerationOrder());

}  // namespace

const std::array<PhaseRow, 7>& PipelinePhases() { return kPhases; }

const PhaseRow& PhaseRowOf(Phase phase) { return kPhases[static_cast<size_t>(phase)]; }

void RunPhases(pack::PackFile& pack, RepairState& state, RepairProgress& progress,
               const PhaseHooks& hooks) {
    for (const PhaseRow& tableRow : kPhases) {
        const PhaseRow row = hooks.rowFor ? hooks.rowFor(tableRow) : tableRow;
        if (row.enter != nullptr) row.enter(pack, state, progress);
        // Every phase and entry step ends with its writes waited for.
        state.SafePoint();
        if (hooks.beforePhase) hooks.beforePhase(row.phase);
        row.run(pack, state, progress);
        if (hooks.afterPhase) hooks.afterPhase(row.phase);
    }
}

void RunPipelineUpTo(pack::PackFile& pack, RepairState& state, RepairProgress& progress,
                     Phase stop) {
    for (const PhaseRow& row : kPhases) {
        if (row.enter != nullptr) row.enter(pack, state, progress);
        if (row.phase == stop) return;
        state.SafePoint();
        row.run(pack, state, progress);
    }
}

}  // namespace repair
