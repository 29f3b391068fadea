// Small services every phase shares: the line end that closes an unfinished status line
// before a fatal error, the fatal error itself, and the share of work done for a progress bar.
#pragma once

#include <cstdint>

namespace platform {
class Console;
}

namespace repair {

struct RepairState;

// A console that writes nothing: a run given none has no status line to end.
platform::Console& NoConsole();

// Ends the line on the console the run was given and flushes it.
void EndConsoleLine(const RepairState& state);

// EndConsoleLine, then throws File::CorruptPackFile.
[[noreturn]] void FailCorruptPack(const RepairState& state);

// done / total, or 0 when there is nothing to do.
double Fraction(uint64_t done, uint64_t total);

}  // namespace repair
