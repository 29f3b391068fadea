// The chunk scan: walks the file from the header as a gapless sequence of chunk prefixes and
// records every accepted chunk start in chunkStarts. A damaged run between good chunks becomes
// free chunks off the chain, or, under 16 bytes, joins a neighbour; only damage reaching the
// end of the file cuts it, and only damage from the first chunk on to the end fails the pack.
#pragma once

#include <cstdint>

namespace pack {
class PackFile;
}

namespace repair {

class RepairProgress;
struct RepairState;

// The scan reads the file through one read-only window of at most this many bytes at a time,
// released before the next is mapped, so that the pages it has passed leave memory with it.
constexpr uint32_t kScanWindowSize = 8u << 20;

void ScanChunks(pack::PackFile& pack, RepairState& state, RepairProgress& progress);

}  // namespace repair
