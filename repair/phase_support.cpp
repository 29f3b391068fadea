// The line end before a fatal error goes through the console layer, like every other byte
// the tool writes, so a test console records it in order.
#include "repair/phase_support.h"

#include "platform/console.h"
#include "storage/errors.h"

void EndConsoleLine() {
    platform::Console& console = platform::DefaultConsole();
    console.Write(platform::Stream::Out, "\n");
    console.Flush(platform::Stream::Out);
}

void FailCorruptPack() {
    EndConsoleLine();
    throw File::CorruptPackFile();
}

double Fraction(uint64_t done, uint64_t total) {
    return total == 0 ? 0.0 : static_cast<double>(done) / static_cast<double>(total);
}
