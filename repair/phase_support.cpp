// The line end before a fatal error goes through the console the run was given, like every
// other byte the tool writes, so a test console records it in order.
#include "repair/phase_support.h"

#include "platform/console.h"
#include "repair/repair_state.h"
#include "storage/errors.h"

namespace repair {

void EndConsoleLine(const RepairState& state) { platform::EndLine(state.console); }

void FailCorruptPack(const RepairState& state) {
    EndConsoleLine(state);
    throw File::CorruptPackFile();
}

double Fraction(uint64_t done, uint64_t total) {
    return total == 0 ? 0.0 : static_cast<double>(done) / static_cast<double>(total);
}

}  // namespace repair
