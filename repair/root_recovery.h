// The root when the header's rootOffset names no usable directory. A directory chunk with the
// empty name that no directory names is the root when it is the only one: the header is
// pointed at it. Otherwise a new empty-named root is built from the files and directories no
// directory names, so their subtrees are kept instead of freed as orphans; two of them with
// the same name (as the name hash folds it) are both left out, as neither path is sure.
// Each way has its line. Only a pack in which no chunk at all survives fails.
#pragma once

#include <cstdint>

namespace pack {
class PackFile;
}

namespace repair {

class RepairProgress;
struct RepairState;

// Points the header at the root found or built and flushes it; returns the root's offset.
// REQUIRES: the free index is built (a rebuilt root is allocated from it).
uint64_t RecoverRoot(pack::PackFile& pack, RepairState& state, RepairProgress& progress);

}  // namespace repair
