// What a repair would do to a pack, found by running the real repair pipeline, phase by
// phase, on a private copy of it (its writes kept in memory, or a scratch file) and recording
// what each phase reports. Between phases the
// copy is compared with the untouched pack (where a damaged run lay) and the working state is
// read (which chunks are orphans, which free chunks lie side by side), so the findings name
// places as well as totals. The verdict is the repair's own: a problem is a line the repair
// prints when it mends something (told by the line's kind and code), or a change it makes
// without one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "messages/problems.h"
#include "repair/phases.h"

namespace pack {
class PackFile;
}
namespace storage {
class ChunkStorage;
}

namespace repair {
class CancelToken;
class RepairProgress;
}  // namespace repair

namespace repair::inspection {

struct PhaseFindings {
    Phase phase;
    // The lines a repair prints when it mends something, in the order it prints them, where
    // problems below names each place they sum up.
    std::vector<std::wstring> repairLines;
    // Each repair line typed, one for one.
    std::vector<Messages::Problem> repairProblems;
    // One line per problem, as the repair treats it (a damaged run and what becomes of it, an
    // orphan, a hash, the few bytes after the last chunk that a repair cuts without a line): the
    // phase's count of problems. Where the repair's own lines are all
    // there is to say, they are the problems themselves.
    std::vector<std::wstring> problems;
    // Each problem typed, one for one: the table's row nearest to what it lists, with the
    // fields it knows; none for a change the repair makes without a line (the few bytes after
    // the last chunk, an empty pack made new).
    std::vector<std::optional<Messages::Problem>> typedProblems;
    // Notes that are no problem of their own: the repair's diagnostic lines.
    std::vector<std::wstring> details;
};

struct InspectionReport {
    // Every phase, in pipeline order (those the repair never reached stay empty).
    std::vector<PhaseFindings> phases;
    // The repair would stop with this error instead of finishing (empty: it finishes), in the
    // phase at phasesFinished; the phases after it are never reached.
    std::wstring failure;
    // The same failure typed: its code and fields (empty when the repair finishes).
    std::optional<Messages::Problem> failureProblem;
    size_t phasesFinished = 0;
    // Free chunks a repair would merge with the free chunk before them: tidying, not damage.
    uint64_t freeNeighbours = 0;
    // The pack's length as it is now.
    uint64_t originalSize = 0;
    // Compaction: the size before and after (both 0 when the repair never got there); before
    // it, earlier phases may have grown the file.
    uint64_t sizeBeforeCompaction = 0;
    uint64_t sizeAfterCompaction = 0;

    size_t ProblemCount() const;
    // Whether a repair would mend anything (or stop on damage it cannot mend).
    bool WouldMend() const { return ProblemCount() != 0 || !failure.empty(); }
};

// A display name for a phase ("chunk scan", "free chain", ...).
std::wstring PhaseName(Phase phase);

// Whether a line the repair printed is one of its mending lines, by its kind: a mend, other
// than the orphans' names (the inspection names every orphan itself).
bool IsMendingLine(const Messages::Problem& problem);
// Whether it is one of the mends that name their own place (a length, a tag, a name, the
// root, a hash): a problem of its own in the inspection's count.
bool NamesOnePlace(const Messages::Problem& problem);

// Runs the whole repair on copy (a private, writable copy of original, or an overlay over it)
// and reports what it did; compaction is reckoned, not run (see compaction_estimate.h).
// Status lines and progress go to display, when given; finished lines are only recorded.
// Errors of the pipeline become the report's failure; only a failure of the copy itself
// (File::OutOfDiskSpace, File::CannotMapFile while the copy grows, storage::OverlayExhausted)
// goes on, and so does RepairCancelled when cancel (if given) stops the run at a safe point.
// hashThreads: the content-hash check's workers, as for a repair (the lines are the same).
InspectionReport InspectCopy(pack::PackFile& copy, storage::ChunkStorage& original,
                             bool fullCompaction, RepairProgress* display, unsigned hashThreads = 0,
                             const CancelToken* cancel = nullptr);

}  // namespace repair::inspection
