// Chunk scan, the first phase.
// Checks:    the file from the header as a gapless sequence of chunk prefixes. A damaged run
//            between good chunks becomes free chunks off the chain, or, under 16 bytes, joins a
//            neighbour; a length, a tag or a directory's count that chunk_proofs proves is taken
//            back. Only damage reaching the end of the file cuts it, and only damage from the
//            first chunk on to the end fails the pack.
// Relies on: a header the run has opened (PackFile), nothing of any earlier phase.
// Records:   every accepted chunk start (and every region it made a free chunk) in
//            chunkStarts; the bytes cut after the last chunk in trailingBytesCut; each mend
//            told to onScanMend when set.
// Leaves:    a gapless chunk sequence up to the end of the file; the free chain as it was, for
//            the free chain check to judge.
#pragma once

#include <cstdint>
#include <string>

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

// One mend of the scan, as it makes it: what a caller that explains the scan's line (the
// inspection) shows place by place. The scan tells RepairState::onScanMend, when set.
struct ScanMend {
    enum class Kind {
        // The file or directory at chunk, whose own length (claimed) was damaged, is taken
        // back as reaching up to the next chunk: length bytes.
        TakenBack,
        // The run at offset (length bytes) joins the chunk at chunk in front of it; for a
        // file, its stored hash matches its data once the run is taken in.
        JoinsChunkBefore,
        // The run joins the free chunk behind it, which then starts at offset.
        JoinsFreeChunkAfter,
        // The run becomes free space (one free chunk or several back to back).
        Freed,
        // The run reaches the end of the file: the file is cut at offset, length bytes shorter.
        Cut,
    };
    Kind kind = Kind::Freed;
    uint64_t offset = 0;
    uint64_t length = 0;
    // TakenBack, JoinsChunkBefore, JoinsFreeChunkAfter: the chunk that grows, and its tag.
    uint64_t chunk = 0;
    uint32_t tag = 0;
    uint32_t claimed = 0;
};

// The mend in a line of its own ("damaged run at 100 (60 bytes up to 160): a repair makes
// it free space").
std::wstring DescribeScanMend(const ScanMend& mend);

}  // namespace repair
