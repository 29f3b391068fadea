// The chunk scan: walks the file from the header as a gapless sequence of chunk
// prefixes and records every accepted chunk start in chunkStarts. A damaged run between good
// chunks becomes a free chunk off the chain; damage it cannot bridge cuts the file there.
#pragma once

class PackFile;
class RepairProgress;
struct RepairState;

void ScanChunks(PackFile& pack, RepairState& state, RepairProgress& progress);
