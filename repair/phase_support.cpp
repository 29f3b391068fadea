// The line end before a fatal error goes through the console the run was given, like every
// other byte the tool writes, so a test console records it in order.
#include "repair/phase_support.h"

#include "platform/console.h"
#include "repair/repair_state.h"
#include "storage/errors.h"

namespace repair {

namespace {

class SilentConsole final : public platform::Console {
  public:
    void Write(platform::Stream, std::string_view) override {}
    void Flush(platform::Stream) override {}
    bool IsTerminal(platform::Stream) override { return false; }
    void SetColour(platform::Stream, platform::Colour) override {}
    void ReadOneByte() override {}
};

}  // namespace

platform::Console& NoConsole() {
    // It holds nothing, so every run on every thread may share it.
    static SilentConsole console;
    return console;
}

void EndConsoleLine(const RepairState& state) { platform::EndLine(state.console); }

void FailCorruptPack(const RepairState& state) {
    EndConsoleLine(state);
    throw File::CorruptPackFile();
}

double Fraction(uint64_t done, uint64_t total) {
    return total == 0 ? 0.0 : static_cast<double>(done) / static_cast<double>(total);
}

}  // namespace repair
