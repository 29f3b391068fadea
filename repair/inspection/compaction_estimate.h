// What a check runs in place of compaction: the length the pack would have afterwards,
// reckoned from the free-space index without moving a byte. A compaction moves chunks but
// changes no chunk's bytes, so the hash check that follows finds the same hashes wrong in
// the pack as it stands. The reckoning follows each compaction's own decisions (fast: which
// free chunk takes which chunk, in the same order, and the same check of each parent; full:
// every free byte leaves the file) and leaves the same newPackSize.
#pragma once

#include "repair/phases.h"

namespace pack {
class PackFile;
}

namespace repair {
class RepairProgress;
struct RepairState;
}  // namespace repair

namespace repair::inspection {

// The compaction row's step: newPackSize as the compaction the state asks for would leave it,
// and the lines it opens with. Changes the free-space index (as the compaction would) and
// nothing in the file.
void EstimateCompaction(pack::PackFile& pack, RepairState& state, RepairProgress& progress);

// The content-hash row's entry without the cut to newPackSize: the chunks stay where they are.
void EnterUncutContentHashes(pack::PackFile& pack, RepairState& state, RepairProgress& progress);

// The row as a check runs it: compaction and the cut after it reckoned, every other row as it is.
PhaseRow CheckRow(const PhaseRow& row);

}  // namespace repair::inspection
